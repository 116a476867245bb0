#pragma once
// The failure of an HTTP request: what went wrong (a kind callers can test) and its text.
// A plain value; safe to copy between threads.

#include <cstdint>
#include <string>
#include <string_view>

namespace zelto::http {

struct HttpError {
    enum class Kind : std::uint8_t {
        Builder,        // the client could not be built (CA file, TLS set-up)
        InvalidUrl,     // the URL text cannot be used
        InvalidHeader,  // a header name or value not allowed in HTTP
        Connect,        // resolving or connecting failed
        Tls,            // handshake or certificate failure
        Timeout,        // the request's time limit passed, or the peer went quiet for too long
        Io,             // the connection failed while sending or receiving
        Body,           // the request body failed, or did not match its length
        Protocol,       // the answer is not valid HTTP/1.1, or ended early
        Cancelled,      // the caller cancelled the request
        Refused,        // the peer refused the connection
        Reset,          // the peer reset or broke the connection
        TooLarge,       // the answer's body is larger than the reader allows
    };
    Kind kind;
    std::string message;

    std::string to_string() const { return message; }
    // The kind's name ("Reset", "Timeout", ...).
    std::string_view kind_name() const noexcept;
    // A failure of the connection or of the peer, as opposed to a request that could not be
    // built or sent as asked (URL, headers, the caller's body) or an answer refused for its
    // size.
    bool is_transport() const noexcept;
    // A transport failure that another attempt may not meet: resets, refused or failed
    // connections, time-outs, broken or early-ended answers.
    bool is_transient() const noexcept;
};

}  // namespace zelto::http
