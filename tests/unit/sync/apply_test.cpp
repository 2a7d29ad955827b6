/*
 * Exercises how one computer takes in changes sent by another, with Desk as the receiver and Lap
 * as the sender. Changes are built by small helpers and handed to apply_file_item or
 * apply_received_items, which decide against the journal what to adopt. For files the decision
 * fills a fetch list, and receive_file_task later checks a fetched content and puts it in place.
 * The tests then compare the journal, the files on disk, the list of kept copies and the emitted
 * events with short readable strings. Journal and disk are set up separately, so a test can make
 * them disagree on purpose.
 */
#include "sync/apply.h"

#include "apps/rules.h"
#include "apps/skills_registry.h"
#include "support/app_fixture.h"
#include "sync/chat_items.h"
#include "sync/gather.h"
#include "sync/journal.h"
#include "sync/merge_chats.h"
#include "sync/received_settings.h"
#include "sync/sync.h"
#include "sync/tokens.h"
#include "sync_fixture.h"
#include "util/base64.h"
#include "util/runtime.h"
#include "util/time.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>

namespace qv {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

constexpr std::string_view kDeskId = "00000000-0000-4000-8000-000000000001";
// Lap's id is the greater of the two. Versions with equal times are ordered by device id, so at a
// tie a change from Lap beats one from Desk.
constexpr std::string_view kLapId = "00000000-0000-4000-8000-000000000002";
constexpr std::string_view kFolderId = "aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa";
// Desk's config has no place for this id, so a key under it stands for a folder that is not synced
// on this computer.
constexpr std::string_view kOtherFolderId = "bbbbbbbb-bbbb-4bbb-8bbb-bbbbbbbbbbbb";

// The contents the cases speak of, by name.
const std::map<std::string, std::string>& contents() {
    // Contents must differ from one another, because name_of_hash finds a name by its hash.
    // "merged" is "ours" followed by the lines of "theirs" not there yet: "  be brief " is trimmed
    // and already known, the blank line is dropped, and "use tabs\r\n" is added as "use tabs\n".
    static const std::map<std::string, std::string> named{
        {"one", "one\n"},
        {"two", "two\n"},
        {"three", "three\n"},
        {"ours", "keep tests\nbe brief\n"},
        {"theirs", "  be brief \n\nuse tabs\r\n"},
        {"merged", "keep tests\nbe brief\nuse tabs\n"},
    };
    return named;
}

std::string content(std::string_view name) {
    // A name missing from the table makes at() throw, so a mistyped content name stops the test
    // instead of passing as an empty file.
    return contents().at(std::string(name));
}

std::string hash_of(std::string_view name) {
    // No name gives no hash, which is how a removed version is written in an item. name_of_hash
    // turns that empty hash back into "-".
    return name.empty() ? std::string() : short_hash(content(name));
}

std::string name_of_hash(std::string_view hash) {
    if (hash.empty()) return "-";
    for (const auto& [name, text] : contents())
        if (short_hash(text) == hash) return name;
    // A content outside the table shows as "?", so an unexpected file or journal entry still
    // appears in the compared strings instead of being lost.
    return "?";
}

void write(const fs::path& path, std::string_view text) {
    // Parent folders are made first, so cases can name nested paths such as "a/notes.txt"
    // directly.
    fs::create_directories(path.parent_path());
    // Binary mode keeps the bytes exactly as given, which matters because the tests compare hashes
    // and one content holds "\r\n". The temporary stream closes at the end of the statement, so
    // the file is complete before the next line runs.
    std::ofstream(path, std::ios::binary) << text;
}

std::string read(const fs::path& path) {
    // A file that cannot be opened reads as an empty string, with no error reported.
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A version: its content's name ("" once removed), its history by names,
// when and where it was made.
struct Version {
    std::string h;
    // Oldest first. For a present version the last entry is its own content; for a removed one it
    // is the content it had before. Example: "two" with {"one", "two"} was edited from "one", and
    // "" with {"one"} is the removal of "one".
    std::vector<std::string> hist;
    std::int64_t at = 0;
    bool gone = false;
    // Set when the journal already names this version but its content has not arrived yet. Cases
    // fill the struct by position, so {"three", {"three"}, 300, false, true} is a present version
    // still waiting for its bytes.
    bool away = false;
};

// Builds the journal item for a version by turning each content name into its hash. The device id
// and name are parameters because the same Version can stand for Desk's own state in hold() or for
// a change sent by Lap.
Item item_of(const Version& version, std::string_view dev, std::string_view dn) {
    Item item;
    item.at = version.at;
    item.dev = dev;
    item.dn = dn;
    item.h = hash_of(version.h);
    item.gone = version.gone;
    item.away = version.away;
    for (const auto& h : version.hist) item.hist.push_back(hash_of(h));
    // A removed version has no content to look up, so its size stays at the item's default.
    if (!version.h.empty()) item.size = content(version.h).size();
    return item;
}

// A computer named Desk with a data folder and one synced folder, to which
// the computer Lap sends its changes.
class Desk {
public:
    Desk() {
        Cfg cfg;
        cfg.id = kDeskId;
        cfg.name = "Desk";
        // The one place Desk syncs, switched on. Keys built by folder_key() resolve to this
        // temporary folder.
        cfg.places[std::string(kFolderId)] = Place{.path = m_folder.path().string(), .on = true, .full = true};
        m_sync = testing::make_sync(m_data.path(), std::move(cfg));
    }

    Sync& sync() { return *m_sync; }
    const fs::path& data() const { return m_data.path(); }
    const fs::path& folder() const { return m_folder.path(); }

    // Where a key's file lies in the listing of files().
    std::string listed(std::string_view key) {
        auto parsed = parse_file_key(sync(), key);
        return (parsed->root == "s" ? "data/" : "") + parsed->rel;
    }
    fs::path path_of(std::string_view key) {
        // The key must parse, since the result is used unchecked. The table loop asks for a path
        // only when a case has a disk content, and the case with the unparsable key has none. Root
        // "s" is the data folder; every other root is taken to be the synced folder.
        auto parsed = parse_file_key(sync(), key);
        return (parsed->root == "s" ? data() : folder()) / parsed->rel;
    }

    // Enters a version in the journal as Desk's own without touching the disk. A case can
    // therefore journal "one" while the file holds "three", which is how an edit made since the
    // last gather is staged.
    void hold(std::string_view key, const Version& version) {
        auto journal = sync().index().lock();
        record_received(*journal, key, item_of(version, kDeskId, "Desk"));
    }

    // "<content> [gone] [away] <device name>", or "(none)".
    std::string journal_state(std::string_view key) {
        auto journal = sync().index().lock();
        const Item* item = journal->find(key);
        if (!item) return "(none)";
        // The device name at the end tells whose version the journal now holds: "two away Lap"
        // means theirs was adopted and its content is still to come, "one Desk" means ours stands.
        return name_of_hash(item->h) + (item->gone ? " gone" : "") + (item->away ? " away" : "") + " " + item->dn;
    }

    // Every file of the synced folder, and of the data folder outside its
    // sync folder ("data/..."), as "path=content"; the date folder of
    // "Removed by sync" as "<day>".
    std::vector<std::string> files() {
        std::vector<std::string> out;
        const std::string day = local_day(std::chrono::system_clock::now());
        auto list = [&](const fs::path& base, const std::string& prefix) {
            for (auto it = fs::recursive_directory_iterator(base); it != fs::recursive_directory_iterator(); ++it) {
                std::string rel = fs::relative(it->path(), base).generic_string();
                // Stops the walk from entering a top-level folder named "sync", where the program
                // keeps its own records and incoming parts. It has to be called while the iterator
                // still stands on that folder, before the increment. A folder of that name deeper
                // down has a longer relative path and is still listed.
                if (rel == "sync") it.disable_recursion_pending();
                if (!it->is_regular_file()) continue;
                if (auto at = rel.find(day); at != rel.npos) rel.replace(at, day.size(), "<day>");
                // Files are compared by content name, not by bytes. For instance "notes.txt=one"
                // means the file's hash equals that of "one\n".
                out.push_back(prefix + rel + "=" + name_of_hash(short_hash(read(it->path()))));
            }
        };
        list(folder(), "");
        list(data(), "data/");
        // Directory order is unspecified, so the list is sorted and expected lists must be in byte
        // order too. A space sorts before a dot, so "notes (Lap copy).txt" comes ahead of
        // "notes.txt".
        std::sort(out.begin(), out.end());
        return out;
    }

    // "file|copy|who" of the newest kept copy, or "".
    std::string newest_kept() {
        auto cfg = sync().cfg().lock();
        if (cfg->kept.empty()) return "";
        // The list is newest first, so the front entry is the latest copy. "who" is the device
        // whose version was set aside: "Lap" when theirs arrived as the copy, "Desk" when ours was
        // moved aside.
        const json::object& kept = cfg->kept.front().get_object();
        return std::string(kept.at("file").get_string()) + "|" + std::string(kept.at("copy").get_string()) + "|" +
               std::string(kept.at("who").get_string());
    }

private:
    TempDir m_data;
    TempDir m_folder;
    // Declared after both folders, so this reference is released before the folders are destroyed.
    std::shared_ptr<Sync> m_sync;
};

// Builds a key of the form "x/f:<folder id>/<relative path>". The other file keys here use "x/s/"
// for the data folder and "x/u/" for the home folder.
std::string folder_key(std::string_view rel) {
    return "x/f:" + std::string(kFolderId) + "/" + std::string(rel);
}

// The fields down to with_data set a case up, and those after it are what must be true afterwards.
// An expectation left out means nothing: no fetch, no file, no kept copy. The journal text is the
// exception, since journal_state never returns an empty string, so each case has to state it.
struct ApplyCase {
    std::string name;
    std::string key;
    std::optional<Version> local;        // none: the journal does not know the key
    std::optional<std::string> disk;     // the local file's content; none: missing
    std::vector<std::string> also_disk;  // further files: "path=content" of files()
    Version incoming;
    bool with_data = false;
    // What follows.
    bool applied = false;
    // In the form of journal_state(), for example "two away Lap" or "(none)".
    std::string journal;
    std::vector<std::string> fetch;  // "key" or "key from src"
    std::vector<std::string> files;
    std::string kept;
};

// The cases pin down the order of questions for ordinary files. If the sender's history holds our
// current content, theirs wins whatever the times say. Otherwise, if our history holds theirs,
// ours stays. If neither knew the other, both were edited: the newer keeps the name and the other
// becomes a copy. A local removal or a content still awaited gives way to theirs.
TEST(SyncApply, a_received_file_is_taken_kept_out_merged_or_kept_beside_ours) {
    const std::string k = folder_key("notes.txt");
    // Where Lap's version goes when ours keeps the name. The copy has a key of its own, and the
    // fetch entry says which key to ask Lap for.
    const std::string copy_key = folder_key("notes (Lap copy).txt");
    const std::string rules = "x/s/rules.md";
    const std::string schedule = "x/s/schedule.json";
    const std::string elsewhere = "x/f:" + std::string(kOtherFolderId) + "/notes.txt";
    // Incoming changes are mostly made at 200, so a local time of 100 makes ours older and 300
    // makes it newer. Applying a change only queues the content, which is why a case that adopts
    // "two" still expects "notes.txt=one" on disk. The case with "three" on disk shows that the
    // file itself counts: Lap knew "one", but not the edit made since.
    const std::vector<ApplyCase> cases = {
        {.name = "unknown here, present there: taken",
         .key = k,
         .incoming = {"two", {"two"}, 200},
         .applied = true,
         .journal = "two away Lap",
         .fetch = {k}},
        {.name = "unknown here, removed there: recorded",
         .key = k,
         .incoming = {"", {"two"}, 200, true},
         .applied = true,
         .journal = "- gone Lap"},
        {.name = "the same content again",
         .key = k,
         .local = Version{"one", {"one"}, 100},
         .disk = "one",
         .incoming = {"one", {"one"}, 200},
         .journal = "one Lap",
         .files = {"notes.txt=one"}},
        {.name = "the sender had our version: theirs taken, even when older",
         .key = k,
         .local = Version{"one", {"one"}, 100},
         .disk = "one",
         .incoming = {"two", {"one", "two"}, 50},
         .applied = true,
         .journal = "two away Lap",
         .fetch = {k},
         .files = {"notes.txt=one"}},
        {.name = "a revert to a version we had travels",
         .key = k,
         .local = Version{"two", {"one", "two"}, 100},
         .disk = "two",
         .incoming = {"one", {"one", "two", "one"}, 200},
         .applied = true,
         .journal = "one away Lap",
         .fetch = {k},
         .files = {"notes.txt=two"}},
        {.name = "an older version of ours stays out",
         .key = k,
         .local = Version{"two", {"one", "two"}, 100},
         .disk = "two",
         .incoming = {"one", {"one"}, 300},
         .journal = "two Desk",
         .files = {"notes.txt=two"}},
        {.name = "both edited, theirs newer: ours kept as a copy",
         .key = k,
         .local = Version{"one", {"one"}, 100},
         .disk = "one",
         .incoming = {"two", {"two"}, 200},
         .applied = true,
         .journal = "two away Lap",
         .fetch = {k},
         .files = {"notes (Desk copy).txt=one"},
         .kept = "notes.txt|notes (Desk copy).txt|Desk"},
        {.name = "both edited, ours newer: theirs arrives as a copy",
         .key = k,
         .local = Version{"one", {"one"}, 300},
         .disk = "one",
         .incoming = {"two", {"two"}, 200},
         .applied = true,
         .journal = "one Desk",
         .fetch = {copy_key + " from " + k},
         .files = {"notes.txt=one"},
         .kept = "notes.txt|notes (Lap copy).txt|Lap"},
        {.name = "a copy name that is taken gets a number",
         .key = k,
         .local = Version{"one", {"one"}, 300},
         .disk = "one",
         .also_disk = {"notes (Lap copy).txt=three"},
         .incoming = {"two", {"two"}, 200},
         .applied = true,
         .journal = "one Desk",
         .fetch = {folder_key("notes (Lap copy 2).txt") + " from " + k},
         .files = {"notes (Lap copy).txt=three", "notes.txt=one"},
         .kept = "notes.txt|notes (Lap copy 2).txt|Lap"},
        {.name = "edited here since the last gather: a conflict, not an overwrite",
         .key = k,
         .local = Version{"one", {"one"}, 100},
         .disk = "three",
         .incoming = {"two", {"one", "two"}, 200},
         .applied = true,
         .journal = "three Desk",
         .fetch = {copy_key + " from " + k},
         .files = {"notes.txt=three"},
         .kept = "notes.txt|notes (Lap copy).txt|Lap"},
        {.name = "removed there after seeing ours: moved into Removed by sync",
         .key = k,
         .local = Version{"one", {"one"}, 100},
         .disk = "one",
         .incoming = {"", {"one"}, 200, true},
         .applied = true,
         .journal = "- gone Lap",
         .files = {"data/Removed by sync/<day>/notes.txt=one"}},
        {.name = "removed twice in a day: both removed versions stay",
         .key = k,
         .local = Version{"one", {"one"}, 100},
         .disk = "one",
         .also_disk = {"data/Removed by sync/<day>/notes.txt=two"},
         .incoming = {"", {"one"}, 200, true},
         .applied = true,
         .journal = "- gone Lap",
         .files = {"data/Removed by sync/<day>/notes 2.txt=one", "data/Removed by sync/<day>/notes.txt=two"}},
        {.name = "removed there before our edit: ours goes out again",
         .key = k,
         .local = Version{"two", {"one", "two"}, 100},
         .disk = "two",
         .incoming = {"", {"one"}, 200, true},
         .applied = true,
         .journal = "two Desk",
         .files = {"notes.txt=two"}},
        {.name = "removed on both",
         .key = k,
         .local = Version{"", {"one"}, 100, true},
         .incoming = {"", {"one"}, 200, true},
         .journal = "- gone Lap"},
        {.name = "missing here, a history in common: taken",
         .key = k,
         .local = Version{"one", {"one"}, 100},
         .incoming = {"two", {"one", "two"}, 50},
         .applied = true,
         .journal = "two away Lap",
         .fetch = {k}},
        {.name = "removed here earlier, another version there: taken",
         .key = k,
         .local = Version{"", {"one"}, 100, true},
         .incoming = {"two", {"two"}, 200},
         .applied = true,
         .journal = "two away Lap",
         .fetch = {k}},
        {.name = "still waiting for a content: theirs taken",
         .key = k,
         .local = Version{"three", {"three"}, 300, false, true},
         .incoming = {"two", {"two"}, 200},
         .applied = true,
         .journal = "two away Lap",
         .fetch = {k}},
        {.name = "a folder not synced here: journalled to pass on, nothing written",
         .key = elsewhere,
         .incoming = {"two", {"two"}, 200},
         .applied = true,
         .journal = "two away Lap",
         .fetch = {elsewhere}},
        {.name = "a name that never syncs is ignored",
         .key = folder_key(".env"),
         .incoming = {"two", {"two"}, 200},
         .journal = "(none)"},
        {.name = "a key that does not parse is ignored",
         .key = "x/nothing",
         .incoming = {"two", {"two"}, 200},
         .journal = "(none)"},
        {.name = "schedule.json, ours newer: stays",
         .key = schedule,
         .local = Version{"one", {"one"}, 300},
         .disk = "one",
         .incoming = {"two", {"two"}, 200},
         .journal = "one Desk",
         .files = {"data/schedule.json=one"}},
        {.name = "schedule.json, theirs newer: taken whole",
         .key = schedule,
         .local = Version{"one", {"one"}, 100},
         .disk = "one",
         .incoming = {"two", {"two"}, 200},
         .applied = true,
         .journal = "two away Lap",
         .fetch = {schedule},
         .files = {"data/schedule.json=one"}},
        {.name = "rules.md with its bytes along: the lines of both",
         .key = rules,
         .local = Version{"ours", {"ours"}, 300},
         .disk = "ours",
         .incoming = {"theirs", {"theirs"}, 200},
         .with_data = true,
         .applied = true,
         .journal = "merged Desk",
         .files = {"data/rules.md=merged"}},
        {.name = "rules.md without its bytes: taken whole",
         .key = rules,
         .local = Version{"ours", {"ours"}, 300},
         .disk = "ours",
         .incoming = {"theirs", {"theirs"}, 200},
         .applied = true,
         .journal = "theirs away Lap",
         .fetch = {rules},
         .files = {"data/rules.md=ours"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new Desk for each case, so no journal entry, file or kept copy carries over from the
        // case before.
        Desk desk;
        if (c.local) desk.hold(c.key, *c.local);
        if (c.disk) write(desk.path_of(c.key), content(*c.disk));
        for (const auto& file : c.also_disk) {
            // Splits "path=content" at the first equals sign, so the paths used here must not
            // contain one.
            auto equals = file.find('=');
            std::string rel = file.substr(0, equals);
            // Puts today's date where files() shows "<day>". The case about removing twice needs
            // the earlier file in today's folder, so that the name is taken and the next one
            // becomes "notes 2.txt".
            if (auto day = rel.find("<day>"); day != rel.npos)
                rel.replace(day, 5, local_day(std::chrono::system_clock::now()));
            const bool in_data = rel.starts_with("data/");
            const fs::path base = in_data ? desk.data() : desk.folder();
            // Five is the length of "data/", which only marks the base folder and is cut off
            // before writing.
            write(base / rel.substr(in_data ? 5 : 0), content(file.substr(equals + 1)));
        }
        ReceivedChange change{.key = c.key, .item = item_of(c.incoming, kLapId, "Lap")};
        // Sends the bytes along with the change. With them rules.md can be merged at once and
        // nothing is fetched; without them the same change is adopted whole and its content has to
        // be fetched.
        if (c.with_data) change.data = base64_encode(content(c.incoming.h));
        FetchList fetch;
        EXPECT_EQ(apply_file_item(desk.sync(), change, "Lap", fetch), c.applied);
        EXPECT_EQ(desk.journal_state(c.key), c.journal);
        std::vector<std::string> fetched;
        // An item carries a src when the content must be asked for under another key than the one
        // it will be stored under. For a conflict this reads "<key of the copy> from <key of
        // notes.txt>".
        for (const auto& [key, item] : fetch) fetched.push_back(key + (item.src ? " from " + *item.src : ""));
        EXPECT_EQ(fetched, c.fetch);
        EXPECT_EQ(desk.files(), c.files);
        EXPECT_EQ(desk.newest_kept(), c.kept);
    }
}

// Checks the journal after a conflict that ours wins. Lap's version must be a complete entry of
// its own, and our entry must show that it has seen Lap's, or the two computers would find the
// same conflict again when ours travels back.
TEST(SyncApply, a_copy_of_theirs_is_journalled_under_its_own_key_and_ours_then_descends_from_theirs) {
    Desk desk;
    const std::string k = folder_key("notes.txt");
    // Ours is from 300 and theirs from 200, with no content in common, so ours keeps the name.
    desk.hold(k, {"one", {"one"}, 300});
    write(desk.folder() / "notes.txt", content("one"));
    FetchList fetch;
    ASSERT_TRUE(apply_file_item(desk.sync(), {.key = k, .item = item_of({"two", {"two"}, 200}, kLapId, "Lap")},
                                "Lap", fetch));
    auto journal = desk.sync().index().lock();
    const Item* copy = journal->find(folder_key("notes (Lap copy).txt"));
    ASSERT_TRUE(copy);
    // The copy is journalled before its bytes arrive, so it is marked as waiting.
    EXPECT_TRUE(copy->away);
    EXPECT_EQ(copy->h, hash_of("two"));
    EXPECT_EQ(copy->hist, std::vector<std::string>{hash_of("two")});
    EXPECT_EQ(copy->src, k);
    // The copy keeps Lap's time and device id rather than those of the moment it was set aside on
    // Desk.
    EXPECT_EQ(copy->at, 200);
    EXPECT_EQ(copy->dev, kLapId);
    // Lap sees its own version in our history and takes ours over.
    EXPECT_EQ(journal->find(k)->hist, (std::vector<std::string>{hash_of("two"), hash_of("one")}));
}

// Every computer has to pick the same winner from the same two versions, so the order must not
// depend on which side asks.
TEST(SyncApply, the_order_of_versions_is_time_then_device) {
    Item a;
    a.at = 5;
    a.dev = "b";
    Item b = a;
    b.dev = "a";
    // Both times are 5, so the device id decides and "b" beats "a".
    EXPECT_TRUE(newer_than(a, b));
    EXPECT_FALSE(newer_than(b, a));
    // A version is not newer than itself, so the order is strict.
    EXPECT_FALSE(newer_than(a, a));
    b.at = 6;
    // Time comes first: 6 beats 5 even though the device id "a" is the smaller one.
    EXPECT_TRUE(newer_than(b, a));
}

TEST(SyncApply, copy_names_keep_the_extension_and_drop_what_names_cannot_hold) {
    // A leading dot does not start an extension, so the whole name goes before the bracket.
    EXPECT_EQ(conflict_copy_name(".bashrc", "Mac"), ".bashrc (Mac copy)");
    // Only the part after the last dot is the extension, and the folder in front is left as it is.
    EXPECT_EQ(conflict_copy_name("docs/notes.old.md", "Mac"), "docs/notes.old (Mac copy).md");
    // The colon and the slash are dropped from the device name and the rest is kept, so "2/3"
    // becomes "23".
    EXPECT_EQ(conflict_copy_name("a.txt", "Ana's Mac: 2/3"), "a (Ana's Mac 23 copy).txt");
    EXPECT_EQ(conflict_copy_name("a.txt", "Mac", 3), "a (Mac copy 3).txt");
    // Control characters and slashes go, while dots stay. "Lap\n\t../x" becomes "Lap..x", and
    // without a slash a device name cannot move the copy into another folder.
    EXPECT_EQ(conflict_copy_name("a.txt", "Lap\n\t../x"), "a (Lap..x copy).txt");
    // The choice depends on the root as well as the name. The program's own rules files are joined
    // line by line, a rules.md lying elsewhere in a synced folder is an ordinary file of which
    // both versions are kept, and for schedule.json the newest wins outright.
    EXPECT_EQ(rules_merge_choice("s", "rules.md"), MergeMode::Lines);
    EXPECT_EQ(rules_merge_choice("f:x", ".quorvane/rules.md"), MergeMode::Lines);
    EXPECT_EQ(rules_merge_choice("f:x", "rules.md"), MergeMode::Both);
    EXPECT_EQ(rules_merge_choice("s", "schedule.json"), MergeMode::Newest);
}

TEST(SyncApply, the_thirty_first_kept_copy_pushes_out_the_oldest) {
    Desk desk;
    // Notes f0 to f30, which is 31 entries. The list holds the newest first, so f30 ends up in
    // front, f0 falls off the end and f1 becomes the last.
    for (int i = 0; i < 31; ++i) note_kept_copy(desk.sync(), "f" + std::to_string(i), "c", "Lap");
    auto cfg = desk.sync().cfg().lock();
    ASSERT_EQ(cfg->kept.size(), kMostKeptCopies);
    EXPECT_EQ(cfg->kept.front().get_object().at("file").get_string(), "f30");
    EXPECT_EQ(cfg->kept.back().get_object().at("file").get_string(), "f1");
    EXPECT_TRUE(fs::exists(desk.data() / "sync" / "devices.json"));
}

// One arrival of a fetched content. An empty rel stands for a key in a folder that is not synced
// here, and an empty error means the task reports success, which includes contents that were
// dropped because the journal had moved on.
struct ReceiveCase {
    std::string name;
    std::string rel;                // in the synced folder
    std::optional<Version> journal; // the key's item when the content arrives
    std::string sent;               // the temporary file's content
    // The content Lap announced. When sent differs from it, the bytes do not match the announced
    // hash.
    std::string wanted = "two";
    // Whether this content is in the journalled history decides its fate. With history {"one",
    // "two"}, a file holding "one" is simply replaced, while one holding "three" is first kept as
    // a Desk copy.
    std::optional<std::string> disk;  // the target's content before
    std::string error;                // "" on success
    // True when the received part is left where it was: in the cases here, when the key is not
    // wanted on this computer and when the target's folder cannot be made. In the others the part
    // is gone afterwards, whether it was placed, dropped or refused.
    bool temp_stays = false;
    std::vector<std::string> files;
    std::string kept;
};

TEST(SyncApply, a_received_content_is_checked_before_it_takes_its_place) {
    // The target of the link "out" in every Desk. It lives as long as the whole test, and each
    // case checks that it is still empty.
    TempDir outside;
    const std::vector<ReceiveCase> cases = {
        {.name = "placed", .rel = "a/notes.txt", .journal = Version{"two", {"two"}, 200, false, true}, .sent = "two",
         .files = {"a/notes.txt=two"}},
        {.name = "not wanted here", .rel = "", .sent = "two", .error = std::string(kNotWantedHereText),
         .temp_stays = true},
        {.name = "a linked folder leading out", .rel = "out/notes.txt", .sent = "two",
         .error = std::string(kLeadsOutsideText), .files = {}},
        {.name = "changed while it was sent", .rel = "notes.txt", .journal = Version{"two", {"two"}, 200, false, true},
         .sent = "three", .error = std::string(kChangedWhileSentText)},
        {.name = "no longer wanted: dropped", .rel = "notes.txt", .journal = Version{"three", {"three"}, 300},
         .sent = "two", .disk = "three", .files = {"notes.txt=three"}},
        {.name = "removed meanwhile: dropped", .rel = "notes.txt", .journal = Version{"", {"two"}, 300, true},
         .sent = "two"},
        {.name = "a folder that cannot be made", .rel = "blocker/notes.txt", .sent = "two",
         .error = "(folder error)", .temp_stays = true, .files = {"blocker=one"}},
        {.name = "a version nobody journalled is kept beside", .rel = "notes.txt",
         .journal = Version{"two", {"one", "two"}, 200, false, true}, .sent = "two", .disk = "three",
         .files = {"notes (Desk copy).txt=three", "notes.txt=two"}, .kept = "notes.txt|notes (Desk copy).txt|Desk"},
        {.name = "a version in the history is replaced", .rel = "notes.txt",
         .journal = Version{"two", {"one", "two"}, 200, false, true}, .sent = "two", .disk = "one",
         .files = {"notes.txt=two"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Desk desk;
        // A path such as "out/notes.txt" looks as if it lies inside the synced folder but resolves
        // outside it, so the task has to refuse it.
        fs::create_symlink(outside.path(), desk.folder() / "out");
        // A plain file stands where the folder "blocker" would be needed, so making the parent of
        // "blocker/notes.txt" fails.
        if (c.rel.starts_with("blocker/")) write(desk.folder() / "blocker", content("one"));
        const std::string key = c.rel.empty() ? "x/f:" + std::string(kOtherFolderId) + "/notes.txt" : folder_key(c.rel);
        if (c.journal) desk.hold(key, *c.journal);
        if (c.disk) write(desk.folder() / c.rel, content(*c.disk));
        // Lies under the data folder's sync folder, which files() skips, so the test asks for this
        // path separately when checking whether the part remains.
        const fs::path temp = desk.data() / "sync" / "parts" / "incoming";
        write(temp, content(c.sent));

        // What the fetch list asked for, which may no longer be what the journal wants. In the "no
        // longer wanted" case this is "two" while the journal has moved on to "three", so the
        // arrival is dropped without an error.
        const Item wanted = item_of({c.wanted, {c.wanted}, 200}, kLapId, "Lap");
        auto received = receive_file_task(desk.sync(), {key, wanted}, temp);
        if (c.error.empty()) {
            EXPECT_TRUE(received) << (received ? "" : received.error());
        } else {
            ASSERT_FALSE(received);
            // The text of a folder error is not fixed here; it only has to say something.
            if (c.error != "(folder error)") EXPECT_EQ(received.error(), c.error);
            else EXPECT_FALSE(received.error().empty());
        }
        EXPECT_EQ(fs::exists(temp), c.temp_stays);
        std::vector<std::string> files = desk.files();
        std::erase_if(files, [](const std::string& f) { return f.starts_with("data/sync/") || f.starts_with("out"); });
        EXPECT_EQ(files, c.files);
        EXPECT_EQ(desk.newest_kept(), c.kept);
        // Holds for every case, not just the one that goes through the link.
        EXPECT_TRUE(fs::is_empty(outside.path()));
    }
}

// Placing a file must leave the journal in the state a gather would reach by itself. Otherwise the
// next gather would take the received file for a local edit and send it out again.
TEST(SyncApply, a_placed_content_is_no_longer_away_and_the_next_gather_does_not_hash_it) {
    Desk desk;
    const std::string key = folder_key("notes.txt");
    desk.hold(key, {"two", {"two"}, 200, false, true});
    const fs::path temp = desk.data() / "incoming";
    write(temp, content("two"));
    ASSERT_TRUE(receive_file_task(desk.sync(), {key, item_of({"two", {"two"}, 200}, kLapId, "Lap")}, temp));
    // Read after the file was placed, through a lock that ends with the statement. It is the
    // number that the gather below must leave unchanged.
    const std::uint64_t seq = desk.sync().index().lock()->seq();
    {
        // The braces end this lock before gather_items runs on the same Sync.
        auto journal = desk.sync().index().lock();
        const Item* placed = journal->find(key);
        EXPECT_FALSE(placed->away);
        // "two\n" is four bytes.
        EXPECT_EQ(placed->size, 4u);
        // A file time has been recorded too, so size and time together describe the placed file.
        EXPECT_GT(placed->mt, 0u);
    }
    // False means that the gather found nothing new.
    EXPECT_FALSE(gather_items(desk.sync(), true));
    EXPECT_EQ(desk.sync().index().lock()->seq(), seq);
}

// Follows received files through to the parts of the program that read them, using real texts
// instead of the named contents.
TEST(SyncApply, a_received_skill_reaches_the_registry_and_merged_rules_reach_the_rules_reader) {
    TempDir home;
    // Points the home folder at a temporary one for the length of the test, the same folder that
    // is given to Sync as home. The "x/u/" key below lies under it.
    testing::ScopedEnv profile("USERPROFILE", home.path().c_str());
    TempDir data;
    Cfg cfg;
    cfg.id = kDeskId;
    cfg.name = "Desk";
    auto sync = std::make_shared<Sync>(SyncParts{.data_dir = data.path(),
                                                 .home = home.path(),
                                                 .store = std::make_shared<Store>(data.path()),
                                                 .cfg = std::move(cfg),
                                                 .token_lock = testing::reversing_token_lock()});
    Runtime runtime{RuntimeOptions{.threads = 1, .blocking_threads = 1}};
    SkillsState registry{std::make_shared<Store>(data.path()), runtime};
    // As start-up installs it.
    set_received_file_hook([&](std::string_view root, std::string_view rel) {
        // Other received files, such as rules.md, do not cause a scan.
        if (is_skill_file(root, rel)) scan_skills(registry);
    });

    const std::string skill = "---\nname: deploy\ndescription: Ships it.\n---\nSteps\n";
    const std::string key = "x/u/.claude/skills/deploy/SKILL.md";
    Item wanted = item_of({"two", {"two"}, 200}, kLapId, "Lap");
    // item_of filled in the hash of "two". The task checks the arriving bytes against this hash,
    // so it has to be that of the real skill text.
    wanted.h = short_hash(skill);
    FetchList fetch;
    ASSERT_TRUE(apply_file_item(*sync, {.key = key, .item = wanted}, "Lap", fetch));
    write(data / "incoming", skill);
    // Uses the entry that the apply call queued, so the two steps are tested together.
    ASSERT_TRUE(receive_file_task(*sync, fetch.at(0), data / "incoming"));
    std::vector<std::string> names;
    // Read straight after the task returned, so the new skill must be in the registry by then
    // without a separate scan.
    for (const auto& s : registry.skills()) names.push_back(s.name);
    EXPECT_EQ(names, std::vector<std::string>{"deploy"});

    const std::string ours = "# Rules\n- keep tests\n- be brief\n";
    const std::string theirs = "# Rules\n- be brief\n- use tabs\n";
    write(data / "rules.md", ours);
    Item held = item_of({"ours", {"ours"}, 300}, kDeskId, "Desk");
    // Hash and history are set to the text just written, so the journal agrees with the file and
    // it does not look edited since.
    held.h = short_hash(ours);
    held.hist = {held.h};
    record_received(*sync->index().lock(), "x/s/rules.md", held);
    ReceivedChange rules{.key = "x/s/rules.md", .item = item_of({"theirs", {"theirs"}, 200}, kLapId, "Lap"),
                         .data = base64_encode(theirs)};
    rules.item.h = short_hash(theirs);
    rules.item.hist = {rules.item.h};
    ASSERT_TRUE(apply_file_item(*sync, rules, "Lap", fetch));
    // Our lines come first in their own order, then the one that only theirs has. The heading and
    // "be brief" are in both and appear once.
    EXPECT_EQ(rules_in_file(data / "rules.md"), (std::vector<std::string>{"keep tests", "be brief", "use tabs"}));
    // The hook refers to the local registry, so it is taken out before the registry goes away.
    set_received_file_hook({});
}

}  // namespace
}  // namespace qv

namespace qv {
namespace {

using testing::AppFixture;

// The common part of a change made on Lap at a given time. The helpers below add the value, hash
// or removal mark that their kind of item needs.
Item from_lap(std::int64_t at) {
    Item item;
    item.at = at;
    item.dev = kLapId;
    item.dn = "Lap";
    return item;
}

// The pane carries no messages, because those travel as items of their own and are put into the
// chat by the merge. The hash is taken from the finished value as written JSON.
ReceivedChange chat_change(std::string id, std::string title, std::int64_t at) {
    Item item = from_lap(at);
    item.v = json::object{{"id", id}, {"title", std::move(title)}, {"fref", nullptr},
                          {"panes", json::array{json::object{{"id", "p"}}}}};
    item.h = short_hash(write_json(*item.v));
    return {.key = "c/" + id, .item = std::move(item)};
}

// The `after` value names the message this one follows, or nothing for the first. The chat's id is
// only in the key, "m/<chat>/<message>", while the message's own id is in both the key and the
// value.
ReceivedChange message_change(std::string chat, std::string id, std::optional<std::string> after, std::int64_t made) {
    Item item = from_lap(100);
    item.v = json::object{{"id", id}, {"role", "user"}, {"text", "text " + id}};
    item.h = short_hash(write_json(*item.v));
    item.after = std::move(after);
    item.made = made;
    item.by = kLapId;
    return {.key = "m/" + chat + "/" + id, .item = std::move(item)};
}

// A removal carries no value and no hash, just the key, the time and the mark.
ReceivedChange removal(std::string key, std::int64_t at) {
    Item item = from_lap(at);
    item.gone = true;
    return {.key = std::move(key), .item = std::move(item)};
}

ReceivedChange setting_change(std::string name, json::value value, std::int64_t at) {
    Item item = from_lap(at);
    // Hashed before the value is moved into the item on the next line.
    item.h = short_hash(write_json(value));
    item.v = std::move(value);
    return {.key = "s/" + std::move(name), .item = std::move(item)};
}

// "id:title[message ids]" of each chat, joined by spaces.
std::string describe_chats(const json::array& chats) {
    std::string out;
    for (const auto& chat : chats) {
        if (!out.empty()) out += ' ';
        if (!chat.is_object()) {
            // An entry that is not a chat is shown as its JSON, so the stray 7 in the first case
            // must survive the merge and be visible.
            out += write_json(chat);
            continue;
        }
        const json::object& object = chat.get_object();
        out += std::string(object.at("id").get_string());
        if (const json::value* title = object.if_contains("title")) out += ":" + std::string(title->get_string());
        const json::value* panes = object.if_contains("panes");
        // Without panes there are no brackets, so "old:Old" differs from "N:New[]", which has a
        // pane with an empty list.
        if (!panes) continue;
        out += '[';
        bool first = true;
        // Only the first pane is read. It must have a "messages" list, even an empty one, because
        // at() throws when the key is missing.
        for (const auto& message : panes->get_array().at(0).get_object().at("messages").get_array()) {
            if (!first) out += ',';
            first = false;
            out += std::string(message.get_object().at("id").get_string());
        }
        out += ']';
    }
    return out;
}

// A program on the headless shell, which Lap's pages reach.
class MergeDesk {
public:
    Sync& sync() { return *m_fixture.app().state<Sync>(); }

    std::string chats_file() {
        // Tells a list that was never written from one that was written empty, which reads as "".
        if (!fs::exists(m_fixture.data() / "chats.json")) return "(no file)";
        auto list = read_store_file(m_fixture.data(), "chats");
        return list && list->is_array() ? describe_chats(list->get_array()) : "(not a list)";
    }

    // The `synced` events since `since` emits, as "chats=... gone=...".
    std::vector<std::string> synced_since(std::size_t since) {
        // Events before `since` are skipped, so a test can leave out those caused by its own
        // preparation.
        std::vector<std::string> out;
        auto emitted = m_fixture.emitted("synced");
        for (std::size_t i = since; i < emitted.size(); ++i) {
            const json::object& payload = emitted[i].payload.get_object();
            std::string gone;
            for (const auto& id : payload.at("gone").get_array())
                gone += (gone.empty() ? "" : ",") + std::string(id.get_string());
            out.push_back("chats=" + describe_chats(payload.at("chats").get_array()) + " gone=" + gone);
        }
        return out;
    }

    AppFixture m_fixture;
};

// The pages in `before` are applied one after another to build the starting list. An empty
// `synced` expects that the tested page emits no event at all.
struct MergeCase {
    std::string name;
    std::optional<std::string> chats_json;  // written first
    std::vector<std::vector<ReceivedChange>> before;
    std::vector<ReceivedChange> page;
    std::size_t applied = 0;
    std::string chats;
    std::vector<std::string> synced;
};

TEST(SyncApply, a_page_of_chats_is_merged_into_the_chat_list) {
    // The applied count is not the number of visible changes: an older title or a mismatched value
    // counts 1 and leaves the list alone, but the key starting with "q/" is not counted. A new
    // chat goes to the front, so after A and then B the list is B, A, and renaming A leaves it
    // second.
    const std::vector<MergeCase> cases = {
        {.name = "a new chat with three messages goes first, once",
         .chats_json = R"([{"id":"old","title":"Old"},7])",
         .page = {chat_change("N", "New", 100), message_change("N", "1", std::nullopt, 1),
                  message_change("N", "2", "1", 2), message_change("N", "3", "2", 3)},
         .applied = 4,
         .chats = "N:New[1,2,3] old:Old 7",
         .synced = {"chats=N:New[1,2,3] gone="}},
        {.name = "an older change of a chat is skipped",
         .before = {{chat_change("A", "First", 200)}},
         .page = {chat_change("A", "Older", 100)},
         .applied = 1,
         .chats = "A:First[]"},
        {.name = "a change at the same time from a smaller device id is skipped",
         .before = {{chat_change("A", "First", 200)}},
         .page = {[] {
             auto change = chat_change("A", "Same time", 200);
             // The time equals that of the chat already held, so the device id decides. This one
             // ends in 0 and Lap's ends in 2, so the change loses.
             change.item.dev = "00000000-0000-4000-8000-000000000000";
             return change;
         }()},
         .applied = 1,
         .chats = "A:First[]"},
        {.name = "a chat already listed is replaced where it stands",
         .before = {{chat_change("A", "First", 100)}, {chat_change("B", "Second", 100)}},
         .page = {chat_change("A", "Renamed", 300)},
         .applied = 1,
         .chats = "B:Second[] A:Renamed[]",
         .synced = {"chats=A:Renamed[] gone="}},
        {.name = "a removed chat leaves the list",
         .before = {{chat_change("A", "First", 100), message_change("A", "1", std::nullopt, 1)}},
         .page = {removal("c/A", 200)},
         .applied = 1,
         .chats = "",
         .synced = {"chats= gone=A"}},
        {.name = "the removal of a chat not listed changes nothing",
         .chats_json = R"([{"id":"old","title":"Old"}])",
         .page = {removal("c/Z", 200)},
         .applied = 1,
         .chats = "old:Old"},
        {.name = "a damaged list counts as empty",
         .chats_json = "[{\"id\":",
         .page = {chat_change("N", "New", 100)},
         .applied = 1,
         .chats = "N:New[]",
         .synced = {"chats=N:New[] gone="}},
        {.name = "a chat item whose value names another chat is refused",
         .before = {{chat_change("A", "Real", 100), message_change("A", "1", std::nullopt, 1)}},
         .page = {[] {
             auto change = chat_change("A", "Impostor", 300);
             // The key says "zzz" but the value still has the id "A". Adopting it would let an
             // item for one chat rewrite another.
             change.key = "c/zzz";
             return change;
         }()},
         .applied = 1,
         .chats = "A:Real[1]"},
        {.name = "a message item whose value names another message is refused",
         .before = {{chat_change("A", "Real", 100), message_change("A", "1", std::nullopt, 1)}},
         .page = {[] {
             auto change = message_change("A", "1", std::nullopt, 2);
             // The same mismatch for a message: the key names message 2, the value message 1.
             change.key = "m/A/2";
             return change;
         }()},
         .applied = 1,
         .chats = "A:Real[1]"},
        {.name = "a page without chats leaves the list alone",
         .page = {setting_change("pemmo_model", "dark", 100), {.key = "q/unknown", .item = from_lap(100)}},
         .applied = 1,
         .chats = "(no file)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MergeDesk merge;
        // Written before any page is applied, so the merge finds it as the existing list.
        if (c.chats_json) write(merge.m_fixture.data() / "chats.json", *c.chats_json);
        for (const auto& page : c.before) (void)apply_received_items(merge.sync(), page, "Lap");
        // Counted after the preparing pages, so synced_since() shows just what the tested page
        // emitted.
        const std::size_t emitted = merge.m_fixture.emitted("synced").size();
        AppliedPage applied = apply_received_items(merge.sync(), c.page, "Lap");
        EXPECT_EQ(applied.applied, c.applied);
        EXPECT_FALSE(applied.error);
        EXPECT_EQ(merge.chats_file(), c.chats);
        EXPECT_EQ(merge.synced_since(emitted), c.synced);
    }
}

}  // namespace
}  // namespace qv

namespace qv {
namespace {

// Covers three outcomes in one page: settings that are adopted, one that is older than ours, and
// names that are not shared and must leave neither a value in the file nor an entry in the
// journal.
TEST(SyncApply, received_settings_are_written_in_place_except_those_that_stay_here) {
    MergeDesk desk;
    // The layout gets its journal time from the first page, which sets it to {"w":2} at 300. The
    // tested page then offers {"w":3} from 200, which is too old.
    write(desk.m_fixture.data() / "settings.json", R"({"pemmo_model":"light","layout":{"w":1},"trio":{"a":1}})");
    (void)apply_received_items(desk.sync(), {setting_change("layout", json::object{{"w", 2}}, 300)}, "Lap");

    const std::vector<ReceivedChange> page = {
        setting_change("pemmo_model", "blue", 200),
        setting_change("pemmo_model", "dark", 250),       // later in the page: replaces the queued value
        setting_change("layout", json::object{{"w", 3}}, 200),  // older than the layout we hold
        setting_change("trio", "x", 500),
        setting_change("sync", false, 500),
        setting_change("remote", true, 500),
        setting_change("folders", json::array{"/elsewhere"}, 500),
        setting_change("copies", json::array{"/elsewhere"}, 500),
        setting_change("openai_token", "t", 500),
        setting_change("skills", json::object{{"tidy", true}}, 200),
    };
    AppliedPage applied = apply_received_items(desk.sync(), page, "Lap");
    EXPECT_FALSE(applied.error);
    EXPECT_EQ(applied.applied, 3u);
    auto settings = read_store_file(desk.m_fixture.data(), "settings");
    // Compared as text, so the order of keys counts as well. Changed settings keep their position,
    // the new "skills" goes to the end, and "trio" still has its local value.
    EXPECT_EQ(write_json(*settings), R"({"pemmo_model":"dark","layout":{"w":2},"trio":{"a":1},"skills":{"tidy":true}})");
    auto journal = desk.sync().index().lock();
    for (std::string_view stays : {"s/trio", "s/sync", "s/remote", "s/folders", "s/copies", "s/openai_token"})
        EXPECT_FALSE(journal->find(stays)) << stays;
    // The hash is of the JSON text, so the quotation marks around the string are part of it.
    EXPECT_EQ(journal->find("s/pemmo_model")->h, short_hash("\"dark\""));
    EXPECT_EQ(journal->find("s/layout")->at, 300);
}

// A received setting has to pass two checks: its name must be one that is shared, and its value
// must have the shape and size expected for that name.
TEST(SyncApply, only_the_settings_this_program_shares_are_taken_each_in_its_own_shape) {
    const json::value pick = json::object{{"kind", "claude"}, {"model", "opus"}, {"level", "high"}, {"fast", false}};
    // A complete result row. The refused case below replaces it with a plain string and keeps the
    // rest the same, so the row alone is what gets it refused.
    const json::value row = json::object{{"id", "m"},      {"name", "M"},       {"ok", json::array{true, false}},
                                         {"right", 1},     {"firstMs", 20},     {"totalMs", 90}};
    struct Case {
        std::string name;
        json::value value;
        bool taken;
    };
    // Most names come with an accepted and a refused value that differ little, such as a pemmobar
    // x of 0.25 against 3, or a cap of 20.5 against -5. In the size cases one string alone fills
    // the limit, so the keys and quotation marks around it push the value over. The last rows are
    // names that are not shared, refused whatever they hold.
    const std::vector<Case> cases = {
        {"last", pick, true},
        {"last", json::object{{"kind", "auto"}}, true},
        {"last", nullptr, true},
        {"last", json::object{{"evil", true}}, false},
        {"last", json::object{{"kind", ""}}, false},
        {"last", json::object{{"kind", "claude"}, {"model", 5}}, false},
        {"layout", json::object{{"cols", json::array{1, 2}}}, true},
        {"layout", json::object{{"pad", std::string(kMaxLayoutBytes, 'x')}}, false},
        {"layout", "wide", false},
        {"backup", json::object{{"auto", true}, {"caps", json::object{{"claude", 20.5}}}}, true},
        {"backup", json::object{{"auto", true}, {"caps", json::object{{"claude", -5}}}}, false},
        {"tools_ok", json::object{{"files", json::object{{"is", "h1"}, {"tools", json::array{"read"}}}}}, true},
        {"tools_ok", json::object{{"files", json::object{{"is", "h1"}, {"tools", "read"}}}}, false},
        {"pemmo_talk", json::object{{"talk", true}, {"captions", false}, {"voice", "kokoro"}}, true},
        {"pemmo_talk", json::object{{"talk", "yes"}, {"captions", false}, {"voice", "kokoro"}}, false},
        {"pemmobar", json::object{{"x", 0.25}}, true},
        {"pemmobar", json::object{{"x", 3}}, false},
        {"pemmo_model", "haiku", true},
        {"pemmo_model", json::value(std::string(300, 'h')), false},
        {"pemmo_winner", 7, false},
        {"pemmo_results", json::object{{"rows", json::array{row}}, {"best", "m"}, {"perfect", false}}, true},
        {"pemmo_results", json::object{{"rows", json::array{"m"}}, {"best", "m"}, {"perfect", false}}, false},
        {"skills", json::object{{"tidy", false}}, true},
        {"skills", json::object{{"tidy", 1}}, false},
        {"servers_off", json::array{"files"}, true},
        {"servers_off", json::array{1}, false},
        {"team", json::object{{"order", json::object{{"think", json::array{"claude"}}}}, {"parallel", 2}}, true},
        {"team", json::object{{"order", json::object()}, {"parallel", -1}}, false},
        {"tools_ok", json::object{{"big", json::object{{"is", std::string(kMostSettingBytes, 'h')}, {"tools", json::array()}}}},
         false},
        {"flood1", "x", false},
        {std::string(10000, 'n'), "x", false},
        {"__proto__", json::object{{"polluted", true}}, false},
        {"constructor", json::object(), false},
        {"picture_retailer", json::object{{"domain", "shop.example"}}, false},
    };
    for (const auto& c : cases) {
        // Shortened, because one name has 10000 characters and some values are as long as the size
        // limits.
        SCOPED_TRACE(c.name.substr(0, 40) + " = " + write_json(c.value).substr(0, 60));
        MergeDesk desk;
        ::testing::internal::CaptureStderr();
        AppliedPage applied = apply_received_items(desk.sync(), {setting_change(c.name, c.value, 100)}, "Lap");
        const std::string said = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(applied.applied, c.taken ? 1u : 0u);
        auto settings = read_store_file(desk.m_fixture.data(), "settings");
        // No settings file exists beforehand, so after a refusal there may be nothing to read, and
        // that counts as not written.
        const bool written = settings && settings->is_object() && settings->as_object().contains(c.name);
        EXPECT_EQ(written, c.taken);
        EXPECT_EQ(desk.sync().index().lock()->find("s/" + c.name) != nullptr, c.taken);
        // The message has to appear for each refused setting and must not appear for an accepted
        // one, so counter, file, journal and log all agree.
        EXPECT_EQ(said.find("were dropped") != std::string::npos, !c.taken) << said;
    }
}

// One page holds a setting that cannot be saved and a chat that can. The failure must be reported
// without holding back the chat.
TEST(SyncApply, settings_that_cannot_be_written_are_not_adopted_and_the_page_says_why) {
    MergeDesk desk;
    fs::create_directories(desk.m_fixture.data() / "settings.json");  // no file can be written there
    AppliedPage applied = apply_received_items(
        desk.sync(), {setting_change("pemmo_model", "dark", 200), chat_change("N", "New", 100)}, "Lap");
    ASSERT_TRUE(applied.error);
    EXPECT_NE(applied.error->find("Could not save"), std::string::npos) << *applied.error;
    EXPECT_EQ(applied.applied, 1u);  // the chat
    // The journal must not claim a value that the file does not have.
    EXPECT_FALSE(desk.sync().index().lock()->find("s/pemmo_model"));
    EXPECT_EQ(desk.chats_file(), "N:New[]");
    // Gathering then finds nothing to send back.
    EXPECT_FALSE(gather_items(desk.sync(), true));
}

// Pins the order of the three writes. The journal comes last, so it never records a merged chat
// before the list that holds it has been written.
TEST(SyncApply, merged_chats_are_written_in_the_chat_lists_crash_safe_order) {
    MergeDesk desk;
    std::vector<std::string> writes;
    // The hook fills a local vector by reference, so it is cleared again right after the merge.
    set_chat_list_write_hook_for_tests([&](std::string_view written) { writes.emplace_back(written); });
    (void)apply_received_items(desk.sync(), {chat_change("N", "New", 100)}, "Lap");
    set_chat_list_write_hook_for_tests({});
    EXPECT_EQ(writes, (std::vector<std::string>{"mark", "chats", "journal"}));
}

// A saved list that lacks a chat can mean two things: the page deleted it, or the page had not
// heard of it yet. The test walks through both with the same chat.
TEST(SyncApply, a_received_chat_outlives_a_page_save_made_before_the_page_took_it_in) {
    MergeDesk desk;
    (void)apply_received_items(desk.sync(),
                               {chat_change("N", "New", 100), message_change("N", "1", std::nullopt, 1),
                                message_change("N", "2", "1", 2)},
                               "Lap");
    // One event tells the page about the merge. The save that follows stands for one made before
    // the page acted on it.
    ASSERT_EQ(desk.synced_since(0).size(), 1u);
    // Builds the chat as the page would save it, with its messages inside the pane instead of as
    // separate items.
    auto page_chat = [](json::array messages) {
        return json::value(json::object{{"id", "N"},
                                        {"title", "New"},
                                        {"panes", json::array{json::object{{"id", "p"}, {"messages", messages}}}}});
    };
    // Same id, role and text as message_change() gives message 1, so the save does not look like
    // an edit.
    const json::value one = json::object{{"id", "1"}, {"role", "user"}, {"text", "text 1"}};
    const json::value two = json::object{{"id", "2"}, {"role", "user"}, {"text", "text 2"}};
    // The page saves its list from before the merge: the chat and its messages stay.
    ASSERT_TRUE(sync_chat_list(desk.sync(), json::array()));
    {
        // The lock ends with the braces, before the next save goes through the same journal.
        auto journal = desk.sync().index().lock();
        EXPECT_FALSE(journal->find("c/N")->gone);
        EXPECT_FALSE(journal->find("m/N/2")->gone);
    }
    // Once the page has saved the chat, what it leaves out was deleted there.
    ASSERT_TRUE(sync_chat_list(desk.sync(), json::array{page_chat(json::array{one, two})}));
    // The save before this one held both messages, so the page is known to have message 2. Leaving
    // it out now counts as deleting it, while message 1 stays.
    ASSERT_TRUE(sync_chat_list(desk.sync(), json::array{page_chat(json::array{one})}));
    auto journal = desk.sync().index().lock();
    EXPECT_TRUE(journal->find("m/N/2")->gone);
    EXPECT_FALSE(journal->find("m/N/1")->gone);
}

}  // namespace
}  // namespace qv
