/*
 * Settles what happens when another device reports a changed file: a report is weighed against the
 * journal and the disk, then taken, ignored, merged or answered with a kept copy. The content
 * history in each item shows which side descends from the other, and newer_than settles the rest.
 * Taking a version only marks its record away and queues a fetch; once the bytes are in a
 * temporary file, receive_file_task checks them and puts them in place. Both steps work under the
 * journal lock and leave the kept-copy note and the hook call until it is released.
 */
#include "sync/apply.h"

#include "core/store.h"
#include "sync/devices.h"
#include "sync/gather.h"
#include "sync/paths.h"
#include "sync/sync.h"
#include "sync/tokens.h"
#include "util/base64.h"
#include "util/os_error.h"
#include "util/text.h"
#include "util/time.h"

#include <algorithm>
#include <mutex>
#include <system_error>

#include <sys/stat.h>

namespace qv {

namespace fs = std::filesystem;

namespace {

// Histories run oldest first and are cut at the front. A merged file joins two histories, so it
// may keep 16 hashes where an edited one keeps 12.
constexpr std::size_t kMostHistory = 12;
constexpr std::size_t kMostMergedHistory = 16;
// Copy names tried before giving up on finding a free one.
constexpr int kMostCopyNumbers = 1000;

std::mutex& hook_mutex() {
    static std::mutex mutex;
    return mutex;
}

// Touch the returned hook only with hook_mutex held. As a function-local static it is built on
// first use.
ReceivedFileHook& received_file_hook() {
    static ReceivedFileHook hook;
    return hook;
}

// Copies the hook under the mutex and calls the copy after unlocking, so a hook may itself call
// set_received_file_hook without deadlock. A hook replaced at that moment can therefore still get
// one last call.
void tell_received(std::string_view root, std::string_view rel) {
    ReceivedFileHook hook;
    {
        std::lock_guard guard(hook_mutex());
        hook = received_file_hook();
    }
    if (hook) hook(root, rel);
}

bool contains(const std::vector<std::string>& list, std::string_view text) {
    return std::find(list.begin(), list.end(), text) != list.end();
}

// Keeps the last entries: 13 hashes with a limit of 12 lose just the first one. A shorter list
// comes back unchanged.
std::vector<std::string> newest(std::vector<std::string> hist, std::size_t most) {
    if (hist.size() > most) hist.erase(hist.begin(), hist.end() - static_cast<std::ptrdiff_t>(most));
    return hist;
}

// Whole milliseconds since 1970: 5 s and 250,000,000 ns give 5250. Times before 1970 become 0,
// since the result is unsigned.
std::uint64_t millis_of(const struct stat& status) {
    const std::int64_t ms =
        static_cast<std::int64_t>(status.st_mtim.tv_sec) * 1000 + status.st_mtim.tv_nsec / 1'000'000;
    return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

std::optional<struct stat> status_of(const fs::path& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) return std::nullopt;
    return status;
}

// Uses lstat, so a symbolic link whose target is missing still counts as taking the name. With
// stat such a name would look free.
bool exists_without_following(const fs::path& path) {
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0;
}

// The system and generic categories carry errno values here, which os_error_text can word; the
// number from another category would mean something else, so its own message is used.
std::string error_text(const std::error_code& ec) {
    return ec.category() == std::system_category() || ec.category() == std::generic_category()
               ? os_error_text(ec.value())
               : ec.message();
}

// Moves a file, across file systems too.
std::expected<void, std::string> move_file(const fs::path& source, const fs::path& target) {
    // Both the rename and the copy replace an existing target, so callers that must not overwrite
    // look for a free name first.
    std::error_code ec;
    fs::rename(source, target, ec);
    if (!ec) return {};
    return move_by_copy(source, target);
}

// The first copy name beside `rel` that names no file under `base`; a
// conflict copy never takes the place of a file.
std::optional<std::string> free_copy_name(const fs::path& base, std::string_view rel, std::string_view device) {
    for (int number = 1; number <= kMostCopyNumbers; ++number) {
        std::string copy = conflict_copy_name(rel, device, number);
        if (!exists_without_following(base / copy)) return copy;
    }
    return std::nullopt;
}

// What note_kept_copy needs to record a conflict copy. It is carried out of the journal lock in a
// Decision instead of being written at once.
struct KeptNote {
    std::string file;
    std::string copy;
    std::string who;
};

// The outcome of one report: applied becomes the result of apply_file_item, and note is set only
// when a conflict left two versions side by side.
struct Decision {
    bool applied = false;
    std::optional<KeptNote> note;
};

// Weighs one received change against one journal entry. It keeps references into the change, the
// journal and the fetch list, so it must not outlive them, and the journal lock must be held for
// as long as it is used.
class FileApply {
public:
    FileApply(Sync& sync, Index& journal, const ReceivedChange& change, std::string_view sender_name,
              FetchList& fetch, FileKey parsed, std::optional<ResolvedItem> local_file,
              std::optional<RootPlace> place) :
        m_sync(sync), m_journal(journal), m_key(change.key), m_in(change.item), m_data(change.data),
        m_sender_name(sender_name), m_fetch(fetch), m_parsed(std::move(parsed)), m_local_file(std::move(local_file)),
        m_place(std::move(place)) {}

