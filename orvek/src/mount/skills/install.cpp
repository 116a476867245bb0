/*
 * Puts the rendered skill documents under the user's home directory. auto_install_agent_skill
 * decides whether to install at all, renders the files and calls install_agent_skill, which reads
 * the environment and hands over to install_to_home. That runs install_to_dir once per target,
 * where build_staged_skill fills a new directory beside the target and a rename publishes it.
 * Errors travel upwards as values and become log lines only in auto_install_agent_skill; the
 * opt-out and the mount check also live only there, so a direct call of install_agent_skill skips
 * both.
 */
#include "mount/skills/install.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <random>
#include <system_error>

#include <fmt/format.h>

#include "common/cmd_util.hpp"
#include "common/env_util.hpp"
#include "common/io_util.hpp"
#include "orvek_base/env.hpp"
#include "orvek_base/log.hpp"
#include "common/path_util.hpp"
#include "common/version.hpp"

namespace orvek::skills {

namespace fs = std::filesystem;
using orvek_base::ErrorPtr;

namespace {

using cmd_util::message_error;

constexpr const char* kTarget = "orvek::run";

// A fresh staging name beside the target: ".orvek-install-tmp-" and 64 random bits in hex.
fs::path staging_path(const fs::path& parent) {
    std::random_device rd;
    // Two 32-bit draws make one 64-bit number: draws of 1 and 2 give 100000002 in hex. The cast
    // must come before the shift, since a 32-bit value cannot be shifted by 32.
    const std::uint64_t n = (static_cast<std::uint64_t>(rd()) << 32) | rd();
    return parent / fmt::format(".orvek-install-tmp-{:x}", n);
}

void remove_quietly(const fs::path& p) {
    // The error code overload keeps a failed cleanup from throwing and hiding the error that led
    // to it.
    std::error_code ec;
    fs::remove_all(p, ec);
}

}  // namespace

std::string_view to_string(InstallOutcome o) noexcept {
    return o == InstallOutcome::Installed ? "Installed" : "AlreadyExists";
}

bool install_skill_enabled_from_env(const std::optional<std::string>& value) {
    return env_util::env_flag_default_on(value);
}

bool skill_target_under_mount(const fs::path& home, const fs::path& mount) {
    // The plain text comparison comes first because it needs no file system calls: /mnt/b/user
    // lies under /mnt/b at once.
    if (path_util::starts_with(home, mount)) return true;
    // The same directories reached another way: a mount point relative to the working
    // directory, or a link on either side. A path that cannot be resolved keeps its text.
    auto resolved = [](const fs::path& p) {
        std::error_code ec;
        // Made absolute first, since weakly_canonical may leave a relative path relative when its
        // first component does not exist.
        const fs::path absolute = fs::absolute(p, ec);
        if (ec) return p;
        fs::path r = fs::weakly_canonical(absolute, ec);
        return ec ? p : r;
    };
    return path_util::starts_with(resolved(home), resolved(mount));
}

std::optional<fs::path> home_directory() {
    if (const char* home = std::getenv("HOME"); home && *home) return fs::path(home);
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf gives -1 when the system names no limit, so the buffer starts at 16384 bytes; on
    // ERANGE the loop below doubles it, to 32768 and so on, until the entry fits.
    std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd pw{};
    passwd* found = nullptr;
    while (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == ERANGE) buf.resize(buf.size() * 2);
    // `found` stays null when the user has no entry or the lookup fails, which ends in nullopt
    // like an empty directory field.
    if (found && found->pw_dir && *found->pw_dir) return fs::path(found->pw_dir);
    return std::nullopt;
}

std::vector<HomeTarget> resolve_targets(const fs::path& home, const std::optional<fs::path>& claude_config_dir) {
    // The configured directory replaces ~/.claude as a whole: with /c the second target is
    // /c/skills/orvek, and the first target is unaffected.
    const fs::path claude = claude_config_dir ? *claude_config_dir : home / ".claude";
    return {
        {home / ".agents" / "skills" / "orvek", "cross-tool (~/.agents/skills)"},
        {claude / "skills" / "orvek", "Claude Code (~/.claude/skills)"},
    };
}

std::expected<void, ErrorPtr> build_staged_skill(const fs::path& staging, const SkillFiles& files) {
    // mkdir fails on a name that already exists, so the files never mix with another directory's
    // content. Its parent must exist by now; install_to_dir sees to that.
    if (::mkdir(staging.c_str(), 0777) != 0)
        return std::unexpected(io_util::io_context("failed to create staging directory " + path_util::display(staging),
                                                   {errno, std::system_category()}));
    for (const auto& [relative, content] : files) {
        const fs::path file = staging / relative;
        std::error_code ec;
        // Makes the subdirectories of a nested relative path. For SKILL.md the parent is the
        // staging directory itself, which exists already and counts as success.
        fs::create_directories(file.parent_path(), ec);
        if (ec)
            return std::unexpected(
                io_util::io_context("failed to create directory " + path_util::display(file.parent_path()), ec));
        if (auto r = io_util::write_file(file, content); !r)
            return std::unexpected(io_util::io_context("failed to write " + path_util::display(file), r.error()));
    }
    return {};
}

std::expected<InstallOutcome, ErrorPtr> install_to_dir(const fs::path& dir, const SkillFiles& files) {
    // Checked before anything is written. The whole relative path must match, so a SKILL.md in a
    // subdirectory does not count.
    if (std::none_of(files.begin(), files.end(), [](const auto& f) { return f.first == "SKILL.md"; }))
        return std::unexpected(message_error("skill file set is missing SKILL.md"));
    const fs::path parent = dir.parent_path();
    // A bare name such as "orvek" has an empty parent, while "/" is its own parent; neither leaves
    // a place beside the target for staging.
    if (parent.empty() || dir == dir.root_path())
        return std::unexpected(message_error("skill directory " + path_util::display(dir) + " has no parent"));
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return std::unexpected(io_util::io_context("failed to create directory " + path_util::display(parent), ec));

    // Staging shares the target's parent so that the rename normally stays within one file system;
    // across file systems rename fails with EXDEV.
    const fs::path staging = staging_path(parent);
    if (auto r = build_staged_skill(staging, files); !r) {
        // A partly filled staging directory must not stay behind in the user's skills directory.
        remove_quietly(staging);
        return std::unexpected(r.error());
    }
    // Other programs see either no new directory or the complete one. An empty directory at the
    // target is replaced by the rename; one with content makes it fail with EEXIST or ENOTEMPTY.
    if (::rename(staging.c_str(), dir.c_str()) == 0) return InstallOutcome::Installed;
    // Saved before the cleanup, whose own system calls may change errno.
    const int e = errno;
    remove_quietly(staging);
    // Whatever stands there already is kept as it is.
    if (e == EEXIST || e == ENOTEMPTY) return InstallOutcome::AlreadyExists;
    return std::unexpected(io_util::io_context("failed to publish skill directory " + path_util::display(dir),
                                               {e, std::system_category()}));
}

std::expected<std::vector<InstallResult>, ErrorPtr> install_to_home(const fs::path& home,
                                                                    const std::optional<fs::path>& claude_config_dir,
                                                                    const SkillFiles& files) {
    const auto targets = resolve_targets(home, claude_config_dir);
    std::vector<InstallResult> results;
    std::vector<std::string> failures;
    // A failed target does not stop the loop, so one unwritable location leaves the other
    // installed.
    for (const auto& t : targets) {
        auto r = install_to_dir(t.dir, files);
        if (r)
            results.push_back({t.dir, *r});
        else
            failures.push_back(
                fmt::format("{} [{}]: {}", path_util::display(t.dir), t.label, orvek_base::chain_string(*r.error())));
    }
    if (failures.empty()) return results;
    std::string text = fmt::format("failed to install to {} of {} home skill director{}:\n", failures.size(),
                                   targets.size(), targets.size() == 1 ? "y" : "ies");
    for (std::size_t i = 0; i < failures.size(); ++i) text += (i ? "\n" : "") + failures[i];
    text += "\n";
    // One success and one failure still return an error, but the successful directory stays in
    // place; the text lists it so that the caller knows.
    if (results.empty()) {
        text += "(none succeeded)";
    } else {
        text += "succeeded: ";
        for (std::size_t i = 0; i < results.size(); ++i)
            text += fmt::format("{}{} ({})", i ? ", " : "", path_util::display(results[i].path),
                                to_string(results[i].outcome));
    }
    return std::unexpected(message_error(std::move(text)));
}

std::expected<std::vector<InstallResult>, ErrorPtr> install_agent_skill(const SkillFiles& files) {
    auto home = home_directory();
    if (!home) return std::unexpected(message_error("could not determine home directory (is HOME set?)"));
    std::optional<fs::path> claude;
    if (const char* c = std::getenv("CLAUDE_CONFIG_DIR"); c && *c) claude = fs::path(c);
    return install_to_home(*home, claude, files);
}

void auto_install_agent_skill(std::string_view mount_point) {
    if (!install_skill_enabled_from_env(orvek_base::env_text("ORVEK_INSTALL_SKILL"))) {
        ORVEK_INFO(kTarget, "skill install disabled (ORVEK_INSTALL_SKILL)");
        return;
    }
    auto home = home_directory();
    if (!home) {
        ORVEK_WARN(kTarget, "skipping skill install: could not determine home directory (HOME unset)");
        return;
    }
    // Must come before any write: with the home directory inside the mount, the files would end up
    // in the bucket.
    if (skill_target_under_mount(*home, fs::path(std::string(mount_point)))) {
        ORVEK_WARN(kTarget,
                   "skipping skill install: $HOME is under the mount (would write into the bucket); run against a "
                   "local $HOME to install",
                   {{"home", path_util::display(*home)}, {"mount", mount_point}});
        return;
    }
    // The clock is read once here, so the documents of both targets carry the same time.
    const auto files = SkillsBuilder::installed_skill_files(version_text(), orvek_base::wall_now());
    auto results = install_agent_skill(files);
    if (!results) {
        ORVEK_WARN(kTarget, "orvek skill install failed (non-fatal)",
                   {{"error", orvek_base::chain_string(*results.error())}});
        return;
    }
    for (const auto& r : *results) {
        if (r.outcome == InstallOutcome::Installed)
            ORVEK_INFO(kTarget, "installed orvek skill", {{"path", path_util::display(r.path)}});
        else
            ORVEK_DEBUG(kTarget, "orvek skill already present", {{"path", path_util::display(r.path)}});
    }
}

}  // namespace orvek::skills
