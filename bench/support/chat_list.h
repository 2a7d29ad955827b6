// A generated chat list for the benchmarks: `chats` chats of one pane with
// `messages` messages of about 200 bytes each.
#pragma once

#include "util/json.h"

#include <string>

namespace qv::bench {

// Builds the whole list in memory from the two counts alone, with no random part, so equal
// arguments give equal content and runs can be compared.
inline json::value make_chat_list(int chats, int messages) {
    json::array list;
    const std::string body(170, 'x');
    for (int c = 0; c < chats; ++c) {
        json::array pane_messages;
        for (int m = 0; m < messages; ++m) {
            // The number after the filler runs on over all chats, which keeps the texts distinct:
            // with 10 messages a chat, message 3 of chat 2 ends in 23. Odd messages get a
            // fractional token figure, such as 1.5 for message 1.
            pane_messages.push_back(json::object{{"id", "m" + std::to_string(m)},
                                                 {"role", m % 2 ? "assistant" : "user"},
                                                 {"text", body + std::to_string(c * messages + m)},
                                                 {"tokens", m * 1.5}});
        }
        list.push_back(json::object{
            {"id", "chat-" + std::to_string(c)},
            {"title", "Chat number " + std::to_string(c)},
            {"folder", "/home/user/projects/p" + std::to_string(c % 50)},
            {"panes", json::array{json::object{{"id", "pane-" + std::to_string(c)},
                                               {"pick", json::object{{"kind", "claude"}, {"model", "sonnet"}}},
                                               {"messages", std::move(pane_messages)}}}}});
    }
    return list;
}

}  // namespace qv::bench
