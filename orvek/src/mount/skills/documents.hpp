#pragma once
// The templates of the agent skill documents and of the agent preamble.

#include <string_view>
#include <utility>
#include <vector>

namespace orvek::skills {

// (relative path, template) of the seven documents, SKILL.md first.
const std::vector<std::pair<std::string_view, std::string_view>>& skill_templates();
// The preamble, ending in "{annotations_habit}" and a newline.
std::string_view preamble_template();
// The annotations bullet: a newline first, none at the end.
std::string_view annotations_habit();

}  // namespace orvek::skills
