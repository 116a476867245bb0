#pragma once
// The agent skill documents and the agent preamble: rendered with the program's version and the
// time of rendering, the preamble with or without the annotations habit; and the `.orvek`
// directory every mount shows.
//
// Values and pure functions.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orvek_base/clock.hpp"
#include "orvek_fs/synthetic.hpp"

namespace orvek::skills {

// (relative path, content) pairs in install order.
using SkillFiles = std::vector<std::pair<std::string, std::string>>;

struct SkillsBuilder {
    std::string orvek_version;
    bool annotations_enabled = false;

    // Every "{orvek_version}" and "{generated}" of `template_text` filled; replacements are not
    // scanned again.
    static std::string render(std::string_view version, std::string_view template_text, orvek_base::WallTime now);
    // The seven documents rendered with one reading of the clock.
    static SkillFiles installed_skill_files(std::string_view version, orvek_base::WallTime now);
    // The preamble, ending with the annotations habit when asked for.
    static std::string render_preamble(bool annotations_enabled);
    // A namespace holding the read-only `.orvek` directory under the mount root.
    orvek_fs::synthetic::SyntheticNamespace build() const;
};

}  // namespace orvek::skills
