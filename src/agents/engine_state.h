// `EngineState`: the engines' shared state. Made once at start-up around the
// tool server's state; the tool callbacks hold only weak links to it, so
// that they never keep it alive while the program ends.
#pragma once

#include "core/store.h"
#include "tools/files_state.h"

#include <memory>

namespace qv {

// FIXME: the agent drivers add their tables here (live agent processes per
// pane, the JSON-RPC sessions, the warm side-call processes and the tokens
// of running engine turns).
struct EngineState {
    EngineState(StoreRef store_, std::shared_ptr<FilesState> files_) : store(std::move(store_)), files(std::move(files_)) {}

    const StoreRef store;
    const std::shared_ptr<FilesState> files;
};

}  // namespace qv
