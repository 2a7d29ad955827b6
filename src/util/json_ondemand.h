// Reads a few fields of one small JSON text in place, without building a
// value, for the hot lines whose shape is known. A reader that meets
// anything it does not expect gives up, and its caller parses the text the
// ordinary way, so that no input is read differently.
#pragma once

#include <simdjson.h>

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

}  // namespace qv
