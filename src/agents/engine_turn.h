// `EngineTurn`: one turn of a chat pane as the engine dispatch hands it to
// the engine that the pane's pick names.
#pragma once

#include "core/chat_records.h"
#include "core/news.h"
#include "core/usage_book.h"
#include "util/cancel.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qv {

struct EngineState;

struct EngineTurn {
    std::optional<ClaudeKey> key;  // the key and its dollars left; none on the plan
    std::shared_ptr<EngineState> engines;
    std::string pane;
    Pick pick;
    std::vector<Message> messages;  // the new user message last
    NewsSink sink;
    std::optional<std::string> folder;
    // The answer's own stop: the turn's token is its child, so a stop that
    // came before the turn began ends the turn before any engine starts.
    CancelToken stop;
    // Set by run_engine_turn: the order that `sink` and the pane's tools
    // feed, which the driver tells of the calls it announces.
    std::shared_ptr<NewsOrder> order;
};

}  // namespace qv
