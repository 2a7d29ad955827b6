/*
 * Wraps picture_future and review_action as plain callables and puts them in the FilesState slots,
 * through which tool code can start either one.
 */
#include "models/tool_callbacks.h"

#include "models/picture_maker.h"
#include "models/side_calls.h"

namespace qv {

PictureMaker box_picture_maker(std::weak_ptr<EngineState> engine) {
    return [engine](std::string pane, std::string prompt, std::vector<std::string> pictures, NewsSink tell) {
        return picture_future(engine, std::move(pane), std::move(prompt), std::move(pictures), std::move(tell));
    };
}

Reviewer box_reviewer(std::weak_ptr<EngineState> engine) {
    return [engine](std::string prompt) { return review_action(engine, std::move(prompt)); };
}

// The shared pointer becomes a weak one in both calls below, so filled slots do not keep the
// engines alive.
void hand_side_calls_to_tools(FilesState& files, const std::shared_ptr<EngineState>& engine) {
    // Start-up alone sets these slots, once, so each set is the first.
    (void)files.picture_maker.set(box_picture_maker(engine));
    (void)files.reviewer.set(box_reviewer(engine));
}

}  // namespace qv
