// Links from a pane to the other app's chat that it continues, and the
// forgetting of a pane's agents.
#pragma once

#include <string_view>

namespace qv {

struct App;

// Stops the pane's answer, forgets its link to another app's chat and its
// agents on every engine, so that its next turn starts afresh; safe for a
// pane that has none of these.
void drop_resume_link(App& app, std::string_view pane);

}  // namespace qv
