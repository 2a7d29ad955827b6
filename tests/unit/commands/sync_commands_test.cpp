// The Devices page's sync commands as a page calls them, over the program's
// own data folder: this device's name, synced folders and their limit, the
// place of a folder from elsewhere, busy chats and the page's record.
#include "commands/sync_commands.h"

#include "core/store.h"
#include "sync/journal.h"
#include "sync/sync.h"
#include "sync/sync_page.h"
#include "util/uuid.h"

#include "support/app_fixture.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>

namespace qv {
namespace {

namespace fs = std::filesystem;
using testing::AppFixture;
using testing::read_text;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_bytes;

// A file of `bytes` that takes no room on the disk.
void sparse_file(const fs::path& path, std::uint64_t bytes) {
    fs::create_directories(path.parent_path());
    // O_TRUNC empties a file left from an earlier call, so the length set below is the whole size
    // whatever was there before.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    // ftruncate sets the length without writing data, so a file of two gibibytes takes no time to
    // make and still reports its full size to whatever measures the folder.
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(bytes)), 0);
    ::close(fd);
}

// The order of the members matters. HOME and USERPROFILE must point at the temporary home before
// the fixture starts the program, and members are destroyed in reverse, so the program goes before
// its home does. The constructor's body runs last, when the store it writes to is there.
class SyncCommands : public ::testing::Test {
protected:
    // False starts the program as outside a test run, which SyncPlace needs because a test run
    // opens no picker.
    explicit SyncCommands(bool test_run = true) : fixture(test_run) {
        fs::create_directories(folder);
        // The commands accept only folders in the picked list, so the project folder is put there
        // before the test's own steps.
        pick({folder.string()});
    }
    // Replaces the whole list in the settings, so a caller that still needs the project folder
    // must name it again. It returns void because ASSERT_TRUE can't stand in a function with a
    // result or in a constructor.
    void pick(const std::vector<std::string>& folders) {
        json::array list;
        for (const auto& f : folders) list.emplace_back(f);
        ASSERT_TRUE(update_store_file(sync->store(), "settings", [&](json::object& s) { s["folders"] = list; }));
    }
    // Gives the answer's JSON on success and the bare error text on failure, so one comparison
    // covers both: "null" is a success without a value, and a string answer comes with its quotes.
    std::string answer(const std::string& name, json::object args = {}) {
        return fixture.answer_text(name, std::move(args));
    }
    // Returns a copy taken under the lock, which is released before the caller goes on. Holding it
    // across a command could block that command. An unknown fid gives nullopt, which differs from
    // a known place whose path is empty.
    std::optional<Place> place(const std::string& fid) {
        auto cfg = sync->cfg().lock();
        auto found = cfg->places.find(fid);
        if (found == cfg->places.end()) return std::nullopt;
        return found->second;
    }
    // A string as it stands in JSON, quotes and escapes included, to compare with an answer or to
    // search for in a stored file.
    std::string json_text(const std::string& text) { return write_json(json::string(text)); }
    // An answer that is not a JSON string, such as an error text, comes back in angle brackets. It
    // then fails the is_uuid check and shows up in the failure message.
    std::string unquoted(const std::string& text) {
        auto parsed = parse_json(text);
        return parsed && parsed->is_string() ? std::string(parsed->get_string()) : "<" + text + ">";
    }

    TempDir home;
    ScopedEnv h{"HOME", home.path().c_str()};
    ScopedEnv profile{"USERPROFILE", home.path().c_str()};
    AppFixture fixture;
    // The same object the commands work on, so a test can set up state here and look at what a
    // command did to it.
    std::shared_ptr<Sync> sync = fixture.app().state<Sync>();
    TempDir work;
    // Resolved because the temporary folder may itself lie behind a link, while the tests compare
    // stored paths as exact text.
    fs::path folder = fs::canonical(work.path()) / "project";
};

