#pragma once
// S3 credentials kept in a small JSON file that an outside agent rewrites when it rotates
// them: {"access_key_id", "secret_access_key", "session_token"?, "expiration"?}, or the
// accessKeyId/secretAccessKey/sessionToken that `orvek credentials --json` prints.
//
// CredentialsFileProvider serves them from memory and looks at the file again at most once
// per re-check interval (5 s for a mount), when a request asks for credentials. A file that
// has gone, cannot be read or is not valid keeps the previous credentials in force, with a
// warning. Copies of a provider share the path, the credentials and the schedule; every
// operation may be called from any thread. Requests (ensure_credentials) have the file
// looked at on a thread of the provider's own, never on theirs and never under its lock:
// while a look is under way, other requests go on with the credentials in hand. A request on
// a thread that runs its own blocking work (a FUSE worker) does not wait for the look it
// starts either.

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <tuple>

#include "orvek_base/clock.hpp"
#include "orvek_base/error.hpp"
#include "zelto/s3/creds.hpp"

namespace orvek_client::credentials_file {

using zelto::s3::creds::Credentials;
using Path = std::filesystem::path;

class CredentialsFileError final : public orvek_base::DynError {
public:
    enum class Kind : std::uint8_t { Io, Parse, Empty, InvalidExpiration, Expired };

    static CredentialsFileError io(Path path, orvek_base::ErrorPtr source);
    static CredentialsFileError parse(Path path, orvek_base::ErrorPtr source);
    static CredentialsFileError empty(Path path);
    static CredentialsFileError invalid_expiration(Path path, std::string expiration, orvek_base::ErrorPtr source);
    static CredentialsFileError expired(Path path, std::string expiration);

    Kind kind() const noexcept { return kind_; }
    const Path& path() const noexcept { return path_; }
    std::string to_string() const override;
    std::string debug_string() const override;
    const orvek_base::DynError* source() const noexcept override { return source_.get(); }

private:
    CredentialsFileError(Kind k, Path p, std::string e, orvek_base::ErrorPtr s)
        : kind_(k), path_(std::move(p)), expiration_(std::move(e)), source_(std::move(s)) {}
    Kind kind_;
    Path path_;
    std::string expiration_;
    orvek_base::ErrorPtr source_;
};

// The identity of one state of the file: modification time, length and inode.
struct FileVersion {
    std::optional<std::chrono::nanoseconds> modified;  // since the epoch; absent when unusable
    std::uint64_t len = 0;
    std::uint64_t inode = 0;

    static FileVersion of(const struct stat& st);
    friend bool operator==(const FileVersion&, const FileVersion&) = default;
};

struct ReadResult {
    Credentials creds;
    FileVersion version;
    std::optional<std::string> expiration;  // as written, not interpreted
};

// Reads and checks the file once.
std::expected<ReadResult, CredentialsFileError> read(const Path& path);

// `read`, then refuses credentials whose RFC 3339 expiration is not after now.
std::expected<Credentials, CredentialsFileError> read_credentials_file(const Path& path);

class CredentialsFileProvider final : public zelto::s3::creds::Provider {
public:
    static constexpr std::chrono::seconds DEFAULT_RECHECK{5};

    // Reads the file now; a file that cannot be used is an error and no provider exists.
    static std::expected<CredentialsFileProvider, CredentialsFileError> make(Path path);
    static std::expected<CredentialsFileProvider, CredentialsFileError> with_recheck(Path path,
                                                                                    std::chrono::nanoseconds recheck);

    // The credentials in force, looking at the file when the interval has passed (blocking:
    // for threads outside an event loop). Never fails.
    Credentials current() const;

    // zelto::s3::creds::Provider
    std::string debug_string() const override;
    Credentials fetch() const override { return current(); }
    boost::asio::awaitable<std::expected<Credentials, zelto::s3::error::ValidationErr>> ensure_credentials()
        const override;
    std::string source_name() const override { return "credentials file"; }

    const Path& path() const noexcept;

    struct State;

private:
    explicit CredentialsFileProvider(std::shared_ptr<State> s) : state_(std::move(s)) {}
    std::shared_ptr<State> state_;
};

}  // namespace orvek_client::credentials_file

namespace orvek_client {
using credentials_file::CredentialsFileProvider;
}
