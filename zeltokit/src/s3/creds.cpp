/*
 * Finds the keys used to sign S3 requests, looking in environment variables, a shared credentials
 * file and an IAM role provider. The chain asks its providers in order and takes the first
 * non-empty answer, while empty answers and failures are gathered into one error. Each provider
 * can be asked synchronously through fetch() or from a coroutine through ensure_credentials(),
 * which by default just wraps fetch(). The file provider caches its last load and the chain
 * remembers which provider last answered, both behind a shared mutex because const methods update
 * them.
 */
#include "zelto/s3/creds.hpp"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <mutex>
#include <sstream>

#include "orvek_base/env.hpp"
#include "orvek_base/log.hpp"
#include "zelto/s3/blocking.hpp"
#include "orvek_base/text.hpp"
#include "orvek_base/time_fmt.hpp"
#include "zelto/s3/creds/chain.hpp"
#include "zelto/s3/creds/env.hpp"
#include "zelto/s3/creds/file.hpp"
#include "zelto/s3/creds/iam.hpp"

namespace zelto::s3::creds {

using orvek_base::text::quote;

// The access key is printed in full, but the secret is replaced by fixed text and the token shows
// only whether it is present. Keep it so: the other debug_string methods embed this output.
std::string Credentials::debug_string() const {
    return fmt::format("Credentials {{ access_key: {}, secret_key: \"<redacted>\", session_token: {} }}",
                       quote(access_key), session_token ? "\"<redacted>\"" : "none");
}

std::string CachedCredentials::debug_string() const {
    return fmt::format("CachedCredentials {{ creds: {}, refresh_after: {} }}", creds.debug_string(),
                       orvek_base::time_fmt::rfc3339(refresh_after, 9));
}

// Picks the moment to refresh at 80% of the remaining lifetime. With one hour left, 3,600,000 ms
// scales to 2,880,000 ms, so the deadline is 48 minutes from now. Already expired credentials
// return their expiration, which is not after now and therefore already due.
UtcTime refresh_deadline(UtcTime now, UtcTime expiration) {
    auto remaining = expiration - now;
    if (remaining <= std::chrono::nanoseconds::zero()) return expiration;
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(remaining).count();
    double scaled = static_cast<double>(ms) * 0.8;
    // Converting a double of 2^63 or more to int64 is undefined, so the range is tested first. The
    // int64 maximum rounds up to 2^63 as a double, which is why the test is >= and not >.
    std::int64_t add = scaled >= static_cast<double>(std::numeric_limits<std::int64_t>::max())
                           ? std::numeric_limits<std::int64_t>::max()
                           : static_cast<std::int64_t>(scaled);
    return now + std::chrono::milliseconds(add);
}

// Suits providers whose fetch() is quick, since it runs on the calling thread without suspending.
// Empty credentials come back as a success, so callers must check is_empty().
asio::awaitable<std::expected<Credentials, ValidationErr>> Provider::ensure_credentials() const { co_return fetch(); }

std::string StaticProvider::debug_string() const {
    return fmt::format("StaticProvider {{ creds: {} }}", creds_.debug_string());
}

namespace detail {
// Treats a variable that is set but empty like an unset one, so that callers move on to their next
// fallback.
std::optional<std::string> non_empty_env(const char* name) {
    auto v = orvek_base::env_text(name);
    if (!v || v->empty()) return std::nullopt;
    return v;
}
}  // namespace detail

// ---- environment --------------------------------------------------------------------------

Credentials EnvProvider::fetch() const {
    using detail::non_empty_env;
    // Each key falls back separately: with AWS_ACCESS_KEY_ID empty and AWS_ACCESS_KEY set to abc,
    // the access key is abc, wherever the secret comes from. A key found under neither name keeps
    // its default value.
    Credentials c;
    if (auto v = non_empty_env("AWS_ACCESS_KEY_ID")) c.access_key = *v;
    else if (auto v2 = non_empty_env("AWS_ACCESS_KEY")) c.access_key = *v2;
    if (auto v = non_empty_env("AWS_SECRET_ACCESS_KEY")) c.secret_key = *v;
    else if (auto v2 = non_empty_env("AWS_SECRET_KEY")) c.secret_key = *v2;
    c.session_token = non_empty_env("AWS_SESSION_TOKEN");
    return c;
}

// ---- shared credentials file ------------------------------------------------------------

std::string FileProvider::debug_string() const {
    std::shared_lock lk(mu_);
    return fmt::format("FileProvider {{ filename: {}, profile: {}, cache: {} }}",
                       filename_ ? quote(filename_->string()) : "none", profile_ ? quote(*profile_) : "none",
                       cache_ ? cache_->debug_string() : "none");
}

// An explicit filename wins over the environment variable, which wins over the home directory.
// USERPROFILE is asked only when HOME is unset. No path at all is a valid result that load() turns
// into a reason.
std::optional<std::filesystem::path> FileProvider::resolved_filename() const {
    if (filename_) return filename_;
    if (auto f = detail::non_empty_env("AWS_SHARED_CREDENTIALS_FILE")) return std::filesystem::path(*f);
    auto home = orvek_base::env_text("HOME");
    if (!home) home = orvek_base::env_text("USERPROFILE");
    if (!home || home->empty()) return std::nullopt;
    return std::filesystem::path(*home) / ".aws" / "credentials";
}

std::string FileProvider::resolved_profile() const {
    if (profile_) return *profile_;
    if (auto p = detail::non_empty_env("AWS_PROFILE")) return *p;
    if (auto p = detail::non_empty_env("AWS_DEFAULT_PROFILE")) return *p;
    return "default";
}

// Reports every failure it detects as empty credentials plus a reason, so that store() can cache
// the absence. It uses no instance state, which lets ensure_credentials() run it on another
// thread.
FileProvider::Loaded FileProvider::load(std::optional<std::filesystem::path> file, std::string profile) {
    if (!file) return {{}, "no file: none of AWS_SHARED_CREDENTIALS_FILE, HOME and USERPROFILE is set"};
    std::ifstream in(*file, std::ios::binary);
    if (!in) return {{}, fmt::format("{}: {}", file->string(), std::error_code(errno, std::generic_category()).message())};
    std::stringstream ss;
    // For an empty file this sets the fail bit on ss, not on in, so the content is simply empty
    // and the parser finds no keys.
    ss << in.rdbuf();
    if (in.bad()) return {{}, fmt::format("{}: read failed", file->string())};
    std::string content = ss.str();
    if (!orvek_base::text::is_valid_utf8(content)) return {{}, fmt::format("{} is not valid UTF-8", file->string())};
    if (auto c = parse_ini_profile(content, profile)) return {std::move(*c), {}};
    return {{}, fmt::format("{} holds no access key and secret key for profile {}", file->string(), quote(profile))};
}

// No value means the file must be read: nothing was loaded yet, or the last load found no keys and
// ABSENT_RETRY has passed. Empty credentials are an answer too, and spare the callers another
// read.
std::optional<Credentials> FileProvider::cached() const {
    std::shared_lock lk(mu_);
    if (!cache_) return std::nullopt;
    // Found keys are kept; an absence is looked at again after a while.
    if (!cache_->is_empty() || orvek_base::mono_now() - loaded_at_ < ABSENT_RETRY) return *cache_;
    return std::nullopt;
}

// Updates all three fields under one exclusive lock so that readers see keys, time and reason from
// the same load. The credentials are copied into the cache first and moved out only at the end.
Credentials FileProvider::store(Loaded loaded) const {
    std::unique_lock lk(mu_);
    cache_ = loaded.creds;
    loaded_at_ = orvek_base::mono_now();
    reason_ = std::move(loaded.reason);
    return std::move(loaded.creds);
}

// Reads the file on the calling thread with no lock held. Two callers that both miss the cache may
// both load, and the later store() wins.
Credentials FileProvider::fetch() const {
    if (auto c = cached()) return std::move(*c);
    return store(load(resolved_filename(), resolved_profile()));
}

asio::awaitable<std::expected<Credentials, ValidationErr>> FileProvider::ensure_credentials() const {
    if (auto c = cached()) co_return std::move(*c);
    // Path and profile are resolved before the switch to the pool, and the lambda captures them by
    // value without this, so the pool thread never touches the provider.
    auto read = [file = resolved_filename(), profile = resolved_profile()] { return load(file, profile); };
    auto loading = run_on_blocking_pool(std::move(read));
    auto loaded = co_await std::move(loading);
    // This covers a failure of the pool job itself; a missing file arrives as a normal result with
    // a reason. Nothing is stored here, so the next call may try again at once.
    if (!loaded) co_return std::unexpected(ValidationErr::io_error(error::IoErr::other(loaded.error())));
    co_return store(std::move(*loaded));
}

std::string FileProvider::empty_reason() const {
    std::shared_lock lk(mu_);
    return reason_;
}

// Keys above the first section header are ignored because nothing is selected yet. If a key occurs
// twice in the selected profile, the last one wins, even across repeated sections of the same
// name.
std::optional<Credentials> parse_ini_profile(std::string_view content, std::string_view profile) {
    bool selected = false;
    std::optional<std::string> ak, sk, tok;
    std::size_t pos = 0;
    // The end is marked by size + 1, so that a last line without a newline is still handled. For
    // "a\n", pos goes 0, 2, 3: the line a, an empty line, then stop.
    while (pos <= content.size()) {
        std::size_t nl = content.find('\n', pos);
        std::string_view raw = content.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
        pos = nl == std::string_view::npos ? content.size() + 1 : nl + 1;
        std::string line = utils::trim_unicode(raw);
        if (line.empty() || line[0] == '#' || line[0] == ';') continue;
        if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
            std::string name = utils::trim_unicode(std::string_view(line).substr(1, line.size() - 2));
            // Accepts both header styles: [dev] and [profile dev] each select dev, the prefix
            // being 8 characters with its space.
            if (name.starts_with("profile ")) name = utils::trim_unicode(std::string_view(name).substr(8));
            selected = name == profile;
            continue;
        }
        if (!selected) continue;
        // Only the first equals sign splits the line, so a value such as ab== keeps its padding.
        auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        std::string key = orvek_base::text::to_lower_ascii(utils::trim_unicode(std::string_view(line).substr(0, eq)));
        std::string value = utils::trim_unicode(std::string_view(line).substr(eq + 1));
        if (key == "aws_access_key_id") ak = std::move(value);
        else if (key == "aws_secret_access_key") sk = std::move(value);
        else if (key == "aws_session_token") tok = std::move(value);
    }
    // Half a key pair counts as no credentials, whereas an empty token is merely dropped.
    if (!ak || !sk || ak->empty() || sk->empty()) return std::nullopt;
    Credentials c{std::move(*ak), std::move(*sk), std::nullopt};
    if (tok && !tok->empty()) c.session_token = std::move(*tok);
    return c;
}

