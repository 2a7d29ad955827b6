/*
 * Keeps the journal on disk as one whole index.json plus numbered change files holding the items
 * changed since. Loading reads index.json and lays the change files made on top of it over it in
 * ascending number; saving writes the unsaved items to a new change file, or merges the change
 * files, or rewrites index.json once the changes have grown large beside it. Both share the Files
 * record inside the Index, which load fills and save relies on, so a journal is to be loaded from
 * a data folder before it is saved there. The unsaved keys are cleared only after a write has
 * succeeded.
 */
#include "sync/journal_file.h"

#include "core/store.h"
#include "sync/damaged.h"
#include "sync/stretches.h"
#include "sync/sync.h"
#include "util/json_read.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <system_error>

namespace qv {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kIndexFile = "index.json";
// The dash sets these names apart from index.json, which therefore does not pass for a change
// file.
constexpr std::string_view kChangeFilePrefix = "index-";
constexpr std::string_view kJsonSuffix = ".json";

fs::path sync_folder_of(const fs::path& data_folder) {
    return data_folder / "sync";
}

fs::path change_file(const fs::path& folder, std::uint64_t number) {
    return folder / (std::string(kChangeFilePrefix) + std::to_string(number) + std::string(kJsonSuffix));
}

// The whole middle part must be a number that fits 64 bits: "index-12.json" gives 12, while
// "index-.json" and "index-12a.json" give none.
std::optional<std::uint64_t> change_file_number(const std::string& name) {
    if (!name.starts_with(kChangeFilePrefix) || !name.ends_with(kJsonSuffix)) return std::nullopt;
    std::string_view digits(name);
    digits.remove_prefix(kChangeFilePrefix.size());
    digits.remove_suffix(kJsonSuffix.size());
    std::uint64_t number = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
    if (digits.empty() || error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return number;
}

// Closes the surrounding object as well as the items, so this has to be the last thing written to
// it.
void append_items(std::string& out, const Index& journal, const auto& keys) {
    out += "\"items\":{";
    bool first = true;
    for (const auto& key : keys) {
        const Item* item = journal.find(key);
        if (!item) continue;
        if (!first) out.push_back(',');
        // Cleared only once an item is really written, so a skipped key leaves no stray comma.
        first = false;
        append_json_string(out, key);
        out.push_back(':');
        append_item_json(out, *item);
    }
    out += "}}";
}

// The content of one file, held apart from the journal until the whole file has been read, so that
// a damaged file changes nothing. `base` stays 0 for index.json, which has none.
struct ReadJournalFile {
    std::uint64_t base = 0;
    std::uint64_t seq = 0;
    std::vector<std::pair<std::string, Item>> items;
};

// A single item that cannot be read fails the whole file. The error text may quote the content.
std::expected<ReadJournalFile, std::string> read_journal_file(std::string_view text, bool change_file) {
    auto parsed = parse_json(text);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    if (!parsed->is_object()) return std::unexpected(invalid_type_text(*parsed, "struct Index"));
    const json::object& root = parsed->get_object();
    ReadJournalFile read;
    auto number = [&](std::string_view key, std::uint64_t& into) -> std::expected<void, std::string> {
        const json::value* found = root.if_contains(key);
        if (!found) return std::unexpected(missing_field_text(key));
        auto got = read_json<std::uint64_t>(*found);
        if (!got) return std::unexpected(std::move(got.error()));
        into = *got;
        return {};
    };
    if (change_file) {
        if (auto got = number("base", read.base); !got) return std::unexpected(std::move(got.error()));
    }
    if (auto got = number("seq", read.seq); !got) return std::unexpected(std::move(got.error()));
    const json::value* items = root.if_contains("items");
    if (!items) return std::unexpected(missing_field_text("items"));
    if (!items->is_object()) return std::unexpected(invalid_type_text(*items, "a map"));
    read.items.reserve(items->get_object().size());
    for (const auto& member : items->get_object()) {
        auto item = read_item(member.value());
        if (!item) return std::unexpected(std::move(item.error()));
        read.items.emplace_back(std::string(member.key()), std::move(*item));
    }
    return read;
}

// Items written by one thread at a time.
constexpr std::size_t kItemsStretch = 4096;

// index.json in pieces that follow one another, the items written several
// stretches at once.
struct IndexPieces {
    // One text per stretch of items, and the opening of the object in the last one.
    std::vector<std::string> texts;
    // Views into `texts` and of literals, in file order. Changing a text, or copying this struct
    // and dropping the original, would leave them dangling.
    std::vector<std::string_view> pieces;
    std::size_t bytes = 0;
};

IndexPieces index_json_pieces(const Index& journal) {
    // A map has no access by position; these pointers let each stretch start at its own index.
    std::vector<const Index::Items::value_type*> items;
    items.reserve(journal.items().size());
    for (const auto& entry : journal.items()) items.push_back(&entry);
    IndexPieces out;
    // Rounds up and adds one for the opening: 10,000 items make three stretches and four texts, an
    // empty journal just the opening. The size is fixed before the threads start, so each can fill
    // its own text without a lock.
    out.texts.resize((items.size() + kItemsStretch - 1) / kItemsStretch + 1);
    out.texts.back() = "{\"seq\":" + std::to_string(journal.seq()) + ",\"items\":{";
    run_in_stretches(items.size(), kItemsStretch, [&](std::size_t begin, std::size_t end) {
        std::string& text = out.texts[begin / kItemsStretch];
        for (std::size_t i = begin; i < end; ++i) {
            // Only commas inside a stretch are written here; those between stretches are pieces of
            // their own, added below.
            if (i > begin) text.push_back(',');
            append_json_string(text, items[i]->first);
            text.push_back(':');
            append_item_json(text, items[i]->second);
        }
    });
    out.pieces.reserve(2 * out.texts.size() + 1);
    out.pieces.emplace_back(out.texts.back());
    for (std::size_t i = 0; i + 1 < out.texts.size(); ++i) {
        if (i > 0) out.pieces.emplace_back(",");
        out.pieces.emplace_back(out.texts[i]);
    }
    out.pieces.emplace_back("}}");
    for (std::string_view piece : out.pieces) out.bytes += piece.size();
    return out;
}

}  // namespace

// Has no state of its own: what is known of the files lives in the Index, whose private members it
// reaches as a friend.
class JournalFiles {
public:
    // When index.json is absent, unreadable or damaged, the journal starts empty and has_snapshot
    // stays false, which makes the next save write a whole index.json.
    static Index load(const fs::path& data_folder) {
        const fs::path folder = sync_folder_of(data_folder);
        Index journal;
        bool snapshot_usable = false;
        auto bytes = read_file_string(folder / kIndexFile);
        if (!bytes) {
            std::fprintf(stderr, "quorvane: sync/index.json cannot be read (%s); it is kept aside\n",
                         bytes.error().c_str());
            set_aside_damaged(folder / kIndexFile);
        } else if (*bytes) {
            auto read = read_journal_file(**bytes, false);
            if (!read) {
                // The reason may quote a chat, so it stays out of the log.
                std::fprintf(stderr, "quorvane: sync/index.json is damaged; it is kept aside\n");
                set_aside_damaged(folder / kIndexFile);
            } else {
                // Numbering goes on from the stored seq, so new changes sort after the loaded
                // ones.
                journal.m_seq = read->seq;
                for (auto& [key, item] : read->items)
                    if (!journal.m_items.contains(key)) journal.place(std::move(key), std::move(item));
                journal.m_files.has_snapshot = true;
                journal.m_files.snapshot_seq = read->seq;
                journal.m_files.snapshot_bytes = (*bytes)->size();
                snapshot_usable = true;
            }
        }
        // Also called without a usable index.json, so that leftover change files are set aside and
        // their numbers are not used again.
        load_change_files(folder, journal, snapshot_usable);
        return journal;
    }