// Each case renames over the result of the one before, so a refusal must leave the previous case's
// name in place.
TEST_F(SyncCommands, a_new_name_is_trimmed_cleaned_of_control_characters_and_cut_to_forty_characters) {
    struct Case {
        std::string name;
        std::string kept;  // empty: refused
    };
    const std::string fifty(50, 'n');
    // Each of these letters takes two bytes in UTF-8, so 45 of them are 90 bytes. The kept name is
    // the first 80 bytes, which is 40 letters: the limit counts characters, and a cut at 40 bytes
    // would leave only 20.
    const std::string accents = [] {
        std::string text;
        for (int i = 0; i < 45; ++i) text += "\u00e9";
        return text;
    }();
    // Control characters are dropped, not turned into spaces, so "Work\tLaptop" closes up to
    // "WorkLaptop". U+0085 is a control character too, though it takes two bytes in UTF-8. A name
    // with nothing left after the cleaning is refused.
    const Case cases[] = {
        {"   ", ""},
        {"\t\x01\x7f", ""},
        {"  Studio  ", "Studio"},
        {"Work\tLaptop", "WorkLaptop"},
        {"Bea\u0085s", "Beas"},
        {fifty, std::string(40, 'n')},
        {accents, accents.substr(0, 80)},
    };
    for (const auto& c : cases) {
        // The lock lasts only to the end of this statement, so the command on the next line can
        // take it.
        const std::string before = sync->cfg().lock()->name;
        const std::string got = answer("sync_rename", {{"name", c.name}});
        if (c.kept.empty()) {
            EXPECT_EQ(got, "Give this device a name") << c.name;
            EXPECT_EQ(sync->cfg().lock()->name, before);
            continue;
        }
        EXPECT_EQ(got, "null") << c.name;
        EXPECT_EQ(sync->cfg().lock()->name, c.kept);
        // The name is on the disk by the time the command has answered. Searching for it with its
        // quotes means that a longer name, such as the uncut fifty letters, would not match.
        EXPECT_NE(read_text(fixture.data() / "sync" / "devices.json").find(json_text(c.kept)), std::string::npos);
    }
}

TEST_F(SyncCommands, adding_a_folder_twice_gives_one_fid_and_records_its_item_once) {
    const std::string fid =
        unquoted(answer("sync_add", {{"path", folder.string()}, {"full", false}, {"force", false}}));
    // The rest of the test relies on the fid, so an error text in its place ends the test here.
    ASSERT_TRUE(is_uuid(fid)) << fid;
    EXPECT_EQ(fid.size(), 36u);
    // The journal's number rises with a recorded change, so an equal number after the second call
    // means nothing was written, and a higher one further down means something was.
    const std::uint64_t seq = sync->index().lock()->seq();
    EXPECT_EQ(answer("sync_add", {{"path", folder.string()}, {"full", false}, {"force", false}}), json_text(fid));
    EXPECT_EQ(sync->index().lock()->seq(), seq) << "the same value is not recorded again";
    auto value = folder_item_value(*sync, fid);
    ASSERT_TRUE(value);
    EXPECT_EQ(write_json(*value), R"({"name":"project","git":null,"full":false})");
    ASSERT_TRUE(place(fid));
    // Adding does two things: it records an item that describes the folder and keeps a place that
    // says where it lies on this device. The item's value holds no path, only the place does.
    EXPECT_EQ(place(fid)->path, folder.string());
    EXPECT_TRUE(place(fid)->on);
    EXPECT_FALSE(place(fid)->full);
    EXPECT_NE(read_text(fixture.data() / "sync" / "devices.json").find(fid), std::string::npos);
    const std::string journal = read_text(fixture.data() / "sync" / "index.json");
    // The folder's item is kept in the journal under "f/" and the fid.
    EXPECT_NE(journal.find("f/" + fid), std::string::npos) << journal;

    // Whole content this time: the same fid, a changed value recorded anew.
    EXPECT_EQ(answer("sync_add", {{"path", folder.string()}, {"full", true}, {"force", false}}),
              json_text(fid));
    EXPECT_GT(sync->index().lock()->seq(), seq);
    EXPECT_TRUE(place(fid)->full);
    EXPECT_EQ(write_json(*folder_item_value(*sync, fid)), R"({"name":"project","git":null,"full":true})");

    // A place is found by its path's parts, not its spelling.
    sync->cfg().lock()->places[fid].path = folder.string() + "//";
    // The stored path now ends in two slashes. A comparison of plain text would miss it and make a
    // second place with a new fid.
    EXPECT_EQ(answer("sync_add", {{"path", folder.string()}, {"full", true}, {"force", false}}), json_text(fid));
    EXPECT_EQ(sync->cfg().lock()->places.size(), 1u);
}

