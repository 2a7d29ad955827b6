// Reads a few fields of one small JSON text in place, without building a
// value, for the hot lines whose shape is known. A reader that meets
// anything it does not expect gives up, and its caller parses the text the
// ordinary way, so that no input is read differently.
#pragma once

#include <simdjson.h>

#include <cstdint>
#include <string_view>

namespace qv {

namespace ondemand = simdjson::ondemand;

// Starts reading `text` with this thread's parser; the document and every
// string read from it live until the thread's next call. Fails on text this
// reader does not take at all: text with control bytes (which the ordinary
// parser refuses inside strings, and this one may not) and text over 16 KiB.
// Leading and trailing white space is dropped.
[[nodiscard]] simdjson::simdjson_result<ondemand::document> read_json_in_place(std::string_view text);

// Whether the whole document has been read: nothing follows the value.
[[nodiscard]] bool json_read_to_end(ondemand::document& document);

// How the top-level "id" of `text` stands to `id`, by a look in place: for
// the events of a stream that only its answer matters in, so that only the
// answer is parsed whole.
enum class IdLook {
    Absent,  // `text`, if it is JSON at all, is no object with an "id"
    Other,   // it may hold an "id", but never `id` as a whole number
    Maybe,   // it may be `id`, or the look is unsure: parse it whole
};
[[nodiscard]] IdLook look_at_id(std::string_view text, std::uint64_t id);

}  // namespace qv