    // Does nothing when no key is unsaved and an index.json exists. If a write fails, the unsaved
    // keys and the file records stay as they were, and the next save tries again.
    static std::expected<void, std::string> save(const fs::path& data_folder, Index& journal) {
        Index::Files& files = journal.m_files;
        if (journal.m_unsaved.empty() && files.has_snapshot) return {};
        const fs::path folder = sync_folder_of(data_folder);
        if (!files.has_snapshot) return write_snapshot(folder, journal);

        // Only a journal that moved on may replace index.json, so that each
        // index.json has a `seq` of its own and old change files are known.
        const bool may_rewrite = journal.m_seq > files.snapshot_seq;
        if (may_rewrite && files.rewrite_wanted) return write_snapshot(folder, journal);
        // Counts the file about to be written, so the number of change files stays within the
        // limit.
        const bool merge = files.segments.size() + 1 > kMaxJournalChangeFiles;
        std::string text;
        if (merge) {
            // The keys are enough for merging: the items come from the journal in memory, which
            // holds their latest state, so the old files need not be read.
            std::set<std::string, std::less<>> keys = files.segment_keys;
            keys.insert(journal.m_unsaved.begin(), journal.m_unsaved.end());
            text = change_file_text(journal, keys);
            if (may_rewrite && text.size() * kJournalRewriteShare >= files.snapshot_bytes)
                return write_snapshot(folder, journal);
        } else {
            // The size test takes in the earlier change files too. Were the share 4 and index.json
            // 1,000 bytes long, 250 bytes of changes in all would bring a rewrite.
            text = change_file_text(journal, journal.m_unsaved);
            if (may_rewrite && (files.segment_bytes + text.size()) * kJournalRewriteShare >= files.snapshot_bytes)
                return write_snapshot(folder, journal);
        }

        const std::uint64_t number = files.next_segment;
        // The number is used up only after the write, so a failed one is tried again under the
        // same name.
        if (auto written = write_file_atomically(change_file(folder, number), text); !written) return written;
        ++files.next_segment;
        files.segment_keys.insert(journal.m_unsaved.begin(), journal.m_unsaved.end());
        journal.m_unsaved.clear();
        if (merge) {
            // The merged file comes last, so a crash before these go changes nothing.
            for (std::uint64_t old : files.segments) remove_quietly(change_file(folder, old));
            files.segments.clear();
            files.segment_bytes = 0;
        }
        // After a merge the list was emptied above, so the merged file is its only entry.
        files.segments.push_back(number);
        files.segment_bytes += text.size();
        return {};
    }

private:
    // `base` names the index.json these changes belong to by its seq; loading compares it to
    // decide whether the file still applies.
    static std::string change_file_text(const Index& journal, const std::set<std::string, std::less<>>& keys) {
        std::string out = "{\"base\":" + std::to_string(journal.m_files.snapshot_seq) +
                          ",\"seq\":" + std::to_string(journal.m_seq) + ",";
        append_items(out, journal, keys);
        return out;
    }