TEST_F(SyncCommands, a_folder_may_hold_exactly_two_gibibytes_before_force_is_needed) {
    // The limit itself still fits, so this one file fills the folder to the last allowed byte.
    sparse_file(folder / "disk.img", kFolderSizeLimit);
    // Neither tool folders nor never-synced files count.
    sparse_file(folder / "node_modules" / "huge.bin", kFolderSizeLimit);
    // The .git folder is left out below the top level as well, not just at the root of the added
    // folder.
    sparse_file(folder / "sub" / ".git" / "pack", kFolderSizeLimit);
    sparse_file(folder / ".env", kFolderSizeLimit);
    // Only disk.img is counted: 2147483648 is 2 x 1024 x 1024 x 1024. Had one of the other three
    // been counted, the bytes would double and "big" would be true.
    EXPECT_EQ(answer("sync_size", {{"path", folder.string()}}), R"({"files":1,"bytes":2147483648,"big":false})");
    const std::string fid = unquoted(answer("sync_add", {{"path", folder.string()}, {"full", true}, {"force", false}}));
    ASSERT_TRUE(is_uuid(fid)) << fid;
    // Switching an existing place to whole content is held to the same limit as adding one, so
    // both commands are tried on each side of it.
    EXPECT_EQ(answer("sync_folder", {{"fid", fid}, {"on", true}, {"full", true}, {"force", false}}), "null");

    // One byte more is enough to pass the limit.
    write_bytes(folder / "one.txt", "x");
    EXPECT_EQ(answer("sync_size", {{"path", folder.string()}}), R"({"files":2,"bytes":2147483649,"big":true})");
    struct Case {
        bool full;
        bool force;
        std::string answer;
    };
    // The size matters only for whole content without force. The refusal carries the measured
    // bytes after "BIG:". The order counts: the second case sets full and the third clears it,
    // which the check after the loop relies on.
    const Case adds[] = {
        {true, false, "BIG:2147483649"}, {true, true, json_text(fid)}, {false, false, json_text(fid)}};
    for (const auto& c : adds)
        EXPECT_EQ(answer("sync_add", {{"path", folder.string()}, {"full", c.full}, {"force", c.force}}), c.answer)
            << c.full << c.force;
    EXPECT_FALSE(place(fid)->full) << "the last add asked for the rules only";
    // The same three choices through sync_folder, which answers null where sync_add answers the
    // fid. The last one leaves the place on and not full.
    const Case switches[] = {{true, false, "BIG:2147483649"}, {true, true, "null"}, {false, false, "null"}};
    for (const auto& c : switches)
        EXPECT_EQ(answer("sync_folder", {{"fid", fid}, {"on", true}, {"full", c.full}, {"force", c.force}}), c.answer)
            << c.full << c.force;
    EXPECT_TRUE(place(fid)->on);
    EXPECT_FALSE(place(fid)->full);
}

