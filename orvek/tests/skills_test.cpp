// The agent skill documents, the preamble, the `.orvek` namespace and the installation under a
// temporary home directory.

#include <gtest/gtest.h>

#include "common/env_util.hpp"
#include "common/io_util.hpp"
#include "orvek_base/log.hpp"
#include "mount/skills/documents.hpp"
#include "mount/skills/install.hpp"
#include "mount/skills/skills.hpp"
#include "support.hpp"
#include "common/version.hpp"

namespace orvek::skills {
namespace {

namespace fs = std::filesystem;
using orvek::testing::ScopedEnv;
using orvek::testing::TempDir;

// Checks the skill documents at three stages: as rendered text, as entries of a virtual directory,
// and as files installed under a home directory. Rendering takes its time as an argument, so this
// fixed value makes the output exact. The installation tests point HOME at a temporary directory,
// capture the log and compare the installed files with the same rendered set. The automatic entry
// point returns nothing to check, so its results are read from log events and from the disk; the
// lower-level installers are checked through the results and errors they return.
const orvek_base::WallTime kNow = orvek_base::WallTime(std::chrono::seconds(1'700'000'000));

// A missing file gives a marker text, so a comparison fails with a readable difference instead of
// an exception.
std::string read(const fs::path& p) { return io_util::read_file(p).value_or("<unreadable>"); }

// The Markdown headings of a document, in order.
std::vector<std::string> headings(std::string_view text) {
    std::vector<std::string> out;
    // Inside a code fence a line starting with # is usually a shell comment, so such lines are not
    // counted as headings.
    bool fenced = false;
    while (!text.empty()) {
        auto nl = text.find('\n');
        auto line = text.substr(0, nl);
        if (line.starts_with("```")) fenced = !fenced;
        if (!fenced && line.starts_with("#")) out.emplace_back(line);
        // The last line may lack a newline. Without this exit, npos + 1 would wrap to 0, nothing
        // would be removed and the loop would never end.
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return out;
}

TEST(SkillDocuments, Rendering) {
    // Known placeholders are filled in, while an unknown one such as {other} stays as written.
    EXPECT_EQ(SkillsBuilder::render("1.2", "v{orvek_version} at {generated}; {other}", kNow),
              "v1.2 at unix epoch +1700000000s; {other}");
    // Replacement text is never scanned again.
    EXPECT_EQ(SkillsBuilder::render("{generated}", "{orvek_version}", kNow), "{generated}");
    // A time before the epoch has no count to print, so the text falls back to "unknown".
    EXPECT_EQ(SkillsBuilder::render("1", "{generated}", orvek_base::WallTime(std::chrono::seconds(-5))), "unknown");
}

TEST(SkillDocuments, TheSetAsInstalled) {
    const auto files = SkillsBuilder::installed_skill_files("9.9.9", kNow);
    std::vector<std::string> paths;
    for (const auto& f : files) paths.push_back(f.first);
    // The order is fixed as well as the names: code below takes files[0] as SKILL.md, files[3] as
    // the memory document, and matches headings by index.
    EXPECT_EQ(paths, (std::vector<std::string>{"SKILL.md", "references/navigation.md", "references/workspace.md",
                                               "references/memory.md", "references/metadata.md",
                                               "references/annotations.md", "references/search.md"}));
    for (const auto& [path, content] : files) {
        SCOPED_TRACE(path);
        EXPECT_TRUE(content.ends_with("\n"));
        EXPECT_EQ(content.find("{orvek_version}"), std::string::npos);
        EXPECT_EQ(content.find("{generated}"), std::string::npos);
        // Nothing tells an agent to download and run code.
        EXPECT_EQ(content.find("npx"), std::string::npos);
    }
    const std::string& skill = files[0].second;
    EXPECT_TRUE(skill.starts_with("---\nname: orvek\ndescription: "));
    // 13 is the length of "description: ", so the text starts right after the key and is then cut
    // at the end of its line.
    auto description = skill.substr(skill.find("description: ") + 13);
    description = description.substr(0, description.find('\n'));
    // The line after the description must close the front matter, which proves that the
    // description fits on one line.
    EXPECT_EQ(skill.substr(skill.find('\n', skill.find("description: ")) + 1, 4), "---\n");
    EXPECT_NE(description.find("`findmnt -S orvek`"), std::string::npos);
    EXPECT_NE(description.find("`orvek search`"), std::string::npos);
    EXPECT_TRUE(skill.ends_with("\norvek version: 9.9.9\ngenerated: unix epoch +1700000000s\n"));
    EXPECT_NE(skill.find("findmnt -n -o TARGET -S orvek"), std::string::npos);
    // The command must survive rendering with its backslashes intact. From a line like "orvek on
    // /mnt/ws type fuse (rw)" it prints /mnt/ws.
    EXPECT_NE(skill.find("mount | sed -n 's/^orvek on \\(.*\\) type [^ ]* (.*)$/\\1/p'"), std::string::npos);

    // One entry for each document, in the order of the set. A document added to the set needs its
    // entry here, because the loop below indexes this list by the position of the file.
    const std::vector<std::vector<std::string>> expected_headings = {
        {"# orvek workspace", "## Find your mount", "## Working rules", "## Which reference to read"},
        {"# Navigation", "## Locate your mount", "## How to find things", "## Object metadata & tags",
         "## What you should NOT do"},
        {"# Workspace semantics", "## What happens on open-for-write", "## Rename", "## Unlink, mkdir, rmdir",
         "## Permissions, timestamps, and mmap", "## What does NOT work"},
        {"# Memory: where to keep agent context", "## Per-vendor conventions", "## What to write here",
         "## What NOT to write here"},
        {"# Object metadata & tags (xattrs)", "## Where to look", "## How to read them", "## Why this is cheap",
         "## Writing: effectively READ-ONLY"},
        {"# Object annotations — durable notes that live with the bytes",
         "## The habit: read before you edit, write after you reason", "## Reading and writing",
         "## You must know the object first — the namespace is not browsable", "## Rules", "## Good notes to leave"},
        {"# Searching memory with `orvek search`"},
    };
    for (std::size_t i = 0; i < files.size(); ++i) EXPECT_EQ(headings(files[i].second), expected_headings[i]) << files[i].first;
}

TEST(SkillDocuments, Preamble) {
    const std::string without = SkillsBuilder::render_preamble(false);
    const std::string with = SkillsBuilder::render_preamble(true);
    std::string expected_without(preamble_template());
    // 19 is the length of "{annotations_habit}" with its braces. Without the habit, only the
    // placeholder goes and the rest of the template stays byte for byte.
    expected_without.erase(expected_without.find("{annotations_habit}"), 19);
    EXPECT_EQ(without, expected_without);
    EXPECT_TRUE(without.starts_with("# orvek workspace — read this first\n"));
    EXPECT_TRUE(with.ends_with(std::string(annotations_habit()) + "\n"));
    // The habit brings its own leading newline and no trailing one, as its placeholder sits
    // between the last rule and the template's final newline. Changing either end would leave a
    // blank line or join two rules.
    EXPECT_TRUE(annotations_habit().starts_with("\n- **Leave and inherit context via annotations.**"));
    EXPECT_FALSE(annotations_habit().ends_with("\n"));
    // Together with the checks above, the equal sizes show that the habit is the sole difference
    // between the two forms.
    EXPECT_EQ(with.size(), without.size() + annotations_habit().size());
    EXPECT_EQ(with.find("npx"), std::string::npos);
    EXPECT_NE(with.find("`ORVEK_INSTALL_SKILL=0`"), std::string::npos);
    EXPECT_EQ(headings(with), (std::vector<std::string>{"# orvek workspace — read this first", "## The orvek skill",
                                                        "## Core rules"}));
}

TEST(SkillDocuments, DotOrvekNamespace) {
    auto ns = SkillsBuilder{"1", true}.build();
    auto roots = ns.root_entries();
    ASSERT_EQ(roots.size(), 1u);
    EXPECT_EQ(roots[0]->name, ".orvek");
    EXPECT_EQ(roots[0]->ino, 0xFFFFFFFF00000000ull);
    // Inode 1 is the root of a FUSE filesystem, so the directory appears at the top of the mount.
    EXPECT_EQ(roots[0]->parent, 1u);
    // Read and search permission without write, for every class of user.
    EXPECT_EQ(roots[0]->mode, 0555);
    EXPECT_EQ(roots[0]->kind, orvek_fs::metablock::InodeKind::Directory);
    EXPECT_TRUE(roots[0]->content.empty());
}

// Isolates installation from the real home directory and records what it logs.
class SkillInstall : public ::testing::Test {
protected:
    fs::path agents() const { return home_.path() / ".agents/skills/orvek"; }
    // The Claude target lies here only while CLAUDE_CONFIG_DIR does not redirect it.
    fs::path claude() const { return home_.path() / ".claude/skills/orvek"; }
    // Files left beside the targets that are no part of an installation.
    std::vector<fs::path> leftovers() const {
        std::vector<fs::path> out;
        // A parent directory may not exist yet, and iterating over a missing one would throw.
        for (const auto& p : {agents().parent_path(), claude().parent_path()})
            if (fs::exists(p))
                for (const auto& e : fs::directory_iterator(p))
                    if (e.path().filename().string().starts_with(".orvek-install-tmp-")) out.push_back(e.path());
        return out;
    }

    TempDir home_;
    // Members are initialised in the order of declaration, so the temporary directory must come
    // before the variable that points to it.
    ScopedEnv home_env_{"HOME", home_.path().string()};
    // A value inherited from the shell that runs the tests would send the Claude target elsewhere,
    // and an inherited switch could disable installation.
    ScopedEnv claude_env_{"CLAUDE_CONFIG_DIR", std::nullopt};
    ScopedEnv switch_env_{"ORVEK_INSTALL_SKILL", std::nullopt};
    std::shared_ptr<orvek_base::log::CaptureSubscriber> capture_ = std::make_shared<orvek_base::log::CaptureSubscriber>();
    // Declared after the capture object it uses, and so destroyed before it.
    orvek_base::log::ScopedSubscriber scoped_{capture_};
};

TEST_F(SkillInstall, FirstAndSecondMount) {
    auto_install_agent_skill("/mnt/workspace");
    auto installed = capture_->find("installed orvek skill", "orvek::run");
    ASSERT_EQ(installed.size(), 2u);
    // The log records paths with quotes around them, hence the added quote characters.
    EXPECT_EQ(*installed[0].field("path"), "\"" + agents().string() + "\"");
    EXPECT_EQ(*installed[1].field("path"), "\"" + claude().string() + "\"");

    // Rendered with the fixed time, so it differs from the installed set in the generated line
    // alone.
    const auto expected = SkillsBuilder::installed_skill_files(version_text(), kNow);
    for (const auto& target : {agents(), claude()}) {
        for (const auto& [path, content] : expected) {
            SCOPED_TRACE(target / path);
            const std::string got = read(target / path);
            if (path == "SKILL.md") {
                // Rendered at installation time: all but the generated line is as the set gives it.
                const auto cut = content.rfind("generated: ");
                // The position found in the expected text also fits the installed one, because
                // everything before the generated line is the same in both.
                EXPECT_EQ(got.substr(0, cut), content.substr(0, cut));
                EXPECT_TRUE(got.substr(cut).starts_with("generated: unix epoch +"));
            } else {
                EXPECT_EQ(got, content);
            }
        }
    }
    const std::string first_skill = read(agents() / "SKILL.md");

    capture_->clear();
    auto_install_agent_skill("/mnt/workspace");
    EXPECT_EQ(capture_->find("orvek skill already present", "orvek::run").size(), 2u);
    EXPECT_TRUE(capture_->find("installed orvek skill").empty());
    // The generated line is part of this comparison, so a rewrite in a later second would be
    // noticed.
    EXPECT_EQ(read(agents() / "SKILL.md"), first_skill);
    EXPECT_TRUE(leftovers().empty());
}

TEST_F(SkillInstall, SwitchOffAndHomeUnderTheMount) {
    // The words that switch installation off are matched without regard to case.
    for (const char* off : {"0", "off", "false", "OFF", "False"}) {
        ScopedEnv s("ORVEK_INSTALL_SKILL", off);
        capture_->clear();
        auto_install_agent_skill("/mnt/workspace");
        EXPECT_EQ(capture_->find("skill install disabled (ORVEK_INSTALL_SKILL)").size(), 1u) << off;
        EXPECT_FALSE(fs::exists(home_.path() / ".agents")) << off;
    }
    // Whatever is not a recognised off word leaves installation on, including "no", an empty value
    // and a word with a leading space, which is not trimmed.
    for (const char* on : {"1", "no", "", " off"}) EXPECT_TRUE(install_skill_enabled_from_env(std::string(on))) << on;
    EXPECT_TRUE(install_skill_enabled_from_env(std::nullopt));

    capture_->clear();
    // The parent of the temporary home plays the mount point, so both targets would land inside
    // the mount.
    auto_install_agent_skill(home_.path().parent_path().string());
    auto skipped = capture_->find("skipping skill install: $HOME is under the mount");
    ASSERT_EQ(skipped.size(), 1u);
    EXPECT_EQ(*skipped[0].field("mount"), "\"" + home_.path().parent_path().string() + "\"");
    EXPECT_FALSE(fs::exists(home_.path() / ".agents"));

    // A home that only shares a textual prefix with the mount point is installed into.
    EXPECT_FALSE(skill_target_under_mount("/mnt/data2", "/mnt/data"));
    // A trailing slash on the mount point makes no difference, and in the next check the mount
    // point itself counts as under the mount.
    EXPECT_TRUE(skill_target_under_mount("/mnt/data/home", "/mnt/data/"));
    EXPECT_TRUE(skill_target_under_mount("/mnt/data", "/mnt/data"));
    {
        // The same directories through a link or relative to the working directory.
        orvek::testing::TempDir dir;
        const auto mnt = dir.path() / "mnt";
        const auto link = dir.path() / "link";
        fs::create_directories(mnt / "ws");
        fs::create_directory_symlink(mnt, link);
        // A relative mount point only has meaning against the working directory, so the function
        // must resolve it before comparing.
        const auto relative_mnt = fs::relative(mnt, fs::current_path());
        ASSERT_TRUE(relative_mnt.is_relative());
        EXPECT_TRUE(skill_target_under_mount(mnt / "ws", relative_mnt));
        EXPECT_TRUE(skill_target_under_mount(mnt / "ws", link));
        EXPECT_TRUE(skill_target_under_mount(link / "ws", mnt));
        // Neither trailing directory exists yet. The link before them must still be followed,
        // which places the path at mnt/not-yet/home.
        EXPECT_TRUE(skill_target_under_mount(link / "not-yet" / "home", mnt));
        EXPECT_FALSE(skill_target_under_mount(dir.path() / "mnt2", link));
        // The directory that holds the mount is not itself under it.
        EXPECT_FALSE(skill_target_under_mount(dir.path(), link));
    }
    capture_->clear();
    // Here the mount point is the longer text: the home path followed by "-not". The home is still
    // outside it, so both targets are installed.
    auto_install_agent_skill(home_.path().string() + "-not");
    EXPECT_EQ(capture_->find("installed orvek skill").size(), 2u);
}

TEST_F(SkillInstall, TargetsThatCannotBeUsed) {
    const auto files = SkillsBuilder::installed_skill_files("1", kNow);
    // An empty directory is replaced by the set.
    fs::create_directories(agents());
    // A regular file at the Claude Code target fails that target only.
    fs::create_directories(claude().parent_path());
    home_.write(".claude/skills/orvek", "not a directory");
    // One failing target turns the whole result into an error, but the other is still installed,
    // and the message names both outcomes.
    auto r = install_to_home(home_.path(), std::nullopt, files);
    ASSERT_FALSE(r);
    // Error 20 is ENOTDIR, which Linux gives when a directory is renamed onto a regular file.
    EXPECT_EQ(orvek_base::chain_string(*r.error()),
              "failed to install to 1 of 2 home skill directories:\n" + claude().string() +
                  " [Claude Code (~/.claude/skills)]: failed to publish skill directory " + claude().string() +
                  ": Not a directory (os error 20)\nsucceeded: " + agents().string() + " (Installed)");
    EXPECT_EQ(read(agents() / "references/memory.md"), files[3].second);
    EXPECT_TRUE(leftovers().empty());

    capture_->clear();
    auto_install_agent_skill("/mnt/workspace");
    auto failed = capture_->find("orvek skill install failed (non-fatal)", "orvek::run");
    ASSERT_EQ(failed.size(), 1u);
    // The first target was filled by the direct call above, so this second attempt reports it as
    // already present while the other fails again.
    EXPECT_NE(failed[0].field("error")->find("(AlreadyExists)"), std::string::npos);

    // This target already holds an installed set, yet the error concerns the file set, so the set
    // is checked before the existing installation is accepted.
    EXPECT_EQ(orvek_base::chain_string(*install_to_dir(agents(), {{"README.md", "x"}}).error()),
              "skill file set is missing SKILL.md");
    EXPECT_EQ(orvek_base::chain_string(*install_to_dir("/", files).error()), "skill directory / has no parent");
}

TEST_F(SkillInstall, ClaudeConfigDirAndHomeFromTheUserDatabase) {
    TempDir claude_dir;
    ScopedEnv c("CLAUDE_CONFIG_DIR", claude_dir.path().string());
    auto r = install_agent_skill(SkillsBuilder::installed_skill_files("1", kNow));
    ASSERT_TRUE(r) << orvek_base::chain_string(*r.error());
    ASSERT_EQ(r->size(), 2u);
    // The configured directory takes the place of .claude itself, so skills/orvek follows it
    // directly.
    EXPECT_EQ((*r)[1].path, claude_dir.path() / "skills/orvek");
    EXPECT_TRUE(fs::exists(claude_dir.path() / "skills/orvek/references/search.md"));
    // The label keeps its usual wording even when the directory is overridden.
    EXPECT_EQ(resolve_targets("/home/a", claude_dir.path())[1].label, "Claude Code (~/.claude/skills)");

    // An empty HOME is treated like an unset one: both must still give a usable directory, and not
    // the temporary one set by the fixture.
    for (std::optional<std::string> home : {std::optional<std::string>(""), std::optional<std::string>()}) {
        ScopedEnv h("HOME", home);
        auto found = home_directory();
        ASSERT_TRUE(found);
        EXPECT_FALSE(found->empty());
        EXPECT_NE(*found, home_.path());
    }
}

}  // namespace
}  // namespace orvek::skills
