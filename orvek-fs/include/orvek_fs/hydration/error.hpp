/*
 * Builds each failure as a value through a named factory in front of a private constructor, so the
 * kind and the fields that go with it are set together. Callers branch on the kind or on whether
 * the failure concerns a single object, and follow the underlying cause, if there is one, through
 * the base class interface.
 */
#pragma once
// Failures of hydration sources and of the warm-up of agent memory files. Values; copies
// share their cause.

#include <cstdint>
#include <string>

#include "orvek_base/error.hpp"

namespace orvek_fs::hydration {

class HydrationError final : public orvek_base::DynError {
public:
    // A new kind counts as not recoverable until is_recoverable() lists it.
    enum class Kind : std::uint8_t {
        ListObjectsFailed,
        FetchFailed,
        CacheFailed,
        Cancelled,
        ConfigError,
        UnsupportedOperation,
        ManifestError,
        ZeltoError,
    };

    // Only this factory and manifest_error accept a cause; the others store null, so source() on
    // their errors returns null.
    static HydrationError list_objects_failed(std::string message, orvek_base::ErrorPtr source = nullptr) {
        return HydrationError(Kind::ListObjectsFailed, {}, std::move(message), std::move(source));
    }
    // Both parameters are strings, so swapping key and message still compiles; the key comes
    // first, here and in cache_failed.
    static HydrationError fetch_failed(std::string key, std::string message) {
        return HydrationError(Kind::FetchFailed, std::move(key), std::move(message), nullptr);
    }
    static HydrationError cache_failed(std::string key, std::string message) {
        return HydrationError(Kind::CacheFailed, std::move(key), std::move(message), nullptr);
    }
    static HydrationError cancelled(std::string reason) {
        return HydrationError(Kind::Cancelled, {}, std::move(reason), nullptr);
    }
    static HydrationError config_error(std::string message) {
        return HydrationError(Kind::ConfigError, {}, std::move(message), nullptr);
    }
    // The operation is stored as the message, so message() returns it unchanged and key() is
    // empty.
    static HydrationError unsupported_operation(std::string operation) {
        return HydrationError(Kind::UnsupportedOperation, {}, std::move(operation), nullptr);
    }
    static HydrationError manifest_error(std::string message, orvek_base::ErrorPtr source = nullptr) {
        return HydrationError(Kind::ManifestError, {}, std::move(message), std::move(source));
    }
    static HydrationError zelto_error(std::string message) {
        return HydrationError(Kind::ZeltoError, {}, std::move(message), nullptr);
    }

    Kind kind() const noexcept { return kind_; }
    // The object of FetchFailed and CacheFailed.
    const std::string& key() const noexcept { return key_; }
    // The message, reason or operation of the variant.
    const std::string& message() const noexcept { return message_; }
    // A failure of one object: the warm-up as a whole went on.
    bool is_recoverable() const noexcept { return kind_ == Kind::FetchFailed || kind_ == Kind::CacheFailed; }

    std::string to_string() const override;
    std::string debug_string() const override;
    // Borrowed from source_: the pointer stays valid only while this error, or a copy sharing the
    // cause, is alive.
    const orvek_base::DynError* source() const noexcept override { return source_.get(); }

private:
    HydrationError(Kind kind, std::string key, std::string message, orvek_base::ErrorPtr source)
        : kind_(kind), key_(std::move(key)), message_(std::move(message)), source_(std::move(source)) {}

    Kind kind_;
    std::string key_;
    std::string message_;
    orvek_base::ErrorPtr source_;
};

}  // namespace orvek_fs::hydration