TEST_F(SyncCommands, only_a_picked_folder_that_is_there_can_be_measured_or_added) {
    TempDir other;
    // This folder exists but is not in the picked list, so its refusal can come only from that
    // list.
    const fs::path unpicked = fs::canonical(other.path());
    const fs::path gone = fs::canonical(work.path()) / "gone";
    const fs::path file = fs::canonical(work.path()) / "notes.txt";
    fs::create_directories(gone);
    write_bytes(file, "x");
    // The setting is written directly, so it can hold a plain file and a folder that is about to
    // vanish. Both pass the check of the list and must be stopped by the next one.
    pick({folder.string(), gone.string(), file.string()});
    fs::remove(gone);
    struct Case {
        std::string path;
        std::string error;
    };
    // A plain file gets the same answer as a missing folder. The empty path is refused as not
    // picked.
    const Case cases[] = {
        {unpicked.string(), "Pick that folder in Quorvane first"},
        {"", "Pick that folder in Quorvane first"},
        {gone.string(), "That folder is not there"},
        {file.string(), "That folder is not there"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(answer("sync_size", {{"path", c.path}}), c.error) << c.path;
        EXPECT_EQ(answer("sync_add", {{"path", c.path}, {"full", false}, {"force", false}}), c.error) << c.path;
    }
    // A refused add leaves no half-made place behind.
    EXPECT_TRUE(sync->cfg().lock()->places.empty());
    EXPECT_EQ(answer("sync_size", {{"path", 3}}),
              "invalid args `path` for command `sync_size`: invalid type: integer `3`, expected a string");
}

TEST_F(SyncCommands, a_folder_from_elsewhere_gets_a_place_without_a_path_until_it_is_placed) {
    // The item is recorded without sync_add, so the folder is known in the journal while this
    // device has no place for it.
    const std::string fid = new_uuid();
    record_folder_item(*sync, fid, "site", std::string("https://github.com/ann/site.git"), true);
    // Not counted: there is nothing here to count yet.
    EXPECT_EQ(answer("sync_folder", {{"fid", fid}, {"on", false}, {"full", true}, {"force", false}}), "null");
    // Setting the switches is what creates the place. It keeps what was asked for, here off and
    // whole content, until a path is picked.
    ASSERT_TRUE(place(fid));
    EXPECT_EQ(place(fid)->path, "");
    EXPECT_FALSE(place(fid)->on);
    EXPECT_TRUE(place(fid)->full);
    EXPECT_EQ(answer("sync_git", {{"fid", fid}}), "Pick where this folder goes on this device first");
    // A fid nobody has heard of gets the same answer as a known folder without a path.
    EXPECT_EQ(answer("sync_git", {{"fid", new_uuid()}}), "Pick where this folder goes on this device first");
    // A test run opens no picker and changes nothing.
    EXPECT_EQ(answer("sync_place", {{"fid", fid}}), "null");
    EXPECT_EQ(place(fid)->path, "");

    auto state = parse_json(answer("sync_state"));
    ASSERT_TRUE(state);
    auto& folders = state->at("folders").get_array();
    ASSERT_EQ(folders.size(), 1u);
    // The state joins both sources: name and git come from the item, path and switches from the
    // place. With no files of it in the journal the size is 0.
    EXPECT_EQ(write_json(folders[0]),
              R"({"fid":")" + fid +
                  R"(","name":"site","git":"https://github.com/ann/site.git","github":true,"path":"","on":false,)"
                  R"("full":true,"size":0})");
}

TEST_F(SyncCommands, a_chat_marked_busy_twice_pokes_the_computers_once) {
    {
        // The braces end this lock before the first command runs. Of the three peers only p1
        // should be poked: p2 is a browser and p3 may not sync.
        auto cfg = sync->cfg().lock();
        cfg->peers.push_back(Peer{.id = "p1", .name = "Desk", .addr = "127.0.0.1:9"});
        cfg->peers.push_back(Peer{.id = "p2", .name = "Phone", .kind = std::string(kBrowserKind)});
        cfg->peers.push_back(Peer{.id = "p3", .name = "Off", .may = May{.sync = false}, .addr = "127.0.0.1:9"});
    }
    // Shared and atomic, so the count stays valid for as long as the callback is kept and may be
    // raised from another thread.
    auto pokes = std::make_shared<std::atomic<int>>(0);
    sync->set_peer_poke([pokes](const Peer& peer) {
        EXPECT_EQ(peer.id, "p1");
        ++*pokes;
    });
    // Without the device server serving nobody is poked, but the chat is marked.
    EXPECT_EQ(answer("sync_busy", {{"chat", "c1"}, {"on", true}}), "null");
    EXPECT_EQ(pokes->load(), 0);
    EXPECT_TRUE(sync->busy_here().lock()->contains("c1"));
    // Cleared again, so the steps below start from a chat that is not busy.
    EXPECT_EQ(answer("sync_busy", {{"chat", "c1"}, {"on", false}}), "null");

    sync->serving.store(true);
    struct Step {
        bool on;
        int pokes;
    };
    // The counts are running totals. Marking the chat pokes once and marking it again adds
    // nothing, then clearing it brings the total to 2 and clearing it again leaves it there.
    const Step steps[] = {{true, 1}, {true, 1}, {false, 2}, {false, 2}};
    for (const auto& step : steps) {
        EXPECT_EQ(answer("sync_busy", {{"chat", "c1"}, {"on", step.on}}), "null");
        EXPECT_EQ(pokes->load(), step.pokes) << step.on;
        EXPECT_EQ(sync->busy_here().lock()->contains("c1"), step.on);
    }
    // Put back before the program is torn down, since no server was ever started behind this flag.
    sync->serving.store(false);
}

