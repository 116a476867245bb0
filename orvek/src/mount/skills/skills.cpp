/*
 * Fills the placeholders of the skill document and preamble templates and builds the namespace
 * entry for `.orvek`. installed_skill_files passes each template through render, which substitutes
 * version and time; render_preamble handles the annotations placeholder on its own. No state is
 * shared between the calls.
 */
#include "mount/skills/skills.hpp"

#include <chrono>

#include <fmt/format.h>

#include "mount/skills/documents.hpp"

namespace orvek::skills {

namespace {

constexpr std::string_view kVersionPlaceholder = "{orvek_version}";
constexpr std::string_view kGeneratedPlaceholder = "{generated}";
constexpr std::string_view kHabitPlaceholder = "{annotations_habit}";

std::string generated_text(orvek_base::WallTime now) {
    const auto since_epoch = now.time_since_epoch();
    // A clock set before 1970 gives "unknown" instead of a negative count; otherwise fractions are
    // dropped, so 1.9 seconds reads "+1s".
    if (since_epoch < std::chrono::system_clock::duration::zero()) return "unknown";
    return fmt::format("unix epoch +{}s", std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count());
}

}  // namespace

std::string SkillsBuilder::render(std::string_view version, std::string_view text, orvek_base::WallTime now) {
    const std::string generated = generated_text(now);
    std::string out;
    // Some spare room for replacements longer than their placeholders; the string still grows if
    // that is not enough.
    out.reserve(text.size() + 64);
    for (std::size_t i = 0; i < text.size();) {
        const auto rest = text.substr(i);
        if (rest.starts_with(kVersionPlaceholder)) {
            out += version;
            i += kVersionPlaceholder.size();
        } else if (rest.starts_with(kGeneratedPlaceholder)) {
            out += generated;
            i += kGeneratedPlaceholder.size();
        } else {
            // Text that starts no known placeholder is copied byte by byte, so other braces,
            // "{annotations_habit}" included, come through unchanged.
            out += text[i++];
        }
    }
    return out;
}

SkillFiles SkillsBuilder::installed_skill_files(std::string_view version, orvek_base::WallTime now) {
    SkillFiles files;
    for (const auto& [path, text] : skill_templates()) files.emplace_back(std::string(path), render(version, text, now));
    return files;
}

std::string SkillsBuilder::render_preamble(bool annotations_enabled) {
    const std::string_view habit = annotations_enabled ? annotations_habit() : std::string_view();
    std::string out;
    std::string_view text = preamble_template();
    while (true) {
        auto at = text.find(kHabitPlaceholder);
        // Appended before the npos test, because on the last round substr(0, npos) is the whole
        // remaining tail.
        out += text.substr(0, at);
        if (at == std::string_view::npos) break;
        // With annotations off the habit is empty, and the placeholder simply disappears.
        out += habit;
        text.remove_prefix(at + kHabitPlaceholder.size());
    }
    return out;
}

orvek_fs::synthetic::SyntheticNamespace SkillsBuilder::build() const {
    orvek_fs::synthetic::SyntheticNamespace ns;
    orvek_fs::synthetic::SyntheticInode dir;
    dir.name = ".orvek";
    dir.mtime = orvek_base::wall_now();
    // The number comes from the same namespace that receives the directory.
    dir.ino = ns.next_ino();
    dir.parent = 1;
    dir.mode = 0555;
    dir.kind = orvek_fs::metablock::InodeKind::Directory;
    ns.insert_root(std::move(dir));
    return ns;
}

}  // namespace orvek::skills
