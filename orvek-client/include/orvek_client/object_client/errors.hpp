/*
 * Gives each object-client operation a typed error value with a display text and a diagnostic
 * text. Where the kind says everything, a small tag struct supplies the cases and their texts, and
 * one shared template turns it into an error class. Get, lock and rename errors are classes of
 * their own because they also hold metadata, a text or the failed precondition. An operation's
 * error converts implicitly into ObjectClientError, whose own display text names only the
 * category, so a caller that wants the cause follows source() or asks for the typed pointer.
 */
#pragma once
// Failures of object-client operations. A service error is the store's own answer about the
// bucket or object (one type per operation family); a client error is a failure of the client
// or the transport (S3RequestError). ObjectClientError<E> holds exactly one of the two.

#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "orvek_base/error.hpp"
#include "orvek_client/error_metadata.hpp"
#include "orvek_client/zelto_client/request_error.hpp"

namespace orvek_client::object_client {

namespace detail {

// One row of a tag's text table; the row is found by position, so `name` has to repeat the
// enumerator it stands for.
struct CaseText {
    const char* name;
    const char* display;  // null: shown only through the diagnostic form
};

// A service error whose cases carry nothing. `Tag` declares `enum Kind` and `texts`.
template <typename Tag>
class PlainServiceError final : public orvek_base::DynError, public Tag {
public:
    using Kind = typename Tag::Kind;
    PlainServiceError(Kind kind) : kind_(kind) {}  // NOLINT: cases convert to the error
    Kind kind() const noexcept { return kind_; }
    // The kind is used as an unchecked index into the table. The null test must come first, since
    // a std::string may not be built from a null pointer. HeadObjectError(NotFound) gives "The
    // object was not found", while DeleteObjectError(NoSuchBucket) has no display text and gives
    // "NoSuchBucket".
    std::string to_string() const override {
        const auto& c = Tag::texts[kind_];
        return c.display ? c.display : c.name;
    }
    std::string debug_string() const override { return Tag::texts[kind_].name; }
    friend bool operator==(const PlainServiceError& a, const PlainServiceError& b) { return a.kind_ == b.kind_; }

private:
    Kind kind_;
};

// In this and the other tags, row i of `texts` belongs to the enumerator with value i, so both
// lists must keep the same order. The enum is unscoped so that it can index the table directly
// and, through inheritance, be written as ListObjectsError::NoSuchBucket.
struct ListObjectsErrorTag {
    enum Kind : std::uint8_t { NoSuchBucket };
    static constexpr CaseText texts[] = {{"NoSuchBucket", "The bucket does not exist"}};
};
struct HeadObjectErrorTag {
    enum Kind : std::uint8_t { NotFound };
    static constexpr CaseText texts[] = {{"NotFound", "The object was not found"}};
};
struct DeleteObjectErrorTag {
    enum Kind : std::uint8_t { NoSuchBucket, PreconditionFailed };
    static constexpr CaseText texts[] = {{"NoSuchBucket", nullptr}, {"PreconditionFailed", nullptr}};
};
struct CopyObjectErrorTag {
    enum Kind : std::uint8_t { NotFound, ObjectNotInActiveTierError, PreconditionFailed };
    static constexpr CaseText texts[] = {
        {"NotFound", nullptr}, {"ObjectNotInActiveTierError", nullptr}, {"PreconditionFailed", nullptr}};
};
// Each row has a display text, so the two forms differ: NoSuchKey displays as "the object does not
// exist" and has the diagnostic form "NoSuchKey".
struct AnnotationErrorTag {
    enum Kind : std::uint8_t { NotSupported, NoSuchKey, NoSuchAnnotation };
    static constexpr CaseText texts[] = {
        {"NotSupported", "object annotations are not supported by this backend"},
        {"NoSuchKey", "the object does not exist"},
        {"NoSuchAnnotation", "the annotation does not exist"},
    };
};
struct GetBucketCapacityErrorTag {
    enum Kind : std::uint8_t { NoSuchBucket };
    static constexpr CaseText texts[] = {{"NoSuchBucket", nullptr}};
};
struct GetObjectAttributesErrorTag {
    enum Kind : std::uint8_t { NoSuchBucket, NoSuchKey };
    static constexpr CaseText texts[] = {{"NoSuchBucket", nullptr}, {"NoSuchKey", nullptr}};
};
// A new case needs its row at the same position. QuotaExceeded has value 8 and reads texts[8], the
// last row; an enumerator added without a row would still compile but index past the end or shift
// the later texts.
struct PutObjectErrorTag {
    enum Kind : std::uint8_t {
        NoSuchBucket,
        NoSuchKey,
        EmptyBody,
        InvalidWriteOffset,
        BadChecksum,
        InvalidChecksumType,
        PreconditionFailed,
        NotImplemented,
        QuotaExceeded,
    };
    static constexpr CaseText texts[] = {
        {"NoSuchBucket", "The bucket does not exist"},
        {"NoSuchKey", "The key does not exist"},
        {"EmptyBody", "Request body cannot be empty when write offset is specified"},
        {"InvalidWriteOffset", "The offset does not match the current object size"},
        {"BadChecksum", "The provided checksum does not match the data"},
        {"InvalidChecksumType", "The provided checksum is not valid or does not match the existing checksum algorithm"},
        {"PreconditionFailed", "At least one of the pre-conditions you specified did not hold"},
        {"NotImplemented", "The server does not support the functionality required to fulfill the request"},
        {"QuotaExceeded", "The bucket quota has been exceeded"},
    };
};

}  // namespace detail

using ListObjectsError = detail::PlainServiceError<detail::ListObjectsErrorTag>;
using HeadObjectError = detail::PlainServiceError<detail::HeadObjectErrorTag>;
using DeleteObjectError = detail::PlainServiceError<detail::DeleteObjectErrorTag>;
using CopyObjectError = detail::PlainServiceError<detail::CopyObjectErrorTag>;
using AnnotationError = detail::PlainServiceError<detail::AnnotationErrorTag>;
using GetBucketCapacityError = detail::PlainServiceError<detail::GetBucketCapacityErrorTag>;
using GetObjectAttributesError = detail::PlainServiceError<detail::GetObjectAttributesErrorTag>;
using PutObjectError = detail::PlainServiceError<detail::PutObjectErrorTag>;

// Each case carries the metadata of the failed response.
class GetObjectError final : public orvek_base::DynError {
public:
    enum Kind : std::uint8_t { NoSuchBucket, NoSuchKey, PreconditionFailed };
    // The default metadata lets a bare kind convert, which also satisfies the constraint on
    // ObjectClientError's constructor from a case.
    GetObjectError(Kind kind, ClientErrorMetadata meta = {}) : kind_(kind), meta_(std::move(meta)) {}  // NOLINT
    Kind kind() const noexcept { return kind_; }
    // ObjectClientError::meta() detects this method by its name at compile time; under another
    // name the metadata would silently come back empty there.
    const ClientErrorMetadata& metadata() const noexcept { return meta_; }
    std::string to_string() const override;
    std::string debug_string() const override;
    // Two errors of the same kind with different metadata are unequal, so compare kind() to test
    // for the case alone.
    friend bool operator==(const GetObjectError& a, const GetObjectError& b) {
        return a.kind_ == b.kind_ && a.meta_ == b.meta_;
    }

private:
    Kind kind_;
    ClientErrorMetadata meta_;
};

// The constructor is private, so errors are made through the two factories, and a bare Kind does
// not convert to this type or to an ObjectClientError around it.
class LockError final : public orvek_base::DynError {
public:
    enum Kind : std::uint8_t { NotSupported, InvalidResponse };
    // The text stays empty for this kind.
    static LockError not_supported() { return LockError(NotSupported, {}); }
    // The store's lock answer lacked or garbled the lock fields; `why` says how.
    static LockError invalid_response(std::string why) { return LockError(InvalidResponse, std::move(why)); }
    Kind kind() const noexcept { return kind_; }
    const std::string& text() const noexcept { return text_; }
    std::string to_string() const override { return debug_string(); }
    std::string debug_string() const override;
    friend bool operator==(const LockError& a, const LockError& b) { return a.kind_ == b.kind_ && a.text_ == b.text_; }

private:
    LockError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
    Kind kind_;
    std::string text_;
};

enum class RenamePreconditionTypes : std::uint8_t { IfMatch, IfNoneMatch, Other };

class RenameObjectError final : public orvek_base::DynError {
public:
    enum Kind : std::uint8_t {
        NoSuchBucket,
        KeyTooLong,
        KeyNotFound,
        PreConditionFailed,
        NotImplementedError,
        InternalError,
        AccessDenied,
        BadRequest,
    };
    // A bare PreConditionFailed leaves the precondition at Other; use precondition_failed() when
    // it is known which one failed.
    RenameObjectError(Kind kind) : kind_(kind) {}  // NOLINT
    static RenameObjectError precondition_failed(RenamePreconditionTypes which) {
        RenameObjectError e(PreConditionFailed);
        e.precondition_ = which;
        return e;
    }
    Kind kind() const noexcept { return kind_; }
    // Meaningful for PreConditionFailed.
    RenamePreconditionTypes precondition() const noexcept { return precondition_; }
    std::string to_string() const override;
    std::string debug_string() const override;
    // The precondition counts only for PreConditionFailed: IfMatch and IfNoneMatch failures
    // differ, while two AccessDenied errors are equal. Checking a's kind is enough, as both kinds
    // are already known to match.
    friend bool operator==(const RenameObjectError& a, const RenameObjectError& b) {
        return a.kind_ == b.kind_ && (a.kind_ != PreConditionFailed || a.precondition_ == b.precondition_);
    }

private:
    Kind kind_;
    RenamePreconditionTypes precondition_ = RenamePreconditionTypes::Other;
};

// Either the operation's service error or the client's own error.
template <typename E>
class ObjectClientError final : public orvek_base::DynError, public ProvideErrorMetadata {
public:
    using ServiceError = E;
    using ClientError = S3RequestError;

