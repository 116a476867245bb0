#include "orvek_client/error_metadata.hpp"

#include "orvek_base/text.hpp"

namespace orvek_client::error_metadata {

std::string debug_string(const ClientErrorMetadata& m) {
    auto text = [](const std::optional<std::string>& v) {
        return v ? "Some(" + orvek_base::text::quote(*v) + ")" : std::string("None");
    };
    return fmt::format("ClientErrorMetadata {{ http_code: {}, error_code: {}, error_message: {} }}",
                       m.http_code ? fmt::format("Some({})", *m.http_code) : std::string("None"),
                       text(m.error_code), text(m.error_message));
}

}  // namespace orvek_client::error_metadata
