#pragma once
// Machine-readable context of a filesystem failure.

#include <optional>
#include <string>

#include "orvek_client/error_metadata.hpp"

namespace orvek_fs::fs::error_metadata {

struct ErrorMetadata {
    orvek_client::ClientErrorMetadata client_error_meta;
    // A stable dotted code, such as "error.client" for object-store failures.
    std::optional<std::string> error_code;
    std::optional<std::string> s3_bucket_name;
    // The full object key.
    std::optional<std::string> s3_object_key;

    friend bool operator==(const ErrorMetadata&, const ErrorMetadata&) = default;
};

std::string debug_string(const ErrorMetadata& m);

}  // namespace orvek_fs::fs::error_metadata

namespace orvek_fs::fs {
using error_metadata::ErrorMetadata;
}