    // The alternative is chosen by index, and the accessors below rely on it: 0 is the service
    // error, 1 the client error.
    ObjectClientError(E service) : v_(std::in_place_index<0>, std::move(service)) {}               // NOLINT
    ObjectClientError(S3RequestError client) : v_(std::in_place_index<1>, std::move(client)) {}  // NOLINT
    // So that a case of the service error can stand for the whole error.
    template <typename K>
        requires(std::is_enum_v<K> && std::is_constructible_v<E, K>)
    ObjectClientError(K kind) : ObjectClientError(E(kind)) {}  // NOLINT

    bool is_service_error() const noexcept { return v_.index() == 0; }
    bool is_client_error() const noexcept { return v_.index() == 1; }
    // Null when the other alternative is held; otherwise it points into this object and must not
    // outlive it.
    const E* service_error() const noexcept { return std::get_if<0>(&v_); }
    const S3RequestError* client_error() const noexcept { return std::get_if<1>(&v_); }

    std::string to_string() const override { return is_service_error() ? "Service error" : "Client error"; }
    // Wraps the inner diagnostic form: a HeadObjectError of NotFound gives
    // "ServiceError(NotFound)".
    std::string debug_string() const override {
        return is_service_error() ? "ServiceError(" + std::get<0>(v_).debug_string() + ")"
                                  : "ClientError(" + std::get<1>(v_).debug_string() + ")";
    }
    // The pointer is borrowed from the variant, so it is valid only while this error lives
    // unchanged.
    const orvek_base::DynError* source() const noexcept override {
        if (auto* s = std::get_if<0>(&v_)) return s;
        return std::get_if<1>(&v_);
    }
    // The client error's metadata; for a service error, what it carries (only GetObjectError
    // carries any), else the empty value.
    ClientErrorMetadata meta() const override {
        // Returning early for a client error is what makes the std::get<0> on the next line valid.
        if (auto* c = std::get_if<1>(&v_)) return c->meta();
        if constexpr (requires(const E& e) { e.metadata(); }) return std::get<0>(v_).metadata();
        return {};
    }

private:
    // Swapping the alternatives would break each access by index above.
    std::variant<E, S3RequestError> v_;
};

}  // namespace orvek_client::object_client