TEST_F(SyncCommands, the_state_lists_computers_folders_busy_chats_and_totals) {
    sync->serving.store(false);
    {
        auto cfg = sync->cfg().lock();
        cfg->name = "Studio";
        // Most fields differ from their defaults, so the comparison below shows that each one
        // reaches the page.
        cfg->peers.push_back(Peer{.id = "p1", .name = "Desk", .os = "linux", .may = May{.remote = true},
                                  .addr = "100.64.0.2:8797", .last = 5, .err = "Not answering", .get = 2, .ok = false});
        cfg->peers.push_back(Peer{.id = "p2", .name = "Phone", .kind = std::string(kBrowserKind)});
        cfg->kept.push_back(json::object{{"path", "a (Desk copy).md"}});
    }
    const std::string kept_fid = new_uuid();
    const std::string gone_fid = new_uuid();
    {
        auto journal = sync->index().lock();
        // Records a file as if p1 had sent it. A removed file has an empty hash but keeps its size
        // here, so a sum that forgot to skip it would come out too high.
        auto file = [&](std::string key, std::uint64_t size, bool gone, bool away) {
            Item item{.at = 1, .dev = "p1", .h = gone ? "" : "h", .gone = gone, .size = size, .away = away};
            (void)record_received(*journal, key, std::move(item));
        };
        file("x/f:" + kept_fid + "/a.txt", 10, false, false);
        file("x/f:" + kept_fid + "/b.txt", 20, false, true);   // not fetched yet
        file("x/f:" + kept_fid + "/c.txt", 40, true, false);   // removed
        file("x/s/rules.md", 5, false, false);
        // A message has no size of its own; the total counts the length of its value as JSON.
        Item message{.at = 1, .dev = "p1", .h = "h", .v = json::value(json::object{{"text", "hi"}})};
        (void)record_received(*journal, "m/c1/m1", std::move(message));
        (void)record_received(*journal, "f/" + gone_fid, Item{.at = 1, .dev = "p1", .gone = true});
    }
    // Recorded as made on this device, unlike the received items above, which is why it is the one
    // item that waits to be sent to p1.
    record_folder_item(*sync, kept_fid, "notes", std::nullopt, true);
    sync->busy_there().lock()->emplace("c1", std::pair<std::string, std::string>{"p1", "Desk"});

    auto state = parse_json(answer("sync_state"));
    ASSERT_TRUE(state);
    const auto& me = state->at("me").get_object();
    EXPECT_EQ(write_json(me.at("name")), R"("Studio")");
    // Nothing is being served yet, so there is no address to show and "net" is false. The loop at
    // the end covers the other case.
    EXPECT_TRUE(me.at("addr").is_null());
    EXPECT_EQ(write_json(me.at("net")), "false");
    EXPECT_EQ(write_json(me.at("os")), R"("linux")");
    const auto& peers = state->at("peers").get_array();
    ASSERT_EQ(peers.size(), 1u) << "a browser is never listed";
    const std::uint64_t waiting = count_waiting(*sync, 0, "p1");
    EXPECT_EQ(write_json(peers[0]),
              R"({"id":"p1","name":"Desk","os":"linux","may":{"remote":true,"sync":true,"work":false},)"
              R"("addr":"100.64.0.2:8797","last":5,"ok":false,"err":"Not answering","get":2,"send":)" +
                  std::to_string(waiting) + "}");
    EXPECT_EQ(waiting, 1u) << "only the folder item was made here";
    const auto& folders = state->at("folders").get_array();
    ASSERT_EQ(folders.size(), 1u) << "a removed folder is not listed";
    // Only a.txt counts: b.txt has not been fetched and c.txt is removed.
    EXPECT_EQ(write_json(folders[0].at("size")), "10");
    EXPECT_EQ(write_json(state->at("kept")), R"([{"path":"a (Desk copy).md"}])");
    EXPECT_EQ(write_json(state->at("busy")), R"({"c1":"Desk"})");
    // The two files are a.txt and rules.md, 10 + 5 = 15 bytes. The message adds the 13 characters
    // of its JSON to the bytes but not to the files, which makes 28.
    EXPECT_EQ(write_json(state->at("total")), R"({"files":2,"bytes":)" +
                                                  std::to_string(15 + write_json(json::object{{"text", "hi"}}).size()) +
                                                  "}");

    struct Address {
        const char* ip;
        const char* text;
    };
    // An IPv6 address needs brackets, or its last group could not be told from the port.
    const Address addresses[] = {{"100.64.0.1", "100.64.0.1:8797"}, {"fd7a:115c::1", "[fd7a:115c::1]:8797"}};
    for (const Address& a : addresses) {
        set_serving(*sync, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address(a.ip), 8797));
        auto served = parse_json(answer("sync_state"));
        ASSERT_TRUE(served);
        EXPECT_EQ(write_json(served->at("me").at("addr")), json_text(a.text));
        EXPECT_EQ(write_json(served->at("me").at("net")), "true");
        // Cleared after each address, so the next round can't pass on what this one left.
        set_serving(*sync, std::nullopt);
    }
}

