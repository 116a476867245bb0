#include "orvek_client/object_client/errors.hpp"

#include "orvek_base/text.hpp"

namespace orvek_client::object_client {

namespace {
constexpr detail::CaseText kGetTexts[] = {
    {"NoSuchBucket", "The bucket does not exist"},
    {"NoSuchKey", "The key does not exist"},
    {"PreconditionFailed", "At least one of the preconditions specified did not hold"},
};

constexpr detail::CaseText kRenameTexts[] = {
    {"NoSuchBucket", "The bucket does not exist"},
    {"KeyTooLong", "The destination key provided is too long"},
    {"KeyNotFound", "The key was not found"},
    {"PreConditionFailed", "A Precondition"},
    {"NotImplementedError", "The service does not implement rename"},
    {"InternalError", "The service returned an Internal Error"},
    {"AccessDenied", "You do not have access to this resource"},
    {"BadRequest", "Bad Request"},
};

const char* precondition_name(RenamePreconditionTypes t) {
    switch (t) {
        case RenamePreconditionTypes::IfMatch: return "IfMatch";
        case RenamePreconditionTypes::IfNoneMatch: return "IfNoneMatch";
        case RenamePreconditionTypes::Other: return "Other";
    }
    return "Other";
}
}  // namespace

std::string GetObjectError::to_string() const { return kGetTexts[kind_].display; }

std::string GetObjectError::debug_string() const {
    return std::string(kGetTexts[kind_].name) + "(" + error_metadata::debug_string(meta_) + ")";
}

std::string LockError::debug_string() const {
    if (kind_ == NotSupported) return "NotSupported";
    return "InvalidResponse(" + orvek_base::text::quote(text_) + ")";
}

std::string RenameObjectError::to_string() const { return kRenameTexts[kind_].display; }

std::string RenameObjectError::debug_string() const {
    if (kind_ == PreConditionFailed) return std::string("PreConditionFailed(") + precondition_name(precondition_) + ")";
    return kRenameTexts[kind_].name;
}

}  // namespace orvek_client::object_client
