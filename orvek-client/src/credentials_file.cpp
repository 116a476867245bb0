#include "orvek_client/credentials_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <sstream>
#include <system_error>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/thread_pool.hpp>
#include <nlohmann/json.hpp>

#include "orvek_base/log.hpp"
#include "orvek_base/runtime.hpp"
#include "orvek_base/text.hpp"
#include "orvek_base/time_fmt.hpp"

namespace orvek_client::credentials_file {

namespace {

constexpr std::string_view kTarget = "orvek_client::credentials_file";
using orvek_base::text::quote;

std::string shown(const Path& p) { return orvek_base::text::utf8_lossy(p.native()); }

orvek_base::ErrorPtr os_error(int err) { return orvek_base::os_error(std::error_code(err, std::system_category())); }

orvek_base::ErrorPtr message(std::string text) { return orvek_base::share_error(orvek_base::MessageError(std::move(text))); }

// A JSON string, or null standing for nothing.
std::expected<std::optional<std::string>, std::string> optional_text(const nlohmann::json& v, std::string_view key) {
    if (v.is_null()) return std::nullopt;
    if (!v.is_string()) return std::unexpected(fmt::format("invalid type: {}, expected a string for `{}`", v.type_name(), key));
    return v.get<std::string>();
}

std::expected<std::string, std::string> required_text(const nlohmann::json& v, std::string_view key) {
    if (!v.is_string()) return std::unexpected(fmt::format("invalid type: {}, expected a string for `{}`", v.type_name(), key));
    return v.get<std::string>();
}

struct Document {
    std::string access_key_id;
    std::string secret_access_key;
    std::optional<std::string> session_token;
    std::optional<std::string> expiration;
};

// The names a field goes by: its own, and the one `orvek credentials --json` prints, so that
// what the program prints can be saved as the file.
struct FieldNames {
    std::string_view name;
    std::string_view printed;
};
constexpr FieldNames kAccessKeyId{"access_key_id", "accessKeyId"};
constexpr FieldNames kSecretAccessKey{"secret_access_key", "secretAccessKey"};
constexpr FieldNames kSessionToken{"session_token", "sessionToken"};
constexpr FieldNames kExpiration{"expiration", "expiration"};
constexpr FieldNames kFields[] = {kAccessKeyId, kSecretAccessKey, kSessionToken, kExpiration};

// A field's own name for either of its names; the key itself when it names no field.
std::string field_name(const std::string& key) {
    for (const auto& f : kFields)
        if (key == f.name || key == f.printed) return std::string(f.name);
    return key;
}

// The field's value under either name, or nothing.
const nlohmann::json* field(const nlohmann::json& doc, const FieldNames& f) {
    for (std::string_view key : {f.name, f.printed})
        if (auto it = doc.find(key); it != doc.end()) return &*it;
    return nullptr;
}

// The object form (unknown keys skipped, a field given twice, under either name, refused) or
// the array form in key order with two to four elements.
std::expected<Document, std::string> parse_document(const std::string& text) {
    std::string duplicate;
    std::set<std::string> seen;
    nlohmann::json::parser_callback_t cb = [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
        if (event == nlohmann::json::parse_event_t::key && depth == 1 && parsed.is_string()) {
            auto k = field_name(parsed.get<std::string>());
            if (!seen.insert(k).second && duplicate.empty()) duplicate = k;
        }
        return true;
    };
    nlohmann::json doc;
    try {
        doc = nlohmann::json::parse(text, cb);
    } catch (const nlohmann::json::exception& e) {
        // The reader's text quotes what it last read, which may be part of a secret: keep only
        // where and why it stopped.
        std::string what = e.what();
        if (auto tag = what.find("] "); what.starts_with("[json.exception") && tag != std::string::npos)
            what.erase(0, tag + 2);
        if (auto quoted = what.find("; last read:"); quoted != std::string::npos) what.erase(quoted);
        return std::unexpected(what);
    }
    if (!duplicate.empty()) return std::unexpected(fmt::format("duplicate field `{}`", duplicate));
    Document d;
    if (doc.is_array()) {
        if (doc.size() < 2 || doc.size() > 4)
            return std::unexpected(fmt::format("invalid length {}, expected 2 to 4 elements", doc.size()));
        auto a = required_text(doc[0], kAccessKeyId.name);
        if (!a) return std::unexpected(a.error());
        auto s = required_text(doc[1], kSecretAccessKey.name);
        if (!s) return std::unexpected(s.error());
        d.access_key_id = std::move(*a);
        d.secret_access_key = std::move(*s);
        if (doc.size() > 2) {
            auto t = optional_text(doc[2], kSessionToken.name);
            if (!t) return std::unexpected(t.error());
            d.session_token = std::move(*t);
        }
        if (doc.size() > 3) {
            auto e = optional_text(doc[3], kExpiration.name);
            if (!e) return std::unexpected(e.error());
            d.expiration = std::move(*e);
        }
        return d;
    }
    if (!doc.is_object()) return std::unexpected(fmt::format("invalid type: {}, expected a credentials object", doc.type_name()));
    for (const auto& f : {kAccessKeyId, kSecretAccessKey})
        if (!field(doc, f)) return std::unexpected(fmt::format("missing field `{}`", f.name));
    auto a = required_text(*field(doc, kAccessKeyId), kAccessKeyId.name);
    if (!a) return std::unexpected(a.error());
    auto s = required_text(*field(doc, kSecretAccessKey), kSecretAccessKey.name);
    if (!s) return std::unexpected(s.error());
    d.access_key_id = std::move(*a);
    d.secret_access_key = std::move(*s);
    if (const auto* v = field(doc, kSessionToken)) {
        auto t = optional_text(*v, kSessionToken.name);
        if (!t) return std::unexpected(t.error());
        d.session_token = std::move(*t);
    }
    if (const auto* v = field(doc, kExpiration)) {
        auto e = optional_text(*v, kExpiration.name);
        if (!e) return std::unexpected(e.error());
        d.expiration = std::move(*e);
    }
    return d;
}

std::expected<std::string, int> read_all(const Path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(errno);
    std::string out;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            return std::unexpected(err);
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

// Credentials readable by other accounts on the machine are worth a word, never an error.
void warn_if_shared(const Path& path, const struct stat& st) {
    if ((st.st_mode & (S_IRGRP | S_IROTH)) == 0) return;
    ORVEK_WARN(kTarget, "credentials file is readable by other users; restrict it to its owner (chmod 600)",
               {{"path", shown(path)}, {"mode", fmt::format("{:o}", st.st_mode & 07777)}});
}

std::expected<std::pair<ReadResult, struct stat>, CredentialsFileError> read_with_stat(const Path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::unexpected(CredentialsFileError::io(path, os_error(errno)));
    auto text = read_all(path);
    if (!text) return std::unexpected(CredentialsFileError::io(path, os_error(text.error())));
    auto doc = parse_document(*text);
    if (!doc) return std::unexpected(CredentialsFileError::parse(path, message(doc.error())));
    if (doc->access_key_id.empty() || doc->secret_access_key.empty())
        return std::unexpected(CredentialsFileError::empty(path));
    if (doc->session_token && doc->session_token->empty()) doc->session_token.reset();
    if (doc->expiration && doc->expiration->empty()) doc->expiration.reset();
    ReadResult r{Credentials{std::move(doc->access_key_id), std::move(doc->secret_access_key), std::move(doc->session_token)},
                 FileVersion::of(st), std::move(doc->expiration)};
    return std::pair(std::move(r), st);
}

}  // namespace

// ---- Errors --------------------------------------------------------------------------------

CredentialsFileError CredentialsFileError::io(Path path, orvek_base::ErrorPtr source) {
    return {Kind::Io, std::move(path), {}, std::move(source)};
}
CredentialsFileError CredentialsFileError::parse(Path path, orvek_base::ErrorPtr source) {
    return {Kind::Parse, std::move(path), {}, std::move(source)};
}
CredentialsFileError CredentialsFileError::empty(Path path) { return {Kind::Empty, std::move(path), {}, nullptr}; }
CredentialsFileError CredentialsFileError::invalid_expiration(Path path, std::string expiration,
                                                              orvek_base::ErrorPtr source) {
    return {Kind::InvalidExpiration, std::move(path), std::move(expiration), std::move(source)};
}
CredentialsFileError CredentialsFileError::expired(Path path, std::string expiration) {
    return {Kind::Expired, std::move(path), std::move(expiration), nullptr};
}

std::string CredentialsFileError::to_string() const {
    const std::string p = shown(path_);
    const std::string cause = source_ ? source_->to_string() : std::string();
    switch (kind_) {
        case Kind::Io: return fmt::format("reading credentials file {}: {}", p, cause);
        case Kind::Parse: return fmt::format("parsing credentials file {}: {}", p, cause);
        case Kind::Empty: return fmt::format("credentials file {} has an empty access key or secret key", p);
        case Kind::InvalidExpiration:
            return fmt::format("credentials file {} has an invalid expiration {}: {}", p, quote(expiration_), cause);
        case Kind::Expired: return fmt::format("credentials in {} expired at {}", p, expiration_);
    }
    return {};
}

std::string CredentialsFileError::debug_string() const {
    static constexpr const char* kNames[] = {"Io", "Parse", "Empty", "InvalidExpiration", "Expired"};
    std::string out = fmt::format("{} {{ path: {}", kNames[static_cast<int>(kind_)], quote(shown(path_)));
    if (kind_ == Kind::InvalidExpiration || kind_ == Kind::Expired) out += ", expiration: " + quote(expiration_);
    if (source_) out += ", source: " + source_->debug_string();
    return out + " }";
}

// ---- Reading -------------------------------------------------------------------------------

FileVersion FileVersion::of(const struct stat& st) {
    FileVersion v;
    if (st.st_mtim.tv_nsec >= 0 && st.st_mtim.tv_nsec < 1'000'000'000)
        v.modified = std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
    v.len = static_cast<std::uint64_t>(st.st_size);
    v.inode = static_cast<std::uint64_t>(st.st_ino);
    return v;
}

std::expected<ReadResult, CredentialsFileError> read(const Path& path) {
    auto r = read_with_stat(path);
    if (!r) return std::unexpected(std::move(r.error()));
    return std::move(r->first);
}

std::expected<Credentials, CredentialsFileError> read_credentials_file(const Path& path) {
    auto r = read(path);
    if (!r) return std::unexpected(std::move(r.error()));
    if (r->expiration) {
        auto at = orvek_base::time_fmt::parse_rfc3339(*r->expiration);
        if (!at)
            return std::unexpected(CredentialsFileError::invalid_expiration(
                path, *r->expiration, message("not an RFC 3339 date-time with offset")));
        if (*at <= orvek_base::time_fmt::to_nanos(orvek_base::wall_now()))
            return std::unexpected(CredentialsFileError::expired(path, *r->expiration));
    }
    return std::move(r->creds);
}

// ---- The provider --------------------------------------------------------------------------

struct CredentialsFileProvider::State {
    Path path;
    std::chrono::nanoseconds recheck;
    mutable std::shared_mutex mu;
    Credentials creds;           // under mu
    FileVersion version;         // under mu
    orvek_base::MonoTime checked_at;  // under mu
    bool looking = false;        // under mu: a look at the file is under way
};

namespace {

using State = CredentialsFileProvider::State;

// Looks at the file run here, never on an event-loop thread: a slow or hung file system would
// stall every request of that loop. A thread of its own rather than the library's pool: a hung
// look then holds only this thread, never one that reads and hashes request bodies (only one
// look runs at a time). Lives until the process ends.
boost::asio::thread_pool& look_pool() {
    static auto* pool = new boost::asio::thread_pool(1);
    return *pool;
}

// Takes the look at the file when one is due and none is under way: the version it compares
// with. Nothing when the credentials in hand are still fresh.
std::optional<FileVersion> claim_look(State& s) {
    auto due = [&] {
        auto since = orvek_base::mono_now() - s.checked_at;
        return !s.looking && since >= s.recheck;  // a clock that reads earlier gives a negative span: fresh
    };
    {
        std::shared_lock lk(s.mu);
        if (!due()) return std::nullopt;
    }
    std::unique_lock lk(s.mu);
    if (!due()) return std::nullopt;
    // Taken before the file is looked at, so that a failed look is not repeated before the next
    // interval.
    s.checked_at = orvek_base::mono_now();
    s.looking = true;
    return s.version;
}

// The look itself, blocking, with no lock held: the file's new content when its identity
// changed and it reads well; nothing otherwise (a failure is logged).
std::optional<std::pair<ReadResult, struct stat>> look_at(const Path& path, const FileVersion& known) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        const int err = errno;
        ORVEK_WARN(kTarget, "keeping the previous credentials", {{"path", shown(path)}, {"error", os_error(err)->to_string()}});
        return std::nullopt;
    }
    if (FileVersion::of(st) == known) return std::nullopt;
    auto r = read_with_stat(path);
    if (!r) {
        // The message names the file and the cause; it never carries the file's content.
        ORVEK_WARN(kTarget, "keeping the previous credentials", {{"path", shown(path)}, {"error", r.error().to_string()}});
        return std::nullopt;
    }
    return std::move(*r);
}

// Ends a look: takes what it found; gives the credentials in force.
Credentials finish_look(State& s, std::optional<std::pair<ReadResult, struct stat>> found) {
    std::unique_lock lk(s.mu);
    s.looking = false;
    if (found) {
        ORVEK_INFO(kTarget, "reloaded rotated credentials", {{"path", shown(s.path)}});
        warn_if_shared(s.path, found->second);
        s.creds = std::move(found->first.creds);
        s.version = found->first.version;
    }
    return s.creds;
}

Credentials in_force(const State& s) {
    std::shared_lock lk(s.mu);
    return s.creds;
}

// One look, run on the look thread, ended (and given back) whatever happens.
boost::asio::awaitable<Credentials> look_task(std::shared_ptr<State> s, FileVersion known) {
    std::optional<std::pair<ReadResult, struct stat>> found;
    try {
        found = look_at(s->path, known);
    } catch (...) {
        orvek_base::log_task_exception("looking at the credentials file", std::current_exception());
    }
    co_return finish_look(*s, std::move(found));
}

}  // namespace

std::expected<CredentialsFileProvider, CredentialsFileError> CredentialsFileProvider::make(Path path) {
    return with_recheck(std::move(path), DEFAULT_RECHECK);
}

std::expected<CredentialsFileProvider, CredentialsFileError> CredentialsFileProvider::with_recheck(
    Path path, std::chrono::nanoseconds recheck) {
    auto r = read_with_stat(path);
    if (!r) return std::unexpected(std::move(r.error()));
    warn_if_shared(path, r->second);
    auto s = std::make_shared<State>();
    s->path = std::move(path);
    s->recheck = recheck;
    s->creds = std::move(r->first.creds);
    s->version = r->first.version;
    s->checked_at = orvek_base::mono_now();
    return CredentialsFileProvider(std::move(s));
}

const Path& CredentialsFileProvider::path() const noexcept { return state_->path; }

Credentials CredentialsFileProvider::current() const {
    State& s = *state_;
    auto known = claim_look(s);
    if (!known) return in_force(s);
    return finish_look(s, look_at(s.path, *known));
}

std::string CredentialsFileProvider::debug_string() const {
    return fmt::format("CredentialsFileProvider {{ path: {} }}", quote(shown(state_->path)));
}

boost::asio::awaitable<std::expected<Credentials, zelto::s3::error::ValidationErr>>
CredentialsFileProvider::ensure_credentials() const {
    auto s = state_;  // the provider may go while the look runs
    auto known = claim_look(*s);
    if (!known) co_return in_force(*s);
    auto looking = look_task(s, *known);
    // Always on the look thread, never on the caller's, even one that runs its own blocking
    // work (a FUSE worker): a file system that hangs would hold it. Such a caller does not
    // wait either; it goes on with the credentials in hand, as other requests do meanwhile.
    if (orvek_base::blocking_here()) {
        boost::asio::co_spawn(look_pool().get_executor(), std::move(looking), boost::asio::detached);
        co_return in_force(*s);
    }
    // Whatever the caller's cancellation: the look must end to be given back.
    co_return co_await boost::asio::co_spawn(look_pool().get_executor(), std::move(looking), orvek_base::await_spawned());
}

}  // namespace orvek_client::credentials_file