    // Compares by history, not by clock, wherever it can. The order of the tests matters: equal
    // content is sorted out first, then descent, and only versions that truly diverged reach
    // merge.
    Decision run() {
        const Item* stored = m_journal.find(m_key);
        if (!stored) {
            if (m_in.gone) {
                record_received(m_journal, m_key, m_in);
                return {true};
            }
            return take();
        }
        Item local = refreshed(*stored);

        // Same content on both sides, so no file moves. A newer record is adopted for its other
        // fields, but mt and away describe the file on this device and stay ours.
        if (m_in.h == local.h && m_in.gone == local.gone) {
            if (newer_than(m_in, local)) {
                Item item = m_in;
                item.mt = local.mt;
                item.away = local.away;
                record_received(m_journal, m_key, std::move(item));
            }
            return {false};
        }

        // Say our history is A, B. Incoming A, B, C contains our B, so it descends from ours and
        // is taken. Incoming A with only A in its history is known here and ignored. Incoming A, C
        // matches neither test, so the two have diverged and are merged.
        const bool seen = contains(m_in.hist, local.h);
        const bool known = contains(local.hist, m_in.h);
        if (seen) {
            // The sender had our version and moved on from it, also back to
            // one we knew: a revert travels like any edit.
            if (m_in.gone) return removal(local);
            return take();
        }
        if (!m_in.gone && local.gone) {
            const bool shared = std::any_of(m_in.hist.begin(), m_in.hist.end(),
                                            [&](const std::string& h) { return contains(local.hist, h); });
            if (shared || newer_than(m_in, local) || local.away) return take();
            return merge(local);
        }
        if (m_in.gone) return removal(local);
        if (known) return {false};  // an older version of ours
        // Our version was recorded but its bytes have not arrived, so there is no local content of
        // that version to merge and the incoming one simply replaces the request.
        if (local.away) return take();
        return merge(local);
    }

private:
    // The local item with what changed on disk since the last gather.
    Item refreshed(const Item& stored) {
        // An away item has not been placed on disk yet, so a missing or different file there must
        // not be mistaken for a local removal or edit.
        if (!m_local_file || stored.gone || stored.away) return stored;
        std::optional<std::string> hash = file_hash(m_local_file->path);
        if (!hash) {
            Item removed;
            removed.gone = true;
            removed.hist = stored.hist;
            return record_change(m_sync, m_journal, m_key, std::move(removed));
        }
        if (*hash == stored.h) return stored;
        // The new hash goes at the end of the history as well as into h. With stored history A and
        // content B on disk the item becomes h B with history A, B, which lets other devices see
        // that B came from A.
        Item edited;
        edited.hist = stored.hist;
        edited.hist.push_back(*hash);
        edited.hist = newest(std::move(edited.hist), kMostHistory);
        edited.h = std::move(*hash);
        auto status = status_of(m_local_file->path);
        edited.size = status ? static_cast<std::uint64_t>(status->st_size) : 0;
        return record_change(m_sync, m_journal, m_key, std::move(edited));
    }

    // Only records and queues; the file on disk is not touched. The journal entry is marked away
    // until receive_file_task has placed the content, while the fetch list gets the item as the
    // sender described it.
    Decision take() {
        Item item = m_in;
        item.away = true;
        record_received(m_journal, m_key, std::move(item));
        m_fetch.emplace_back(m_key, m_in);
        return {true};
    }

