/*
 * Reads the pages' chat JSON into typed records and shortens a message to one transcript line.
 * Each reader names its fields to read_record and marks which must be present; reading a Message
 * also reads the Attached records in its two lists.
 */
#include "core/chat_records.h"

#include "util/text.h"

namespace qv {

namespace {
constexpr std::size_t kTranscriptLineChars = 300;
}

std::expected<Attached, std::string> JsonRead<Attached>::read(const json::value& value) {
    return read_record<Attached>(value, "Attached", [](RecordReader& r, Attached& a) {
        r.field("name", a.name, Presence::Required);
        r.field("text", a.text, Presence::Optional);
        r.field("image", a.image, Presence::Optional);
        r.field("path", a.path, Presence::Optional);
    });
}

std::expected<Message, std::string> JsonRead<Message>::read(const json::value& value) {
    return read_record<Message>(value, "Message", [](RecordReader& r, Message& m) {
        r.field("role", m.role, Presence::Required);
        r.field("text", m.text, Presence::Optional);
        r.field("who", m.who, Presence::Optional);
        r.field("files", m.files, Presence::Optional);
        r.field("made", m.made, Presence::Optional);
    });
}

std::expected<Pick, std::string> JsonRead<Pick>::read(const json::value& value) {
    return read_record<Pick>(value, "Pick", [](RecordReader& r, Pick& p) {
        r.field("kind", p.kind, Presence::Required);
        r.field("model", p.model, Presence::Required);
        r.field("level", p.level, Presence::Optional);
        r.field("fast", p.fast, Presence::Optional);
    });
}

// Whitespace is joined first, so the blank test and the limit see the final text. A text of 301
// characters becomes its first 300 plus "..."; the speaker prefix is not counted.
std::optional<std::string> transcript_line(const Message& message) {
    std::string text = join_whitespace_runs(message.text);
    if (text.empty()) return std::nullopt;
    if (count_chars(text) > kTranscriptLineChars) text = std::string(first_chars(text, kTranscriptLineChars)) + "...";
    // Whatever the role, if it is not exactly "user" the line starts with "You".
    return std::string(message.role == "user" ? "User" : "You") + ": " + text;
}

}  // namespace qv