// ---- chain -------------------------------------------------------------------------------------

ChainProvider ChainProvider::default_chain() {
    // The order is the priority: environment keys hide those in the file, and the role provider is
    // reached only when both yield nothing.
    return ChainProvider({std::make_shared<const EnvProvider>(), std::make_shared<const FileProvider>(),
                          std::make_shared<const IamRoleProvider>()});
}

std::string ChainProvider::debug_string() const {
    std::string list;
    for (const auto& p : providers_) list += fmt::format("{}{}", list.empty() ? "" : ", ", p->debug_string());
    auto a = active();
    return fmt::format("ChainProvider {{ providers: [{}], active: {} }}", list, a ? std::to_string(*a) : "none");
}

std::optional<std::size_t> ChainProvider::active() const {
    std::shared_lock lk(mu_);
    return active_;
}

// Tries the provider recorded by ensure_credentials() first, and walks the whole chain if that one
// has become empty. It does not change active_ itself.
Credentials ChainProvider::fetch() const {
    {
        std::shared_lock lk(mu_);
        if (active_) {
            auto c = providers_[*active_]->fetch();
            if (!c.is_empty()) return c;
        }
    }
    for (const auto& p : providers_) {
        auto c = p->fetch();
        if (!c.is_empty()) return c;
    }
    return {};
}

