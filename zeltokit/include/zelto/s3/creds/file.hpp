#pragma once
// Credentials from the shared credentials file. Keys once found are kept; a file that held
// none (or did not exist) is read again after ABSENT_RETRY, so that one written later is
// found.

#include <filesystem>
#include <optional>
#include <shared_mutex>

#include "orvek_base/clock.hpp"
#include "zelto/s3/creds.hpp"

namespace zelto::s3::creds {

class FileProvider final : public Provider {
public:
    static constexpr std::chrono::seconds ABSENT_RETRY{10};

    FileProvider() = default;
    FileProvider(std::optional<std::filesystem::path> filename, std::optional<std::string> profile)
        : filename_(std::move(filename)), profile_(std::move(profile)) {}
    std::string debug_string() const override;
    // What the file gave; reads it (blocking) when nothing is known yet or an absence is due
    // for another look. Event-loop code uses ensure_credentials.
    Credentials fetch() const override;
    // As fetch, with the file read on the blocking pool.
    asio::awaitable<std::expected<Credentials, ValidationErr>> ensure_credentials() const override;
    std::string source_name() const override { return "shared credentials file"; }
    std::string empty_reason() const override;

    std::optional<std::filesystem::path> resolved_filename() const;
    std::string resolved_profile() const;

private:
    struct Loaded {
        Credentials creds;
        std::string reason;  // why there are none
    };
    // Reads `file` (blocking); takes no member, so that it may outlive a dropped caller.
    static Loaded load(std::optional<std::filesystem::path> file, std::string profile);
    // The cached answer when it may be used without reading the file.
    std::optional<Credentials> cached() const;
    Credentials store(Loaded loaded) const;

    std::optional<std::filesystem::path> filename_;
    std::optional<std::string> profile_;
    mutable std::shared_mutex mu_;
    mutable std::optional<Credentials> cache_;
    mutable orvek_base::MonoTime loaded_at_{};
    mutable std::string reason_ = "the file has not been read yet";
};

// The keys of one profile of a credentials file; none unless both keys are present.
std::optional<Credentials> parse_ini_profile(std::string_view content, std::string_view profile);

}  // namespace zelto::s3::creds
