// What every answer of a pane does around run_answer, whoever asked for it:
// the window's `ask` and a run another computer started here.
#pragma once

#include "core/app.h"
#include "core/chat_records.h"
#include "util/cancel.h"

#include <string>
#include <string_view>
#include <vector>

namespace qv {

class Runtime;

// The text of the last message whose role is "user", or "".
[[nodiscard]] std::string last_user_text(const std::vector<Message>& messages);

// Puts `stop` in as the pane's answer token, so stop_pane_answer reaches it.
void register_pane_answer(App& app, const std::string& pane, const CancelToken& stop);

// Removes the pane's answer token while it is still `stop`.
void forget_pane_answer(App& app, const std::string& pane, const CancelToken& stop);

// Readies the pane for its answer: records its approval mode and last user
// text for the file tools, and warms the reviewer when the mode is "auto".
void ready_pane_answer(App& app, Runtime& runtime, std::string_view pane, std::string_view mode,
                       const std::vector<Message>& messages);

}  // namespace qv
