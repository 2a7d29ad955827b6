// The picture maker and the action reviewer as the tool server's callbacks.
// The tools stand below the models and reach these two only through the
// FilesState slots that start-up fills with them.
#pragma once

#include "tools/files_state.h"

#include <memory>

namespace qv {

struct EngineState;

// The picture maker and the reviewer over a weak link to the engines; once
// the engines are gone they answer "Quorvane is closing".
[[nodiscard]] PictureMaker box_picture_maker(std::weak_ptr<EngineState> engine);
[[nodiscard]] Reviewer box_reviewer(std::weak_ptr<EngineState> engine);

// Sets the FilesState's picture maker and reviewer slots over the engines;
// the first set stays.
void hand_side_calls_to_tools(FilesState& files, const std::shared_ptr<EngineState>& engine);

}  // namespace qv