    // A removal is obeyed only if the remover knew our current content, that is, if its history
    // contains our hash. Even then the file is moved to a dated folder rather than deleted.
    Decision removal(const Item& local) {
        if (local.gone) return {false};
        if (contains(m_in.hist, local.h)) {
            if (m_local_file) move_to_removed(m_local_file->path);
            record_received(m_journal, m_key, m_in);
            return {true};
        }
        // Edited here after the remover saw it: ours goes out again.
        Item kept;
        kept.h = local.h;
        kept.hist = local.hist;
        kept.size = local.size;
        kept.mt = local.mt;
        record_change(m_sync, m_journal, m_key, std::move(kept));
        return {true};
    }

    void move_to_removed(const fs::path& path) {
        const fs::path day =
            m_sync.data_dir() / std::string(kRemovedBySyncFolder) / local_day(std::chrono::system_clock::now());
        // A file removed twice in a day keeps both removed versions.
        fs::path target = day / m_parsed.rel;
        // The number goes before the extension: a second removal of docs/a.txt on one day lands at
        // docs/a 2.txt. If the numbers run out, target still exists and the test before the move
        // leaves the file alone.
        for (int number = 2; exists_without_following(target) && number <= kMostCopyNumbers; ++number) {
            const fs::path rel(m_parsed.rel);
            target = day / rel.parent_path() /
                     (rel.stem().string() + " " + std::to_string(number) + rel.extension().string());
        }
        std::error_code ec;
        fs::create_directories(target.parent_path(), ec);
        // A file that cannot be moved stays where it is, and the next gather sends it out again: nothing is lost.
        if (!exists_without_following(target)) (void)move_file(path, target);
    }

    // Reached when neither history contains the other side's current hash. The path decides the
    // way: join the lines, keep the newer version whole, or keep both versions under two names.
    Decision merge(const Item& local) {
        switch (rules_merge_choice(m_parsed.root, m_parsed.rel)) {
        case MergeMode::Lines: {
            // Joining lines needs the content sent along with the change and a local path. If
            // either is missing or the base64 does not decode, the whole incoming version is
            // fetched instead.
            std::optional<std::string> incoming = m_data ? base64_decode(*m_data) : std::nullopt;
            if (!incoming || !m_local_file) return take();
            return {merge_lines(local, lossy_utf8(*incoming))};
        }
        case MergeMode::Newest:
            if (newer_than(m_in, local)) return take();
            return {false};
        case MergeMode::Both: break;
        }
        // With no path for the file on this device there is nothing to set aside or fetch, so at
        // most the newer record is kept, marked away.
        if (!m_local_file || !m_place) {
            if (newer_than(m_in, local)) {
                Item item = m_in;
                item.away = true;
                record_received(m_journal, m_key, std::move(item));
            }
            return {true};
        }
        if (newer_than(m_in, local)) {
            // The incoming version takes the name; ours moves aside.
            const std::string device = this_device(m_sync).second;
            std::optional<KeptNote> note;
            // Our file must be out of the way before the fetched one arrives. The note is made
            // only if the move succeeded, so it never names a copy that was not created.
            if (auto copy = free_copy_name(m_place->base, m_parsed.rel, device)) {
                if (move_file(m_local_file->path, m_place->base / *copy))
                    note = KeptNote{m_parsed.rel, std::move(*copy), device};
            }
            Decision taken = take();
            taken.note = std::move(note);
            return taken;
        }
        // Ours keeps the name; theirs arrives under the copy name.
        const std::string who = m_in.dn.empty() ? std::string(m_sender_name) : m_in.dn;
        std::optional<std::string> copy;
        std::string copy_key;
        bool have_copy = false;
        for (int number = 1; number <= kMostCopyNumbers && !copy; ++number) {
            std::string name = conflict_copy_name(m_parsed.rel, who, number);
            std::string key = file_item_key(m_sync, m_parsed.root, name);
            const Item* held = m_journal.find(key);
            // A live journal entry with the same content under this name means the copy was
            // already arranged by an earlier report, so it is reused and not fetched again.
            // Otherwise a name is skipped if a file or a live entry holds it; an entry marked gone
            // leaves it free.
            if (held && !held->gone && held->h == m_in.h) {
                have_copy = true;
            } else if (exists_without_following(m_place->base / name) || (held && !held->gone)) {
                continue;
            }
            copy = std::move(name);
            copy_key = std::move(key);
        }
        if (!copy) return {false};
        if (!have_copy) {
            Item item;
            item.at = m_in.at;
            item.dev = m_in.dev;
            item.dn = m_in.dn;
            item.h = m_in.h;
            item.size = m_in.size;
            // The copy starts a history of its own with just their hash, since under this name it
            // has no earlier versions; src points back to the key it came from.
            item.hist = {m_in.h};
            item.src = m_key;
            item.away = true;
            const Item& stored = record_received(m_journal, copy_key, item);
            // Work on a copy of the journal's item: the stored one must stay marked away until the
            // file is placed, while the queued one is cleared.
            Item wanted = stored;
            wanted.away = false;
            m_fetch.emplace_back(copy_key, std::move(wanted));
        }
        // Ours is recorded as if it came after theirs. With their hash in our history, the sender
        // finds its own version there and takes ours instead of starting the same conflict again.
        Item descends = local;
        descends.hist.insert(descends.hist.begin(), m_in.h);
        // The newest 12, theirs kept first.
        while (descends.hist.size() > kMostHistory) descends.hist.erase(descends.hist.begin() + 1);
        descends.away = false;
        descends.src.reset();
        record_change(m_sync, m_journal, m_key, std::move(descends));
        return {true, KeptNote{m_parsed.rel, std::move(*copy), who}};
    }

