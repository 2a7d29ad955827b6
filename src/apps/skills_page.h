// The record of the Skills page: every skill and MCP server of the last
// scan with where it came from and whether it is on, and the fixed note on
// the other companies' browser tools.
#pragma once

#include "apps/skills_registry.h"
#include "util/json.h"

namespace qv {

// {skills, servers, chrome}. Reads the settings; never fails.
[[nodiscard]] json::object skills_page_body(SkillsState& state);

}  // namespace qv
