// Start-up of the persona's bar over the program's shell, voice mode and
// talk-back, and its end with the program.
#pragma once

#include "core/app_context.h"
#include "core/store.h"
#include "screen/bar/bar_state.h"

#include <memory>

namespace qv {

struct Mode;
struct TalkBarHooks;
struct Voice;

// Made once, registered as the program's bar; voice mode's events and every
// answer's busy mark reach it from here on. The program's Escape watch
// starts with it.
[[nodiscard]] std::shared_ptr<PersonaBar> start_persona_bar(AppContext& app, StoreRef store,
                                                            std::shared_ptr<TalkState> talk,
                                                            const std::shared_ptr<Mode>& mode,
                                                            const std::shared_ptr<Voice>& voice);

// Talk-back's way to the program's bar.
[[nodiscard]] TalkBarHooks program_bar_hooks();

// Main thread: the Escape watch, the bar's waits and talk-back's threads
// end, and both windows go.
void end_persona_bar(AppContext& app);

}  // namespace qv
