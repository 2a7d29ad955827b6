// The fingerprint of a folder command: one SHA-256 over its run text and
// the contents of every file its words name, so that the user's yes holds
// only while neither the text nor a script it runs has changed.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qv {

// The words of a run text, left to right: double-quoted and single-quoted
// stretches without their quotes, and bare runs of anything but white
// space, quotes and ; ( ) & |. Nothing else is interpreted.
[[nodiscard]] std::vector<std::string> command_words(std::string_view run);

// 64 lower-case hex digits of SHA-256 over the run text, then for each word
// (repeats included) whose path from `folder` is a regular file read whole:
// the word, the file's length as 8 bytes least significant first, and its
// bytes. A word naming a folder, a device, a pipe or nothing adds nothing,
// and nothing blocks. Never fails; reads files.
[[nodiscard]] std::string command_fingerprint(std::string_view folder, std::string_view run);

}  // namespace qv
