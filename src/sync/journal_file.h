// The journal on disk. sync/index.json holds the whole journal as one
// compact object {"seq", "items"}; it is written whole only now and then.
// Between those writes each save adds a small change file
// sync/index-<n>.json, {"base", "seq", "items"}, holding the current items
// of the keys changed since the save before, so that a save costs what
// changed, not the size of the journal. "base" is the `seq` of the
// index.json that the change file follows. Loading reads index.json and then
// the change files of its base in order; change files of an older base were
// folded into index.json already and are removed. Every file is written
// whole through write_file_atomically.
#pragma once

#include "sync/journal.h"

#include <expected>
#include <filesystem>
#include <string>

namespace qv {

// More change files than this are merged into one.
inline constexpr std::size_t kMaxJournalChangeFiles = 64;
// index.json is written whole again once the change files hold more than
// this share of its size.
inline constexpr std::uint64_t kJournalRewriteShare = 4;

// The journal of the data folder. A file that cannot be read or parsed is
// moved aside under a name with "damaged" in it, so that nothing written
// later replaces it; an unreadable index.json gives an empty journal.
[[nodiscard]] Index load_index(const std::filesystem::path& data_folder);

// Writes the changes since the last save (or the whole journal, see above).
// The caller holds the index lock. On failure the changes stay unsaved and
// the next save writes them.
[[nodiscard]] std::expected<void, std::string> save_index(const std::filesystem::path& data_folder, Index& journal);

// save_index where the journal in memory stands whether or not it is
// written: a failure is logged, and the changes stay for the next save.
// Gives whether the journal is on disk.
bool save_index_or_log(const std::filesystem::path& data_folder, Index& journal);

// save_index_or_log under the index lock.
bool save_index_locked(Sync& sync);

// The whole journal in the form of index.json.
[[nodiscard]] std::string index_json_text(const Index& journal);

}  // namespace qv
