#pragma once
// The session file: a small text file, kept current by whoever launches the coding agent,
// holding the agent's current session id. The filesystem reads it afresh each time it sets up
// the upload of a file opened for writing, and stores the id under the user metadata key
// "orvek-session-id"; a missing, empty or unusable file makes the upload carry no id.
//
// Holds only the path; `metadata` may run on any thread, concurrently, and takes no lock.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "orvek_fs/upload/metadata_source.hpp"

namespace orvek::session {

inline constexpr std::string_view kSessionIdKey = "orvek-session-id";
inline constexpr std::size_t kMaxSessionIdBytes = 1024;
// The file is read on every upload, so it is bounded: room for the longest id and the blanks
// around it. A longer file counts as unreadable.
inline constexpr std::size_t kMaxSessionFileBytes = 64 * 1024;

class SessionFile final : public orvek_fs::upload::UploadMetadataSource {
public:
    explicit SessionFile(std::filesystem::path path) : path_(std::move(path)) {}

    const std::filesystem::path& path() const noexcept { return path_; }

    // SessionFile { path: "<path>" }
    std::string debug_string() const override;
    // {"orvek-session-id": id}, or empty when the file holds no usable id.
    std::map<std::string, std::string> metadata() const override;

    // The file's text; nothing when it is missing (silently) or unreadable (with a warning).
    std::optional<std::string> current() const;
    // The trimmed id when it is 1 to 1024 bytes without control characters (warnings otherwise).
    std::optional<std::string> validate(std::string_view raw) const;

private:
    std::filesystem::path path_;
};

}  // namespace orvek::session
