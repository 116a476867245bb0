#pragma once
// Credentials from the shared credentials file, read once.

#include <filesystem>
#include <optional>
#include <shared_mutex>

#include "zelto/s3/creds.hpp"

namespace zelto::s3::creds {

class FileProvider final : public Provider {
public:
    FileProvider() = default;
    FileProvider(std::optional<std::filesystem::path> filename, std::optional<std::string> profile)
        : filename_(std::move(filename)), profile_(std::move(profile)) {}
    std::string debug_string() const override;
    // The first call reads the file; later calls return what it found.
    Credentials fetch() const override;

    std::optional<std::filesystem::path> resolved_filename() const;
    std::string resolved_profile() const;

private:
    Credentials load() const;
    std::optional<std::filesystem::path> filename_;
    std::optional<std::string> profile_;
    mutable std::shared_mutex mu_;
    mutable std::optional<Credentials> cache_;
};

// The keys of one profile of a credentials file; none unless both keys are present.
std::optional<Credentials> parse_ini_profile(std::string_view content, std::string_view profile);

}  // namespace zelto::s3::creds
