#pragma once
// Installation of the agent skill documents under the user's home directory, into the
// cross-tool location ~/.agents/skills/orvek and the Claude Code location skills/orvek under
// CLAUDE_CONFIG_DIR or ~/.claude. Each location is filled all at once (a staging directory
// beside it, moved into place with one rename); an installation already there is never
// replaced; nothing here can fail a mount.
//
// Blocking file system calls, on the thread that assembles the mount.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvek_base/error.hpp"
#include "mount/skills/skills.hpp"

namespace orvek::skills {

enum class InstallOutcome : std::uint8_t { Installed, AlreadyExists };
// "Installed" or "AlreadyExists".
std::string_view to_string(InstallOutcome o) noexcept;

struct InstallResult {
    std::filesystem::path path;
    InstallOutcome outcome;
};

struct HomeTarget {
    std::filesystem::path dir;
    std::string label;
};

// ORVEK_INSTALL_SKILL: on unless "0", "off" or "false" in any ASCII case.
bool install_skill_enabled_from_env(const std::optional<std::string>& value);
// `home` is `mount` or lies below it, whole components compared, as written or with both
// resolved (relative parts against the working directory, links followed).
bool skill_target_under_mount(const std::filesystem::path& home, const std::filesystem::path& mount);
// HOME when set and not empty, else the real user's home directory from the user database.
std::optional<std::filesystem::path> home_directory();

std::vector<HomeTarget> resolve_targets(const std::filesystem::path& home,
                                        const std::optional<std::filesystem::path>& claude_config_dir);
std::expected<void, orvek_base::ErrorPtr> build_staged_skill(const std::filesystem::path& staging, const SkillFiles& files);
std::expected<InstallOutcome, orvek_base::ErrorPtr> install_to_dir(const std::filesystem::path& dir, const SkillFiles& files);
// Every target tried; any failure gives one error naming the failed and the successful targets.
std::expected<std::vector<InstallResult>, orvek_base::ErrorPtr> install_to_home(
    const std::filesystem::path& home, const std::optional<std::filesystem::path>& claude_config_dir,
    const SkillFiles& files);
// The home directory and CLAUDE_CONFIG_DIR from the environment, then install_to_home.
std::expected<std::vector<InstallResult>, orvek_base::ErrorPtr> install_agent_skill(const SkillFiles& files);

// After a mount is up: renders the documents and installs them, logging what happened; never
// fails. `mount_point` is the mount point's text.
void auto_install_agent_skill(std::string_view mount_point);

}  // namespace orvek::skills