    // Keeps every local line in order and appends the incoming lines not yet there, compared
    // without surrounding whitespace. Local a, b and incoming b, c give a, b, c, each ended by a
    // newline. Incoming blank lines are dropped, and a line deleted on one side comes back if the
    // other still has it.
    bool merge_lines(const Item& local, const std::string& incoming) {
        const fs::path& path = m_local_file->path;
        auto read = read_file_string(path);
        const std::string local_text = read && *read ? **read : std::string();
        std::vector<std::string> lines = split_lines(local_text);
        std::vector<std::string> trimmed;
        trimmed.reserve(lines.size());
        for (const auto& line : lines) trimmed.emplace_back(trim_unicode_whitespace(line));
        for (auto& line : split_lines(incoming)) {
            std::string key(trim_unicode_whitespace(line));
            if (key.empty() || contains(trimmed, key)) continue;
            // Added to the compared list too, so a line that occurs twice in the incoming text is
            // appended once.
            trimmed.push_back(std::move(key));
            lines.push_back(std::move(line));
        }
        std::string merged;
        for (const auto& line : lines) {
            merged += line;
            merged += '\n';
        }
        std::error_code ec;
        fs::create_directories(path.parent_path(), ec);
        auto written = m_parsed.root == "s" ? write_file_atomically(path, merged) : replace_file_safely(path, merged);
        // Leaving before the journal is touched keeps the record matching the file when the write
        // fails.
        if (!written) return false;
        Item item;
        item.h = short_hash(merged);
        // The merged text descends from both sides, so both histories go in, with its own hash
        // last. A device holding either version can then recognise it as a successor, as long as
        // its hash is among the 16 kept.
        item.hist = local.hist;
        item.hist.insert(item.hist.end(), m_in.hist.begin(), m_in.hist.end());
        item.hist.push_back(item.h);
        item.hist = newest(std::move(item.hist), kMostMergedHistory);
        if (auto status = status_of(path)) {
            item.size = static_cast<std::uint64_t>(status->st_size);
            item.mt = millis_of(*status);
        }
        record_change(m_sync, m_journal, m_key, std::move(item));
        m_wrote = true;
        return true;
    }

