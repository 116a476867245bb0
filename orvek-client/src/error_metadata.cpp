/*
 * Reduces a storage client error to an optional status, code and message, and prints that summary.
 * A server's answer fills the fields from its status and, where present, its parsed response; for
 * other errors only the message is set, to the text of the error chain.
 */
#include "orvek_client/error_metadata.hpp"

#include "orvek_base/text.hpp"
#include "orvek_client/zelto_client/errors.hpp"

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

namespace orvek_client::error_metadata {

ClientErrorMetadata zelto_error_metadata(const zelto::s3::error::Error& e) {
    if (auto s = e.s3_server()) {
        ClientErrorMetadata m;
        m.http_code = static_cast<std::int32_t>(s->http_status());
        // Without a parsed response the code and message stay unset, and the status stands alone.
        if (auto r = s->response()) {
            m.error_code = std::string(r->code().name());
            m.error_message = r->message;
        }
        return m;
    }
    return {std::nullopt, std::nullopt, zelto_client::zelto_chain_string(e)};
}

}  // namespace orvek_client::error_metadata
