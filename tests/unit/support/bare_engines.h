// An engine state around a store, as start-up makes it, without the rest of
// the program, and the stand-in Claude Code in a temporary home folder.
#pragma once

#include "agents/engine_state.h"
#include "support/fake_claude_home.h"
#include "util/runtime.h"

#include <filesystem>
#include <memory>

namespace qv::testing {

struct BareEngines {
    // Pictures the tools save land in the test's own folder, not the working one.
    explicit BareEngines(bool with_claude = true) : claude_home(with_claude) {
        engines->files->pictures_dir = data.path() / "pictures";
        std::filesystem::create_directories(engines->files->pictures_dir);
    }

    FakeClaudeHome claude_home;
    TempDir data;
    Runtime runtime;
    StoreRef store = open_store(data.path());
    std::shared_ptr<EngineState> engines = std::make_shared<EngineState>(store, std::make_shared<FilesState>(runtime));
};

}  // namespace qv::testing
