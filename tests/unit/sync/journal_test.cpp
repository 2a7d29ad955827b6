/*
 * Checks the journal of synced items, in memory and on disk. Changes enter through record_change
 * or record_received while the index is locked; save_index then writes index.json whole or puts
 * numbered change files beside it, and load_index joins them again. Several tests compare the JSON
 * text of the journal in memory with that of a freshly loaded one, so a lost change or one applied
 * in the wrong order shows up as different text. The last test kills a writing process and looks
 * at what the next start makes of the remains.
 */
#include "sync/journal.h"

#include "sync/journal_file.h"
#include "sync/sync.h"
#include "sync_fixture.h"
#include "util/time.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

namespace qv {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

using testing::read_text;

// Sorted because a directory lists its entries in no fixed order, and the tests compare whole
// lists.
std::vector<std::string> file_names(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// The hash is the same whatever the value. record_change still gives each such item a new number,
// so the tests can change a value without working out a hash.
Item value_item(json::value v) {
    Item item;
    item.v = std::move(v);
    item.h = "h";
    return item;
}

std::string item_text(const Item& item) {
    std::string out;
    append_item_json(out, item);
    return out;
}

// Wraps one Sync over a folder of its own. The helpers lock the index for themselves, so a test
// that already holds the lock calls record_change directly instead.
class SyncJournal : public ::testing::Test {
protected:
    SyncJournal() : m_sync(testing::make_sync(m_data.path())) {}

    void change(std::string_view key, json::value v) {
        auto journal = m_sync->index().lock();
        record_change(*m_sync, *journal, key, value_item(std::move(v)));
    }
    std::expected<void, std::string> save() {
        auto journal = m_sync->index().lock();
        return save_index(m_data.path(), *journal);
    }
    std::string whole() {
        auto journal = m_sync->index().lock();
        return index_json_text(*journal);
    }
    fs::path sync_folder() const { return m_data.path() / "sync"; }

    // Declared before m_sync, which is built from its path; members are set up in the order of
    // declaration.
    TempDir m_data;
    std::shared_ptr<Sync> m_sync;
};

TEST_F(SyncJournal, a_change_gets_the_next_number_and_a_time_after_the_previous_one) {
    auto journal = m_sync->index().lock();
    const std::int64_t before = unix_millis_now();
    const Item& first = record_change(*m_sync, *journal, "s/a", value_item(1));
    EXPECT_EQ(first.seq, 1u);
    EXPECT_EQ(first.dev, "00000000-0000-4000-8000-000000000001");
    EXPECT_EQ(first.dn, "Desk");
    EXPECT_GE(first.at, before);
    // Copied, since the next change goes to the same key and `first` refers to the item in the
    // journal.
    const std::int64_t first_at = first.at;
    // Strictly later, even though both changes may well fall in the same millisecond: the time of
    // a change is pushed past the previous one and is not just the clock.
    EXPECT_GT(record_change(*m_sync, *journal, "s/a", value_item(2)).at, first_at);

    // A received item from a clock ahead of ours keeps its time; our next change goes past it.
    Item ahead = value_item(3);
    // Ten million milliseconds, close to three hours ahead, so the local clock cannot catch up
    // while the test runs.
    ahead.at = before + 10'000'000;
    ahead.dev = "other";
    const Item& received = record_received(*journal, "s/b", ahead);
    EXPECT_EQ(received.at, before + 10'000'000);
    EXPECT_EQ(received.dev, "other");
    // A received item keeps its time and device but takes the next local number, here after the
    // two changes to s/a.
    EXPECT_EQ(received.seq, 3u);

    // A removal counts for that rule too.
    Item removed = *journal->find("s/b");
    removed.gone = true;
    removed.v.reset();
    removed.h.clear();
    record_received(*journal, "s/b", removed);
    // The clock is still far behind the removed item, so the new time is that item's time plus one
    // millisecond.
    EXPECT_EQ(record_change(*m_sync, *journal, "s/b", value_item(4)).at, before + 10'000'001);
    // Three changes of our own and two received items, one number for each.
    EXPECT_EQ(journal->seq(), 5u);
}

// What a chat-list save keeps between saves: live chats counted through
// changes, removals and loads; a chat's revision slot following every change
// of its items, nested chat ids included; a copy with an identity of its own.
TEST_F(SyncJournal, live_chats_and_revision_slots_follow_the_changes) {
    {
        auto journal = m_sync->index().lock();
        // Fetched before chat a has any items and read through the same pointer after each change,
        // so the slot has to stay in place while the journal grows.
        const std::uint64_t* top = journal->chat_revision_slot("a");
        EXPECT_EQ(*top, 0u);
        record_change(*m_sync, *journal, "c/a", value_item(1));
        record_change(*m_sync, *journal, "c/a/b", value_item(2));
        EXPECT_EQ(journal->live_chats(), 2u);
        const std::uint64_t after_chats = *top;
        EXPECT_GT(after_chats, 0u);
        record_change(*m_sync, *journal, "m/a/b/x", value_item(3));  // a message of "a/b" may be one of "a"
        EXPECT_GT(*top, after_chats);
        // The slot and the lookup by id have to agree, for the nested chat on the next line as
        // well.
        EXPECT_EQ(*top, journal->chat_revision("a"));
        EXPECT_EQ(*journal->chat_revision_slot("a/b"), journal->chat_revision("a/b"));

        Item removed = *journal->find("c/a");
        removed.gone = true;
        removed.v.reset();
        // Removed twice on purpose: the count drops from 2 to 1 and stays there, because the
        // second removal finds the chat already gone.
        record_received(*journal, "c/a", removed);
        record_received(*journal, "c/a", removed);
        EXPECT_EQ(journal->live_chats(), 1u);
        // The reverse case: the first change brings the chat back and raises the count to 2, the
        // second finds it live and leaves the count alone.
        record_change(*m_sync, *journal, "c/a", value_item(4));
        record_change(*m_sync, *journal, "c/a", value_item(5));
        EXPECT_EQ(journal->live_chats(), 2u);

        const Index copy = *journal;
        EXPECT_NE(copy.identity(), journal->identity());
        EXPECT_EQ(copy.live_chats(), 2u);
    }
    // The block above has ended and released the index, which save() locks for itself.
    ASSERT_TRUE(save());
    {
        auto journal = m_sync->index().lock();
        Item removed = *journal->find("c/a/b");
        removed.gone = true;
        removed.v.reset();
        // This removal is saved after the first full save, so the load below must apply it on top
        // of the earlier items. c/a is left as the one live chat.
        record_change(*m_sync, *journal, "c/a/b", removed);
    }
    ASSERT_TRUE(save());
    EXPECT_EQ(load_index(m_data.path()).live_chats(), 1u);
}

TEST_F(SyncJournal, waiting_changes_and_root_bytes_count_what_they_should) {
    {
        auto journal = m_sync->index().lock();
        // Recorded in this order, the four items get the numbers 1 to 4, which the counts at the
        // end start from.
        auto file = [](std::uint64_t size, bool gone, bool away, std::string dev) {
            Item item;
            item.size = size;
            item.gone = gone;
            item.away = away;
            item.dev = std::move(dev);
            item.h = gone ? "" : "h";
            return item;
        };
        record_received(*journal, "x/s/a.md", file(10, false, false, "them"));
        record_received(*journal, "x/s/b.md", file(20, true, false, "them"));
        record_received(*journal, "x/s/sub/c.md", file(30, false, true, "me"));
        record_received(*journal, "x/sk/d.md", file(40, false, false, "me"));
    }
    EXPECT_EQ(root_bytes(*m_sync, "s"), 40u);  // removed items do not count, away ones do
    // Root s must not take in x/sk/d.md, whose key merely begins alike; with it the sum above
    // would be 80 instead of 10 + 30.
    EXPECT_EQ(root_bytes(*m_sync, "sk"), 40u);
    EXPECT_EQ(root_bytes(*m_sync, "f:none"), 0u);
    // Items whose device is the one asked for are not waiting for it, which leaves numbers 1 and
    // 2. The removal counts, as it has to be passed on too.
    EXPECT_EQ(count_waiting(*m_sync, 0, "me"), 2u);
    // After number 1 come 2, 3 and 4; none of them is from "nobody".
    EXPECT_EQ(count_waiting(*m_sync, 1, "nobody"), 3u);
    EXPECT_EQ(count_waiting(*m_sync, 4, "nobody"), 0u);
}

TEST_F(SyncJournal, items_are_written_in_field_order_without_empty_optional_fields) {
    Item bare;
    bare.dev = "d";
    // These four fields are written even when zero or empty.
    EXPECT_EQ(item_text(bare), R"({"at":0,"dev":"d","seq":0,"h":""})");

    Item full;
    full.at = 5;
    full.dev = "d";
    full.dn = "Desk";
    full.seq = 7;
    full.h = "hh";
    full.gone = true;
    full.v = nullptr;
    full.hist = {"a", "b"};
    full.size = 3;
    full.away = true;
    full.mt = 9;
    full.src = "x/s/b";
    full.after = "m0";
    full.made = 11;
    full.by = "d";
    const std::string text = item_text(full);
    EXPECT_EQ(text, R"({"at":5,"dev":"d","dn":"Desk","seq":7,"h":"hh","gone":true,"v":null,"hist":["a","b"],)"
                    R"("size":3,"away":true,"mt":9,"src":"x/s/b","after":"m0","made":11,"by":"d"})");
    std::string wire;
    // With false as the last argument the item is written without `away` and `mt`.
    append_item_json(wire, full, false);
    EXPECT_EQ(wire.find("away"), std::string::npos);
    EXPECT_EQ(wire.find("\"mt\""), std::string::npos);

    auto read = read_item(*parse_json(text));
    ASSERT_TRUE(read);
    EXPECT_EQ(item_text(*read), text);  // a null value is a value

    struct Case {
        const char* text;
        bool readable;
    };
    // An item needs both `at` and `dev`. Unknown members are ignored, while a known one of the
    // wrong type, or a negative size, makes the whole item unreadable.
    const Case cases[] = {
        {R"({"dev":"d","at":1,"unknown":[1]})", true},
        {R"({"at":1})", false},
        {R"({"dev":"d"})", false},
        {R"({"at":"1","dev":"d"})", false},
        {R"({"at":1,"dev":"d","size":-1})", false},
    };
    for (const auto& c : cases) EXPECT_EQ(read_item(*parse_json(c.text)).has_value(), c.readable) << c.text;
}

TEST_F(SyncJournal, an_empty_journal_is_written_as_seq_zero_and_no_items) {
    ASSERT_TRUE(save());
    EXPECT_EQ(read_text(sync_folder() / "index.json"), R"({"seq":0,"items":{}})");
}

TEST_F(SyncJournal, saves_after_the_first_write_only_what_changed_and_load_gives_the_same_journal) {
    // About ten thousand bytes of values, so the single change below is small beside them and does
    // not cause index.json to be rewritten.
    for (int i = 0; i < 50; ++i) change("s/key" + std::to_string(i), json::string(std::string(200, 'v')));
    ASSERT_TRUE(save());
    const std::string snapshot = read_text(sync_folder() / "index.json");

    change("s/key7", "new");
    ASSERT_TRUE(save());
    EXPECT_EQ(read_text(sync_folder() / "index.json"), snapshot);  // not rewritten
    const std::string change_file = read_text(sync_folder() / "index-1.json");
    // Shorter than even one of the old values: the file holds the changed item and not its
    // neighbours.
    EXPECT_LT(change_file.size(), 200u);
    EXPECT_NE(change_file.find("\"s/key7\""), std::string::npos);
    EXPECT_EQ(change_file.find("\"s/key8\""), std::string::npos);

    ASSERT_TRUE(save());  // nothing changed: nothing written
    // The hyphen sorts before the dot, so the change file comes first.
    EXPECT_EQ(file_names(sync_folder()), (std::vector<std::string>{"index-1.json", "index.json"}));

    Index loaded = load_index(m_data.path());
    EXPECT_EQ(index_json_text(loaded), whole());
    // Fifty first changes and the one to s/key7; the number from the change file has to win over
    // the one in index.json.
    EXPECT_EQ(loaded.seq(), 51u);
}

TEST_F(SyncJournal, many_small_saves_are_merged_and_folded_in_without_losing_a_change) {
    for (int i = 0; i < 400; ++i) change("s/key" + std::to_string(i), json::string(std::string(100, 'v')));
    ASSERT_TRUE(save());
    // Collects each name that turns up in any round, because a change file merged away later is
    // missing from the final listing.
    std::set<std::string> seen;
    for (std::size_t round = 0; round < 3 * kMaxJournalChangeFiles; ++round) {
        // Seven keys are changed in turn, so several change files hold the same key, and a load is
        // right only if the newest value wins.
        change("s/key" + std::to_string(round % 7), static_cast<std::int64_t>(round));
        ASSERT_TRUE(save());
        auto names = file_names(sync_folder());
        EXPECT_LE(names.size(), kMaxJournalChangeFiles + 2);
        seen.insert(names.begin(), names.end());
        // Loaded and compared after each round, so a failure names the merge that went wrong.
        ASSERT_EQ(index_json_text(load_index(m_data.path())), whole()) << "after round " << round;
    }
    // Merged change files start over from one file; index.json stayed as it was.
    EXPECT_TRUE(seen.contains("index-" + std::to_string(kMaxJournalChangeFiles + 1) + ".json"));

    // Enough changed bytes rewrite index.json whole, and the change files go.
    for (int i = 0; i < 400; ++i) change("s/key" + std::to_string(i), "changed again");
    ASSERT_TRUE(save());
    EXPECT_EQ(file_names(sync_folder()), (std::vector<std::string>{"index.json"}));
    EXPECT_EQ(read_text(sync_folder() / "index.json"), whole());
}

TEST_F(SyncJournal, change_files_left_by_a_crash_are_sorted_out_at_load) {
    for (int i = 0; i < 20; ++i) change("s/key" + std::to_string(i), json::string(std::string(100, 'v')));
    ASSERT_TRUE(save());
    change("s/key1", "one");
    ASSERT_TRUE(save());
    // Kept from a time when the journal stood at number 21. The rewrite below brings it to 41, so
    // this file is older than the index.json it is put back beside.
    const std::string stale = read_text(sync_folder() / "index-1.json");
    // index.json is rewritten whole; a crash then left the old change file behind.
    for (int i = 0; i < 20; ++i) change("s/key" + std::to_string(i), "two");
    ASSERT_TRUE(save());
    ASSERT_FALSE(fs::exists(sync_folder() / "index-1.json"));
    std::ofstream(sync_folder() / "index-1.json") << stale;
    // And a change file from a journal that is not this one's.
    std::ofstream(sync_folder() / "index-9.json") << R"({"base":999,"seq":1000,"items":{}})";
    std::ofstream(sync_folder() / "index-10.json") << "not json";

    Index loaded = load_index(m_data.path());
    EXPECT_EQ(index_json_text(loaded), whole());
    // Had the old change file been applied again, this key would have gone back to "one".
    EXPECT_EQ(loaded.find("s/key1")->v->as_string(), "two");
    auto names = file_names(sync_folder());
    // Two and not three: the file with base 999 and the one that is not JSON are set aside, while
    // the old index-1.json is deleted without a copy.
    EXPECT_EQ(std::count_if(names.begin(), names.end(), [](auto& n) { return n.find(" damaged ") != n.npos; }), 2);
    EXPECT_FALSE(fs::exists(sync_folder() / "index-1.json"));  // older base: folded in already
}

TEST_F(SyncJournal, an_unreadable_journal_is_kept_aside_and_an_empty_one_used) {
    fs::create_directories(sync_folder());
    // The one item has no `dev`, and a single unreadable item makes the whole journal unreadable.
    std::ofstream(sync_folder() / "index.json") << R"({"seq":4,"items":{"s/a":{"at":1}}})";
    // Readable in itself and with a base equal to the number above, but with index.json set aside
    // there is nothing left to apply it to, so it is set aside as well.
    std::ofstream(sync_folder() / "index-1.json") << R"({"base":4,"seq":5,"items":{}})";
    Index loaded = load_index(m_data.path());
    EXPECT_EQ(loaded.seq(), 0u);
    EXPECT_TRUE(loaded.items().empty());
    std::vector<std::string> kept;
    for (const auto& name : file_names(sync_folder()))
        if (name.find(" damaged ") != std::string::npos) kept.push_back(read_text(sync_folder() / name));
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(kept, (std::vector<std::string>{R"({"base":4,"seq":5,"items":{}})",
                                              R"({"seq":4,"items":{"s/a":{"at":1}}})"}));
    // No `seq`, no `items`, not an object, and an empty file. Each is moved away by the load, so
    // the next round writes a new index.json.
    for (const char* text : {R"({"items":{}})", R"({"seq":1})", "[1,2]", ""}) {
        std::ofstream(sync_folder() / "index.json") << text;
        EXPECT_TRUE(load_index(m_data.path()).items().empty()) << text;
        EXPECT_FALSE(fs::exists(sync_folder() / "index.json")) << text;
    }
}

// A journal write killed midway leaves a temporary file holding chat text;
// the next start clears it, and the journal reads as one of its saves.
TEST_F(SyncJournal, a_killed_journal_write_leaves_no_temporary_file_after_the_next_start) {
    // A quarter of a megabyte per item makes each write long enough for a kill to fall inside it.
    const std::string text(256 << 10, 't');
    fs::create_directories(sync_folder());
    int left_behind = 0;
    // The delay before the kill grows from 3 ms to at most 23.3 ms, so the kills fall at different
    // points of a write. Five hits are enough to stop early.
    for (int round = 0; round < 30 && left_behind < 5; ++round) {
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            *m_sync->index().lock() = load_index(m_data.path());  // as a run of the program starts
            // The child has no way out of this loop but the kill, so it never returns into the
            // test framework. Forty keys in turn keep its journal from growing without end.
            for (int i = 0;; ++i) {
                change("m/A/m" + std::to_string(i % 40), json::string(text));
                (void)save();
            }
        }
        ::usleep(static_cast<useconds_t>(3000 + round * 700));
        ::kill(child, SIGKILL);
        // Waiting for the child comes before any look at the folder; until it has ended, files
        // could still change.
        int status = 0;
        ::waitpid(child, &status, 0);
        auto temporary = [&] {
            int found = 0;
            for (const auto& name : file_names(sync_folder()))
                if (name.ends_with(kTempFileSuffix)) ++found;
            return found;
        };
        // Counted before the next start, which is what clears these files away.
        if (temporary() > 0) ++left_behind;

        // Goes through the whole start and not just load_index, as a run of the program would
        // after the kill.
        auto next_start = load_sync_state(m_data.path(), std::make_shared<Store>(m_data.path()),
                                          testing::reversing_token_lock());
        ASSERT_EQ(temporary(), 0) << "round " << round;
        // A kill may cost the last change but must not leave a file that the load cannot read and
        // sets aside.
        for (const auto& name : file_names(sync_folder()))
            EXPECT_EQ(name.find("damaged"), std::string::npos) << name;
    }
    // Without a single hit, the rounds above would pass without having tested the clearing at all.
    EXPECT_GT(left_behind, 0) << "no kill fell inside a write";
}

}  // namespace
}  // namespace qv
