#pragma once
// The client-side failure of an object-client operation: what both object clients (one
// endpoint, and the endpoint pool) report as the client error of an ObjectClientError.

#include <cstdint>
#include <string>
#include <utility>

#include "orvek_base/error.hpp"
#include "orvek_client/error_metadata.hpp"

namespace orvek_client::zelto_client {

// An error that is only a text, so that one failure can be handed to several waiters.
class CloneableError final : public orvek_base::DynError {
public:
    explicit CloneableError(std::string text) : text_(std::move(text)) {}
    std::string to_string() const override { return text_; }
    std::string debug_string() const override;
    const std::string& text() const noexcept { return text_; }

private:
    std::string text_;
};

class S3RequestError final : public orvek_base::DynError, public ProvideErrorMetadata {
public:
    enum class Kind : std::uint8_t {
        InternalError,
        ConstructionFailure,
        ResponseError,
        IncorrectRegion,
        Forbidden,
        NoSigningCredentials,
        RequestCanceled,
        Throttled,
        EmptyReadWindow,
        BackendDown,
    };

    static S3RequestError internal_error(orvek_base::ErrorPtr error);
    template <typename E>
        requires std::derived_from<std::remove_cvref_t<E>, orvek_base::DynError>
    static S3RequestError internal_error(E&& error) {
        return internal_error(orvek_base::share_error(std::forward<E>(error)));
    }
    // InternalError carrying a CloneableError of `text`.
    static S3RequestError internal_text(std::string text) { return internal_error(CloneableError(std::move(text))); }
    // InternalError of an answer the store gave (a code the operation does not map): `meta`
    // keeps its status, so that it counts as the store's answer, not as a failed exchange.
    static S3RequestError internal_answer(std::string text, ClientErrorMetadata meta);
    static S3RequestError construction_failure(std::string text);
    static S3RequestError response_error(ClientErrorMetadata meta);
    static S3RequestError incorrect_region(std::string region, ClientErrorMetadata meta);
    static S3RequestError forbidden(std::string message, ClientErrorMetadata meta);
    static S3RequestError no_signing_credentials() { return S3RequestError(Kind::NoSigningCredentials); }
    static S3RequestError request_canceled() { return S3RequestError(Kind::RequestCanceled); }
    static S3RequestError throttled() { return S3RequestError(Kind::Throttled); }
    static S3RequestError empty_read_window() { return S3RequestError(Kind::EmptyReadWindow); }
    static S3RequestError backend_down() { return S3RequestError(Kind::BackendDown); }

    Kind kind() const noexcept { return kind_; }
    // Payload of InternalError.
    const orvek_base::ErrorPtr& internal() const noexcept { return internal_; }
    // Text of ConstructionFailure, region of IncorrectRegion, message of Forbidden.
    const std::string& text() const noexcept { return text_; }
    // Metadata stored by ResponseError, IncorrectRegion, Forbidden and an answered InternalError.
    const ClientErrorMetadata& stored_metadata() const noexcept { return meta_; }
    // The store answered the request with a status below 500 (throttling aside): the answer
    // says nothing about the endpoint's health and asking again gets the same answer.
    bool is_answered_refusal() const noexcept;

    std::string to_string() const override;
    std::string debug_string() const override;
    const orvek_base::DynError* source() const noexcept override { return internal_.get(); }
    ClientErrorMetadata meta() const override;

private:
    explicit S3RequestError(Kind kind) : kind_(kind) {}

    Kind kind_;
    orvek_base::ErrorPtr internal_;
    std::string text_;
    ClientErrorMetadata meta_;
};

}  // namespace orvek_client::zelto_client

namespace orvek_client {
using zelto_client::S3RequestError;
}
