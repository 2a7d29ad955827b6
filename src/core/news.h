// `NewsSink`: where drivers and tools report one news value of a turn (text,
// step, tool, change, plan, status and more). It may be called from any
// thread and must not block, and nobody holds a lock while calling it.
#pragma once

#include "util/json.h"

#include <functional>

namespace qv {

using NewsSink = std::function<void(json::value news)>;

}  // namespace qv