    // Lines split at "\n", a final "\r" of each removed; a trailing newline
    // gives no empty last line.
    static std::vector<std::string> split_lines(std::string_view text) {
        std::vector<std::string> lines;
        while (!text.empty()) {
            auto end = text.find('\n');
            std::string_view line = text.substr(0, end);
            // Drops the carriage return so that a file with Windows line ends compares equal line
            // by line.
            if (line.ends_with('\r')) line.remove_suffix(1);
            lines.emplace_back(line);
            if (end == text.npos) break;
            text.remove_prefix(end + 1);
        }
        return lines;
    }

public:
    bool wrote() const { return m_wrote; }

private:
    // The journal, key, item and data are borrowed from the caller, and the sender name is a view
    // of the caller's text; the parsed key, local file and place are owned here.
    Sync& m_sync;
    Index& m_journal;
    const std::string& m_key;
    const Item& m_in;
    const std::optional<std::string>& m_data;
    std::string_view m_sender_name;
    FetchList& m_fetch;
    FileKey m_parsed;
    std::optional<ResolvedItem> m_local_file;
    std::optional<RootPlace> m_place;
    // Set only by merge_lines, the one path that writes new content under the original name at
    // once. Fetched content is reported later by receive_file_task.
    bool m_wrote = false;
};

}  // namespace

// Orders by time, then by device on a tie, so two devices comparing the same pair pick the same
// winner. If both fields are equal, neither is newer.
bool newer_than(const Item& a, const Item& b) {
    return a.at != b.at ? a.at > b.at : a.dev > b.dev;
}

// Returns whether the change was applied; false also covers keys that do not parse, paths that are
// never synced and paths that would leave their root.
bool apply_file_item(Sync& sync, const ReceivedChange& change, std::string_view sender_name, FetchList& fetch) {
    std::optional<FileKey> parsed = parse_file_key(sync, change.key);
    if (!parsed || never_synced(parsed->rel)) return false;
    std::optional<ResolvedItem> local_file = resolve_item(sync, change.key);
    std::optional<RootPlace> place = root_place(sync, parsed->root);
    if (place && !stays_inside(place->base, parsed->root, parsed->rel)) return false;
    // Copied now because parsed is moved into FileApply below, while the hook needs both names
    // afterwards.
    const std::string root = parsed->root;
    const std::string rel = parsed->rel;

    Decision decision;
    bool wrote = false;
    {
        // The scope ends the journal lock before the kept-copy note takes the cfg lock and before
        // the hook runs foreign code.
        auto journal = sync.index().lock();
        FileApply apply(sync, *journal, change, sender_name, fetch, std::move(*parsed), std::move(local_file),
                        std::move(place));
        decision = apply.run();
        wrote = apply.wrote();
    }
    if (decision.note) note_kept_copy(sync, decision.note->file, decision.note->copy, decision.note->who);
    if (wrote) tell_received(root, rel);
    return decision.applied;
}

// Puts fetched bytes in place. It first checks the path again and compares the hash with the item
// asked for, so a wrong or partly sent file never replaces a good one.
std::expected<void, std::string> receive_file_task(Sync& sync, const std::pair<std::string, Item>& wanted,
                                                   const fs::path& temp) {
    const auto& [key, in] = wanted;
    std::optional<ResolvedItem> target = resolve_item(sync, key);
    if (!target) return std::unexpected(std::string(kNotWantedHereText));
    std::error_code ec;
    std::optional<RootPlace> place = root_place(sync, target->root);
    if (!place || !stays_inside(place->base, target->root, target->rel)) {
        fs::remove(temp, ec);
        return std::unexpected(std::string(kLeadsOutsideText));
    }
    std::optional<std::string> hash = file_hash(temp);
    if (!hash || *hash != in.h) {
        fs::remove(temp, ec);
        return std::unexpected(std::string(kChangedWhileSentText));
    }

    std::optional<KeptNote> note;
    {
        auto journal = sync.index().lock();
        const Item* stored = journal->find(key);
        // The journal moved on while the bytes travelled: another version is wanted now, or the
        // file was removed. The download is dropped, and that counts as success because nothing is
        // left to do for this item.
        if (stored && (stored->h != in.h || stored->gone)) {
            fs::remove(temp, ec);
            return {};
        }
        // The file at the target may be overwritten if it already has the wanted content or its
        // hash is in the stored history, which makes it an older version. Other content was
        // changed since the journal last saw it.
        std::optional<std::string> there = file_hash(target->path);
        if (there && *there != in.h && !(stored && contains(stored->hist, *there))) {
            // A version nobody journalled: kept beside, never overwritten.
            const std::string device = this_device(sync).second;
            if (auto copy = free_copy_name(place->base, target->rel, device))
                if (move_file(target->path, place->base / *copy))
                    note = KeptNote{target->rel, std::move(*copy), device};
        }
        fs::create_directories(target->path.parent_path(), ec);
        if (ec) return std::unexpected(error_text(ec));
        // On one file system a rename swaps the file in one step, so readers see the old or the
        // new content and never half of it. The copy is the way across file systems.
        fs::rename(temp, target->path, ec);
        if (ec) {
            if (auto moved = move_by_copy(temp, target->path); !moved) return std::unexpected(moved.error());
        }
        // Now that the file is in place, away is cleared and mt and size are read from the disk.
        // This happens under the same lock as the move, so other holders of the lock see file and
        // record change together.
        if (const Item* now = journal->find(key)) {
            Item placed = *now;
            placed.away = false;
            auto status = status_of(target->path);
            placed.mt = status ? millis_of(*status) : 0;
            if (status) placed.size = static_cast<std::uint64_t>(status->st_size);
            keep_local_state(*journal, key, std::move(placed));
        }
    }
    if (note) note_kept_copy(sync, note->file, note->copy, note->who);
    tell_received(target->root, target->rel);
    return {};
}

// Puts the device name before the extension: docs/a.txt, device Laptop and number 2 give docs/a
// (Laptop copy 2).txt. Number 1 is left out of the name.
std::string conflict_copy_name(std::string_view rel, std::string_view device_name, int number) {
    std::string_view folder;
    std::string_view name = rel;
    if (auto slash = rel.rfind('/'); slash != rel.npos) {
        folder = rel.substr(0, slash);
        name = rel.substr(slash + 1);
    }
    std::string_view stem = name;
    std::string_view extension;
    // Only the last dot starts the extension, and a leading dot does not count, so .profile
    // becomes .profile (Laptop copy).
    if (auto dot = name.rfind('.'); dot != name.npos && dot != 0) {
        stem = name.substr(0, dot);
        extension = name.substr(dot);
    }
    std::string device;
    // A name sent by another computer must not make a path of the copy's name.
    for (char c : device_name) {
        // The cast matters where char is signed: bytes of UTF-8 letters would be negative there
        // and be dropped as control characters.
        const bool control = static_cast<unsigned char>(c) < 0x20 || c == 0x7F;
        if (!control && std::string_view("/\\:*?\"<>|").find(c) == std::string_view::npos) device += c;
    }
    std::string copy(stem);
    copy += " (";
    copy += device;
    copy += " copy";
    if (number > 1) {
        copy += ' ';
        copy += std::to_string(number);
    }
    copy += ')';
    copy += extension;
    return folder.empty() ? copy : std::string(folder) + "/" + copy;
}

// Lines suits a text where each line stands alone, Newest a file whose halves cannot be joined by
// line. Paths not named here keep both versions, so no edit is chosen over another silently.
MergeMode rules_merge_choice(std::string_view root, std::string_view rel) {
    if (root == "s" && rel == "rules.md") return MergeMode::Lines;
    if (root == "s" && rel == "schedule.json") return MergeMode::Newest;
    if (rel == ".quorvane/rules.md") return MergeMode::Lines;
    return MergeMode::Both;
}

// Takes the cfg lock itself, so call it without holding that lock. The list runs newest first, so
// cutting it to its limit drops the oldest records, and it is saved before the lock is released.
void note_kept_copy(Sync& sync, std::string_view file, std::string_view copy, std::string_view who) {
    auto cfg = sync.cfg().lock();
    json::object record;
    record["file"] = file;
    record["copy"] = copy;
    record["who"] = who;
    record["at"] = unix_millis_now();
    cfg->kept.insert(cfg->kept.begin(), json::value(std::move(record)));
    if (cfg->kept.size() > kMostKeptCopies) cfg->kept.resize(kMostKeptCopies);
    save_devices_or_log(sync, *cfg);
}

// The source is removed only after the copy succeeded, so a failed copy loses nothing of it. If
// just the removal fails, an error is returned although the target is complete.
std::expected<void, std::string> move_by_copy(const fs::path& source, const fs::path& target) {
    std::error_code ec;
    fs::copy_file(source, target, fs::copy_options::overwrite_existing, ec);
    if (ec) return std::unexpected(error_text(ec));
    fs::remove(source, ec);
    if (ec) return std::unexpected(error_text(ec));
    return {};
}

// An empty hook turns the notices off, as tell_received tests it before the call.
void set_received_file_hook(ReceivedFileHook hook) {
    std::lock_guard guard(hook_mutex());
    received_file_hook() = std::move(hook);
}

// The trailing slash in each prefix limits the match to what lies inside the folder; a name such
// as skills-old/a.md does not count.
bool is_skill_file(std::string_view root, std::string_view rel) {
    if (root == "s") return rel.starts_with("skills/");
    if (root == "u") return rel.starts_with(".claude/skills/") || rel.starts_with(".agents/skills/");
    return false;
}

}  // namespace qv