// Starts at the first provider on each call, not at the active one, so an earlier source that
// gains keys takes over. A failing provider does not end the search.
asio::awaitable<std::expected<Credentials, ValidationErr>> ChainProvider::ensure_credentials() const {
    std::string reasons;
    for (std::size_t i = 0; i < providers_.size(); ++i) {
        // The coroutine holds its own shared_ptr, keeping the provider alive while it is
        // suspended.
        auto provider = providers_[i];
        auto r = co_await provider->ensure_credentials();
        std::string reason;
        if (!r) {
            reason = r.error().to_string();
            ORVEK_DEBUG("zelto::s3::creds::chain", fmt::format("credential provider {} failed: {}", i, reason));
        } else if (r->is_empty()) {
            reason = provider->empty_reason();
        } else {
            {
                // Locked just for the assignment and never across a co_await, since a mutex must
                // be released by the thread that took it and a coroutine may resume on another.
                std::unique_lock lk(mu_);
                active_ = i;
            }
            co_return std::move(*r);
        }
        if (!reasons.empty()) reasons += "; ";
        reasons += fmt::format("provider {} ({}): {}", i, provider->source_name(), reason);
    }
    // Signing with empty keys would only be refused by the store, with a less telling error.
    if (reasons.empty()) reasons = "no credentials provider";
    co_return std::unexpected(ValidationErr::no_signing_credentials(std::move(reasons)));
}

}  // namespace zelto::s3::creds