    static std::expected<void, std::string> write_snapshot(const fs::path& folder, Index& journal) {
        IndexPieces text = index_json_pieces(journal);
        // index.json has to be in place before the change files go; the other way round, a crash
        // in between would lose their changes.
        if (auto written = write_pieces_atomically(folder / kIndexFile, text.pieces); !written) return written;
        Index::Files& files = journal.m_files;
        // index.json holds all of them now; one left behind by a failed
        // removal names an older base and is dropped at the next load.
        for (std::uint64_t old : files.segments) remove_quietly(change_file(folder, old));
        files.has_snapshot = true;
        // Becomes the `base` of the change files written from now on. next_segment is not reset,
        // so their numbers go on rising.
        files.snapshot_seq = journal.m_seq;
        files.snapshot_bytes = text.bytes;
        files.segments.clear();
        files.segment_bytes = 0;
        files.segment_keys.clear();
        files.rewrite_wanted = false;
        journal.m_unsaved.clear();
        return {};
    }

    static void load_change_files(const fs::path& folder, Index& journal, bool snapshot_usable) {
        std::vector<std::uint64_t> numbers;
        std::error_code ec;
        for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
            if (auto number = change_file_number(it->path().filename().string())) numbers.push_back(*number);
        // Directory order is arbitrary, and a later change must win over an earlier one. Sorting
        // numbers rather than names puts 10 after 9.
        std::sort(numbers.begin(), numbers.end());
        Index::Files& files = journal.m_files;
        for (std::uint64_t number : numbers) {
            const fs::path path = change_file(folder, number);
            // Done for each file found, also one that is then set aside or removed: with files 3
            // and 5 present, the next is 6.
            files.next_segment = std::max(files.next_segment, number + 1);
            if (!snapshot_usable) {
                // Changes on top of a journal that is gone cannot be applied alone.
                set_aside_damaged(path);
                continue;
            }
            auto bytes = read_file_string(path);
            // A file that cannot be read is set aside; one that is no longer there is passed over.
            if (!bytes || !*bytes) {
                if (!bytes) set_aside_damaged(path);
                continue;
            }
            auto read = read_journal_file(**bytes, true);
            // A base above the loaded seq means the changes were made on top of a newer index.json
            // than this one, so they cannot be applied here.
            if (!read || read->base > files.snapshot_seq) {
                set_aside_damaged(path);
                continue;
            }
            // With index.json at seq 120, a file of base 120 is applied, while one of base 90 is
            // removed, because the rewrite that led to 120 already took its changes in.
            if (read->base < files.snapshot_seq) {
                remove_quietly(path);
                continue;
            }
            journal.m_seq = std::max(journal.m_seq, read->seq);
            for (auto& [key, item] : read->items) {
                // The key is noted before the next line moves it away. A later merge needs it to
                // carry this item over into the merged file.
                files.segment_keys.insert(key);
                journal.place(std::move(key), std::move(item));
            }
            files.segments.push_back(number);
            files.segment_bytes += (*bytes)->size();
        }
    }

    // A failure is ignored, since loading copes with a file left behind: it has an older base and
    // is dropped, or a lower number than the merged file, which then overrides it.
    static void remove_quietly(const fs::path& path) {
        std::error_code ec;
        fs::remove(path, ec);
    }
};

Index load_index(const fs::path& data_folder) {
    return JournalFiles::load(data_folder);
}

std::expected<void, std::string> save_index(const fs::path& data_folder, Index& journal) {
    return JournalFiles::save(data_folder, journal);
}

// False means the changes are still marked as unsaved in memory, so a later save includes them.
bool save_index_or_log(const fs::path& data_folder, Index& journal) {
    auto saved = save_index(data_folder, journal);
    if (!saved)
        std::fprintf(stderr, "quorvane: the sync journal could not be saved; it is written with the next change: %s\n",
                     saved.error().c_str());
    return saved.has_value();
}

// The lock is held through the write, so no change can come between building the text and clearing
// the unsaved keys.
bool save_index_locked(Sync& sync) {
    auto journal = sync.index().lock();
    return save_index_or_log(sync.data_dir(), *journal);
}

// Built from the same pieces as index.json, so it equals what a whole save of this journal would
// write.
std::string index_json_text(const Index& journal) {
    const IndexPieces text = index_json_pieces(journal);
    std::string out;
    out.reserve(text.bytes);
    for (const std::string_view piece : text.pieces) out.append(piece);
    return out;
}

}  // namespace qv
