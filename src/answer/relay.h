// Where the news of every answer leaves the backend: the `reply` event to
// every window, and the approval cards still waiting for the user kept in
// memory, so that a device that connects later can show and answer them.
#pragma once

#include "core/app_context.h"
#include "core/news.h"
#include "util/json.h"

#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace qv {

struct KeptCard {
    std::string pane;
    json::object card;
};

// The remote side's shared record; the device sockets join it with remote access.
struct RemoteState {
    std::mutex waiting_cards_lock;
    std::map<std::string, KeptCard, std::less<>> waiting_cards;
};

// Keeps or drops the envelope's waiting card, then emits it as "reply".
// Never waits for a window.
void relay_news(AppContext& app, json::value envelope);

// A sink that relays each envelope {pane, news} or {pane, end}.
[[nodiscard]] NewsSink relay_sink(AppContext& app);

// A copy of the kept card of that change, or null.
[[nodiscard]] json::value waiting_card_record(RemoteState& remote, std::string_view id);

}  // namespace qv
