// A chat in the journal: one item "c/" + chat id holding the chat record
// (the chat without its messages, its folder as `fref`) and one item
// "m/" + chat id + "/" + message id per message of its first pane, holding
// the message form (pictures by name, so that they mean the same file on
// every computer). chat_from_items builds the page's chat back from them.
#pragma once

#include "core/store.h"
#include "sync/devices.h"
#include "sync/journal.h"

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace qv {

class Sync;

// What a chat's folder and pictures are read against on this device.
struct ChatContext {
    std::map<std::string, Place> places;
    std::string device_id;
    std::string device_name;
    std::filesystem::path pictures;
};

// Takes the cfg lock briefly.
[[nodiscard]] ChatContext chat_context(Sync& sync);

// Where the chat's folder is: {fid, rel} inside a synced folder,
// {name, dev, dn, path} elsewhere, the chat's `folderAway` when it has no
// `folder`, else null.
[[nodiscard]] json::value folder_ref(const json::object& chat, const ChatContext& context);

// The chat without `folder`, `folderAway`, `loading`, `more` and `want`,
// with `fref`, and without the `messages` of its panes (`panes` null when
// it has none). Members are removed as a stored record removes them: the
// last member takes the removed one's place.
[[nodiscard]] json::value chat_record(const json::object& chat, json::value fref);

// The message with `id` set and its pictures written as references.
[[nodiscard]] json::value message_form(const json::value& message, std::string_view id,
                                       const std::filesystem::path& pictures);

// Whether message_form(message, id, pictures) would be written as the same
// text as `stored`, found without building it.
[[nodiscard]] bool message_form_matches(const json::value& stored, const json::value& message, std::string_view id,
                                        const std::filesystem::path& pictures);

// Whether the two values are written as the same JSON text: members in the
// same order, 5 and 5u alike, 1 and 1.0 not, a non-finite float as null.
[[nodiscard]] bool same_json_text(const json::value& a, const json::value& b);

enum class PictureDirection {
    Outward,  // a file directly in the pictures folder becomes "quorvane-pic:" + name
    Inward,   // "quorvane-pic:" + a plain name becomes that file's path here
};

// Rewrites every member named `path` whose value is a text, at any depth.
void rewrite_picture_paths(const std::filesystem::path& pictures, json::value& value, PictureDirection direction);
void rewrite_picture_paths(Sync& sync, json::value& value, PictureDirection direction);

// The chat in the page's shape from its items, or none when its "c/" item
// is missing, removed or holds no value. The caller holds the index lock.
[[nodiscard]] std::optional<json::value> chat_from_items(Sync& sync, const Index& journal, std::string_view chat_id);
[[nodiscard]] std::optional<json::value> chat_from_items(const Index& journal, std::string_view chat_id,
                                                         const ChatContext& context);

struct SplitChats {
    json::array chats;
    bool changed = false;
};

// Chats saved in the older shape with several panes become one chat per
// pane, titled after the pane's model ("Plan (GPT)"); the first keeps the id.
[[nodiscard]] SplitChats split_multi_pane_chats(const json::value& chats, Store& store);

// The pick of a pane given to a rebuilt chat that has none.
[[nodiscard]] json::value default_pick();

}  // namespace qv
