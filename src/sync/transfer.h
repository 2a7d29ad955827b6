// Fetching the bytes of one received file item from a paired computer: the
// inline content of the page, or `file` requests of at most 4 MiB each
// appended to a partial file in sync/parts that survives interruptions.
#pragma once

#include "sync/devices.h"
#include "sync/journal.h"
#include "util/runtime.h"

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace qv {

class Sync;

// A file answer's body is read up to this: one piece and a little.
inline constexpr std::size_t kFileAnswerBytes = 4 * 1024 * 1024 + 64 * 1024;

// sync/parts of the data folder.
[[nodiscard]] std::filesystem::path parts_folder(const Sync& sync);
// The partial file of (key, item.h).
[[nodiscard]] std::filesystem::path partial_file(const Sync& sync, std::string_view key, const Item& item);

// Fetches the file of `key` from `peer` (or takes `inline_data`, Base64)
// and hands it to the receiving step. The partial file never grows past
// the item's `size`.
[[nodiscard]] asio::awaitable<std::expected<void, std::string>> sync_files(Runtime& runtime, Sync& sync, Peer peer,
                                                                           std::string key, Item item,
                                                                           std::optional<std::string> inline_data);

}  // namespace qv
