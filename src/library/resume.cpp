/*
 * Cuts a pane loose from earlier chats, stopping its answer before its link and engine sessions
 * are dropped; without engine state nothing happens.
 */
#include "library/resume.h"

#include "answer/engine_dispatch.h"
#include "core/app.h"
#include "library/resume_links.h"

namespace qv {

void drop_resume_link(App& app, std::string_view pane) {
    if (!app.engine_state) return;
    EngineState& engines = *app.engine_state;
    stop_chat(engines, pane);
    forget_pane_link(pane);
    for (std::string_view engine : {"claude", "codex", "gemini"}) drop_chat_session(engines, pane, engine);
}

}  // namespace qv
