// The card store: which computer each change card seen from or for another
// computer belongs to, kept in the data folder's store "far" under "cards".
// A host checks an asker's diff and undo against it; a client sends the
// diff and undo of a far change to the computer that made it.
#pragma once

#include "util/json.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qv {

class Store;

inline constexpr std::string_view kFarStore = "far";
inline constexpr std::size_t kKeptCards = 4000;
inline constexpr std::size_t kKeptRuns = 1000;

// Keeps only the last `n` keys, in order, once the object holds more than
// n + 200; otherwise leaves it as it is.
void trim_to_newest(json::object& object, std::size_t n);

// SHA-256 of the compact JSON text of a card's `change` object, the first
// 16 bytes as 32 lower-case hex digits.
[[nodiscard]] std::string card_hash(const json::value& change);

// Records that card `id` belongs to `device`, keeping an earlier id's place.
// A failed save is logged and otherwise ignored; a "cards" that is no object
// is left alone.
void remember_card(Store& store, std::string_view id, std::string_view device);

// The computer a change belongs to for this computer's diff and undo: none
// when this computer has a readable undo note for it, else the recorded
// computer.
[[nodiscard]] std::optional<std::string> card_computer(Store& store, const std::filesystem::path& undo_dir,
                                                       std::string_view id);

// Whether "cards" records `id` as exactly `device`'s.
[[nodiscard]] bool card_belongs_to(Store& store, std::string_view id, std::string_view device);

}  // namespace qv
