// Typed, read-only views of the chat JSON that the pages shape: a message, a
// file or picture of a message, and a pane's pick. The page's own JSON stays
// the record that is stored; these only read what a command needs.
#pragma once

#include "util/json_read.h"

#include <optional>
#include <string>
#include <vector>

namespace qv {

struct Attached {
    std::string name;
    std::optional<std::string> text;   // a text file's whole content
    std::optional<std::string> image;  // a picture's MIME type
    std::optional<std::string> path;   // a picture's stored copy
};

struct Message {
    std::string role;  // readers compare it with "user"
    std::string text;
    std::optional<std::string> who;
    std::vector<Attached> files;
    std::vector<Attached> made;

    bool is_user() const { return role == "user"; }
};

struct Pick {
    std::string kind;  // "auto", "claude", "codex", "gemini", "local" or anything else
    std::string model;
    std::optional<std::string> level;
    bool fast = false;
};

template <>
struct JsonRead<Attached> {
    static std::expected<Attached, std::string> read(const json::value& value);
};
template <>
struct JsonRead<Message> {
    static std::expected<Message, std::string> read(const json::value& value);
};
template <>
struct JsonRead<Pick> {
    static std::expected<Pick, std::string> read(const json::value& value);
};

// "User: ..." or "You: ..." on one line, cut to 300 characters; none for a
// blank message.
[[nodiscard]] std::optional<std::string> transcript_line(const Message& message);

}  // namespace qv