// Outside a test run the picker opens over the calling window.
class SyncPlace : public SyncCommands {
protected:
    SyncPlace() : SyncCommands(false) {}
};

TEST_F(SyncPlace, the_chosen_place_is_made_resolved_and_kept_first_among_recent_folders) {
    const std::string fid = new_uuid();
    record_folder_item(*sync, fid, "site", std::nullopt, true);
    // An empty answer is what the picker gives when the user cancels. No place may come of it.
    fixture.shell().answer_next_dialog({});
    EXPECT_EQ(answer("sync_place", {{"fid", fid}}), "null") << "cancelled";
    EXPECT_FALSE(place(fid));

    // Neither "new" nor "site" exists yet, so the command has to make both levels.
    const fs::path chosen = fs::canonical(work.path()) / "new" / "site";
    fixture.shell().answer_next_dialog({chosen});
    EXPECT_EQ(answer("sync_place", {{"fid", fid}}), json_text(chosen.string()));
    EXPECT_TRUE(fs::is_directory(chosen));
    ASSERT_TRUE(place(fid));
    EXPECT_EQ(place(fid)->path, chosen.string());
    EXPECT_TRUE(place(fid)->on);
    EXPECT_TRUE(place(fid)->full) << "nothing of it is in the journal yet, so it fits";
    auto folders = read_setting(sync->store(), "folders");
    ASSERT_TRUE(folders);
    // The new folder goes to the front and the one picked by the fixture stays behind it.
    EXPECT_EQ(write_json(*folders), "[" + json_text(chosen.string()) + "," + json_text(folder.string()) + "]");

    // An existing place keeps its switches; a link is resolved.
    ASSERT_TRUE(change_place(*sync, PlaceChange{.fid = fid, .on_full = std::pair{false, false}}));
    const fs::path link = fs::canonical(work.path()) / "link";
    fs::create_directory_symlink(chosen, link);
    // The picker hands back the link, yet the answer is the folder behind it, so one folder is not
    // kept under two paths.
    fixture.shell().answer_next_dialog({link});
    EXPECT_EQ(answer("sync_place", {{"fid", fid}}), json_text(chosen.string()));
    // Both switches were turned off just before. A place being made turns them on, so this shows
    // that choosing again changes the path alone.
    EXPECT_FALSE(place(fid)->on);
    EXPECT_FALSE(place(fid)->full);

    // Never the home folder, whose every file a paired computer could then change.
    fixture.shell().answer_next_dialog({home.path()});
    EXPECT_EQ(answer("sync_place", {{"fid", fid}}),
              "That folder holds your whole account. Pick a smaller folder inside it.");
    // The refusal comes before any change, so the earlier path is still there.
    EXPECT_EQ(place(fid)->path, chosen.string());
    // A place that cannot be made gives the system's text.
    write_bytes(fs::canonical(work.path()) / "file", "x");
    // "file" is a plain file, so no folder can be made below it. The system reports error 20,
    // ENOTDIR, and its text reaches the page unchanged.
    fixture.shell().answer_next_dialog({fs::canonical(work.path()) / "file" / "below"});
    EXPECT_EQ(answer("sync_place", {{"fid", fid}}), "Not a directory (os error 20)");
}

}  // namespace
}  // namespace qv
