/*
 * Checks how the sync state is read from and written back to sync/devices.json inside a temporary
 * data folder. Most tests put a file in place, run load_sync_state, and then compare two sides:
 * the Cfg held in memory and the text now on disk, because loading writes the file too. Input
 * files must therefore exist before the load, and a second load over the same folder acts as a
 * restart. Other cases follow broken files set aside as copies, tokens stored locked, browsers
 * taken over from an older list, and the lists of paired computers built from the peers.
 */
#include "sync/devices.h"

#include "core/store.h"
#include "sync/journal_file.h"
#include "sync/sync.h"
#include "sync_fixture.h"
#include "util/base64.h"
#include "util/uuid.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace qv {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

using testing::read_text;

// An ofstream does not make missing folders, so the parent is created first. The unnamed stream
// closes at the end of its statement, which puts the whole text on disk before the caller goes on
// to load it.
void write_text(const fs::path& path, std::string_view text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// The files beside `path` whose names hold "damaged".
std::vector<fs::path> damaged_copies(const fs::path& folder) {
    std::vector<fs::path> found;
    // Folders match as well as files, which the test with a folder in place of the devices file
    // relies on. The iterator throws if `folder` does not exist.
    for (const auto& entry : fs::directory_iterator(folder))
        if (entry.path().filename().string().find(" damaged ") != std::string::npos) found.push_back(entry.path());
    return found;
}

// Each test gets a fixture object of its own and with it a separate data folder, so no test sees
// files another one wrote.
class SyncDevices : public ::testing::Test {
protected:
    // Runs the whole load on the fixture's folder. The lock is a parameter so that a test can pass
    // one whose locking fails, or an empty one.
    std::shared_ptr<Sync> load(TokenLock lock = testing::reversing_token_lock()) {
        return load_sync_state(m_data.path(), open_store(m_data.path()), std::move(lock));
    }
    fs::path devices_file() const { return m_data.path() / "sync" / "devices.json"; }
    // Dereferences the parse result unchecked, so call it only after a load has left valid JSON in
    // the file.
    json::value devices_json() const { return *parse_json(read_text(devices_file())); }
    void write_devices(std::string_view text) const { write_text(devices_file(), text); }

    TempDir m_data;
};

TEST_F(SyncDevices, a_first_start_writes_a_new_identity_indented) {
    auto sync = load();
    const std::string text = read_text(devices_file());
    json::value written = *parse_json(text);
    const auto& cfg = written.as_object();
    EXPECT_TRUE(is_uuid(cfg.at("id").as_string()));
    EXPECT_EQ(cfg.at("id").as_string().size(), 36u);
    EXPECT_FALSE(cfg.at("name").as_string().empty());
    EXPECT_EQ(write_json(cfg.at("peers")), "[]");
    EXPECT_EQ(write_json(cfg.at("places")), "{}");
    EXPECT_EQ(write_json(cfg.at("kept")), "[]");
    EXPECT_TRUE(cfg.at("brain").as_bool());
    EXPECT_FALSE(cfg.at("on").as_bool());
    // True at once although there was no older list to take over; a list that turns up later is
    // then left alone.
    EXPECT_TRUE(cfg.at("moved").as_bool());
    // Joining the names in member order pins the order in the file, not just which keys it holds.
    std::string keys;
    for (const auto& member : cfg) keys += std::string(member.key()) + ",";
    EXPECT_EQ(keys, "id,name,peers,places,brain,kept,on,moved,");
    EXPECT_EQ(text, write_json(written, JsonStyle::Indented));
    // The comparison above would also hold if the indented style added no line breaks, so this
    // looks for the break and the two spaces themselves.
    EXPECT_NE(text.find("\n  \"name\": "), std::string::npos);
    EXPECT_EQ(write_json(*read_store_file(m_data.path(), "devices")), R"({"list":[]})");
    EXPECT_EQ(this_device(*sync), std::pair(std::string(cfg.at("id").as_string()), std::string(cfg.at("name").as_string())));

    // The identity stays for ever after.
    auto again = load();
    EXPECT_EQ(this_device(*again).first, cfg.at("id").as_string());
}

TEST_F(SyncDevices, files_of_the_home_folder_take_part_only_outside_a_test_run) {
    TempDir home;
    testing::ScopedEnv home_env("HOME", home.path().c_str());
    for (const bool test_run : {false, true}) {
        // Called directly because load() has no way to pass the fourth argument. HOME points at a
        // folder of the test's own, which makes the expected value known.
        auto sync = load_sync_state(m_data.path(), open_store(m_data.path()), testing::reversing_token_lock(), test_run);
        const auto expected = test_run ? std::nullopt : std::optional(home.path());
        EXPECT_EQ(sync->home(), expected) << "test run: " << test_run;
    }
}

TEST_F(SyncDevices, missing_keys_take_their_defaults_and_broken_files_give_a_new_identity_kept_aside) {
    const std::string me = "11111111-1111-4111-8111-111111111111";
    // Left without its closing brace, so a case can end the object at once or add a `may` member
    // first.
    const std::string peer = R"({"id":"p","name":"Phone","kind":"browser")";
    struct Case {
        const char* what;
        std::string text;
        bool kept;  // the file is read; otherwise a new identity and a damaged copy
        // Run just for the cases with `kept` set; the others hold nullptr, and calling an empty
        // std::function throws.
        std::function<void(const Cfg&)> check;
    };
    // Unknown keys and missing optional ones leave a file readable. A missing name, a wrong type,
    // a place without `full`, or a key given twice, even with equal values as in "id twice", turns
    // down the whole file and not just that member.
    const Case cases[] = {
        {"no brain", R"({"id":")" + me + R"(","name":"A","moved":true})", true,
         [](const Cfg& cfg) { EXPECT_TRUE(cfg.brain); }},
        {"a peer without may", R"({"id":")" + me + R"(","name":"A","moved":true,"peers":[)" + peer + "}]}", true,
         [](const Cfg& cfg) {
             // Without `may` a peer is allowed sync but neither remote nor work. The next case
             // shows that defaults apply member by member: giving remote alone leaves sync true.
             const May& may = cfg.peers.at(0).may;
             EXPECT_TRUE(!may.remote && may.sync && !may.work);
         }},
        {"a may with only remote",
         R"({"id":")" + me + R"(","name":"A","moved":true,"peers":[)" + peer + R"(,"may":{"remote":true}}]})", true,
         [](const Cfg& cfg) { EXPECT_TRUE(cfg.peers.at(0).may.remote && cfg.peers.at(0).may.sync); }},
        {"an unknown key", R"({"id":")" + me + R"(","name":"A","moved":true,"later":[1,2]})", true,
         [](const Cfg&) {}},
        {"a place without full",
         R"({"id":")" + me + R"(","name":"A","places":{"f1":{"path":"/x","on":true}}})", false, nullptr},
        {"id twice", R"({"id":")" + me + R"(","name":"A","id":")" + me + R"("})", false, nullptr},
        {"a key twice in a peer",
         R"({"id":")" + me + R"(","name":"A","peers":[{"id":"p","name":"x","name":"y"}]})", false, nullptr},
        {"a value of the wrong type", R"({"id":")" + me + R"(","name":"A","brain":"yes"})", false, nullptr},
        {"no name", R"({"id":")" + me + R"("})", false, nullptr},
        {"not JSON", R"({"id":")" + me, false, nullptr},
    };
    for (const auto& c : cases) {
        // A folder per case, so the copy one broken file leaves behind is not counted for the
        // next.
        TempDir data;
        write_text(data / "sync/devices.json", c.text);
        auto sync = load_sync_state(data.path(), open_store(data.path()), testing::reversing_token_lock());
        auto copies = damaged_copies(data / "sync");
        if (c.kept) {
            EXPECT_EQ(this_device(*sync).first, me) << c.what;
            EXPECT_TRUE(copies.empty()) << c.what;
            // The guard lives until the end of this statement, so the check reads the Cfg while it
            // is locked.
            c.check(*sync->cfg().lock());
        } else {
            EXPECT_NE(this_device(*sync).first, me) << c.what;
            ASSERT_EQ(copies.size(), 1u) << c.what;
            EXPECT_EQ(read_text(copies[0]), c.text) << c.what;
        }
    }
}

TEST_F(SyncDevices, a_devices_file_that_cannot_be_read_is_moved_aside_whole) {
    fs::create_directories(devices_file());  // a folder where the file should be
    std::ofstream(devices_file() / "inside.txt") << "kept";
    auto sync = load();
    auto copies = damaged_copies(m_data / "sync");
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(read_text(copies[0] / "inside.txt"), "kept");
    // The new file could take this name only after the folder had been moved out of the way.
    EXPECT_TRUE(fs::is_regular_file(devices_file()));
}

TEST_F(SyncDevices, tokens_are_written_only_locked) {
    // One repeated letter reads the same backwards, so it is the leading R and the base64 that
    // make the stored form differ from the clear token.
    const std::string token(64, 'a');
    write_devices(R"({"id":"me","name":"A","moved":true,"peers":[{"id":"c","name":"Box","out":")" + token +
                  R"(","inh":"abc"}]})");
    auto sync = load();
    EXPECT_EQ(sync->cfg().lock()->peers.at(0).out, token);  // an older file's clear token loads as it is
    const std::string stored(devices_json().at("peers").at(0).at("out").as_string());
    // The test's lock gives R followed by the reversed token; the file holds that as base64 behind
    // "locked:".
    EXPECT_EQ(stored, "locked:" + base64_encode("R" + std::string(token.rbegin(), token.rend())));
    EXPECT_EQ(read_text(devices_file()).find(token), std::string::npos);

    auto again = load();
    EXPECT_EQ(again->cfg().lock()->peers.at(0).out, token);

    // A token read locked is written back as it was read, without the keeper.
    TokenLock unlock_only = testing::reversing_token_lock();
    // Locking fails but unlocking still works, so the token can be read. An unchanged `out` after
    // this load means the stored form was used again rather than made anew.
    unlock_only.lock = [](std::string_view) -> std::expected<std::string, std::string> {
        return std::unexpected(std::string("the keeper is away"));
    };
    auto third = load(unlock_only);
    EXPECT_EQ(devices_json().at("peers").at(0).at("out").as_string(), stored);
    EXPECT_EQ(third->cfg().lock()->peers.at(0).out, token);

    // Without the key store's key the token is not written at all.
    auto without = load(TokenLock{});
    EXPECT_EQ(devices_json().at("peers").at(0).at("out").as_string(), "");
    EXPECT_EQ(read_text(devices_file()).find(token), std::string::npos);
}

TEST_F(SyncDevices, a_token_that_cannot_be_unlocked_is_kept_in_a_copy) {
    // Valid base64, but the decoded text lacks the leading R that the test's lock puts on a token.
    const std::string locked = "locked:" + base64_encode("not locked by us");
    const std::string text = R"({"id":"me","name":"A","moved":true,"peers":[{"id":"c","name":"Box","out":")" +
                             locked + R"("}]})";
    write_devices(text);
    auto sync = load();
    // Unlike a file that cannot be parsed, this one stays in use: the id is still "me" and just
    // the token is dropped. The copy is then the one place that still holds the locked text.
    EXPECT_EQ(sync->cfg().lock()->peers.at(0).out, "");
    EXPECT_EQ(this_device(*sync).first, "me");
    auto copies = damaged_copies(m_data / "sync");
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(read_text(copies[0]), text);
}

TEST_F(SyncDevices, empty_fields_of_a_peer_are_left_out_and_the_rest_always_written) {
    write_devices(R"({"id":"me","name":"A","moved":true,"peers":[{"id":"p","name":"P"},
        {"id":"q","name":"Q","kind":"browser","os":"mac","added":5,"seen":6,"web":["w"]}]})");
    auto sync = load();
    auto member_names = [](const json::value& object) {
        std::string names;
        for (const auto& member : object.as_object()) names += std::string(member.key()) + ",";
        return names;
    };
    const json::value written = devices_json();
    const auto& peers = written.at("peers").as_array();
    // Peer p was given an id and a name alone. Its kind, os, added, seen and web are left out,
    // while addr, out, cursor and the rest are written even when empty or zero.
    EXPECT_EQ(member_names(peers[0]), "id,name,may,addr,out,inh,cursor,sent,last,err,get,ok,");
    // With values present, those five show up at fixed places: kind and os after the name, added,
    // seen and web after `may`.
    EXPECT_EQ(member_names(peers[1]), "id,name,kind,os,may,added,seen,web,addr,out,inh,cursor,sent,last,err,get,ok,");
    EXPECT_EQ(write_json(peers[0].at("may")), R"({"remote":false,"sync":true,"work":false})");
}

TEST_F(SyncDevices, browsers_of_the_older_list_move_in_once) {
    struct Case {
        const char* what;
        const char* remote;  // the settings value of `remote`, or none
        bool computer_paired;
        bool moved_remote;
        bool on;
    };
    // In these four cases `on` ends up true when the setting is exactly true or a computer is
    // paired, and false when neither holds. The moved browser may use remote in the two cases
    // without a paired computer and not in the two with one.
    const Case cases[] = {
        {"remote on, nothing paired", "true", false, true, true},
        {"remote off, a computer paired", "false", true, false, true},
        {"no setting, nothing paired", nullptr, false, true, false},
        {"remote not exactly true, a computer paired", "1", true, false, true},
    };
    for (const auto& c : cases) {
        TempDir data;
        std::string peers = c.computer_paired ? R"([{"id":"box","name":"Box","addr":"100.64.0.9:47821"}])" : "[]";
        write_text(data / "sync/devices.json", R"({"id":"me","name":"A","peers":)" + peers + "}");
        if (c.remote) write_text(data / "settings.json", std::string(R"({"remote":)") + c.remote + "}");
        // Of these six entries just b1 and box can move. The second b1 loses to the first, so the
        // name stays "Phone", and the other three have no usable id.
        write_text(data / "devices.json", R"({"list":[{"id":"b1","name":"Phone","hash":"h1","added":5,"seen":2.5},
            {"id":"b1","name":"Again"},{"name":"No id"},7,{"id":""},{"id":"box"}]})");
        auto sync = load_sync_state(data.path(), open_store(data.path()), testing::reversing_token_lock());
        // Held to the end of the round, because `moved` below is a reference into the locked Cfg.
        auto cfg = sync->cfg().lock();
        // The older list's "box" joins unless a computer of that id is paired already.
        std::size_t first_moved = c.computer_paired ? 1 : 0;
        // Two either way: b1 and box from the list, or the box already paired followed by b1.
        ASSERT_EQ(cfg->peers.size(), 2u) << c.what;
        const Peer& moved = cfg->peers[first_moved];
        EXPECT_EQ(moved.id, "b1") << c.what;
        EXPECT_EQ(moved.name, "Phone") << c.what;
        EXPECT_EQ(moved.kind, "browser") << c.what;
        EXPECT_EQ(moved.inh, "h1") << c.what;
        EXPECT_EQ(moved.added, 5) << c.what;
        EXPECT_EQ(moved.seen, 0) << c.what;  // not a whole number
        EXPECT_EQ(moved.may.remote, c.moved_remote) << c.what;
        EXPECT_FALSE(moved.may.sync) << c.what;
        EXPECT_EQ(cfg->on, c.on) << c.what;
        EXPECT_TRUE(cfg->moved) << c.what;
        if (c.computer_paired) {
            // The move cuts off :47821. Where `moved` is already true, as in the last part of this
            // test, the address keeps it.
            EXPECT_EQ(cfg->peers[0].addr, "100.64.0.9") << c.what;
        }
        // The older list is emptied once its entries have moved.
        EXPECT_EQ(write_json(*read_store_file(data.path(), "devices")), R"({"list":[]})") << c.what;
    }

    // Once moved, neither the list nor the older port is looked at again.
    TempDir data;
    write_text(data / "sync/devices.json",
               R"({"id":"me","name":"A","moved":true,"peers":[{"id":"box","name":"Box","addr":"1.2.3.4:47821"}]})");
    write_text(data / "devices.json", R"({"list":[{"id":"late"}]})");
    auto sync = load_sync_state(data.path(), open_store(data.path()), testing::reversing_token_lock());
    auto cfg = sync->cfg().lock();
    ASSERT_EQ(cfg->peers.size(), 1u);
    EXPECT_EQ(cfg->peers[0].addr, "1.2.3.4:47821");
}

TEST_F(SyncDevices, paired_macs_and_far_choices_list_computers_only) {
    // A stated `os` decides before the name does: l1 is called Mac mini but is linux, and m2
    // counts as a Mac by its `os`. Without an `os` the name decides, in capitals or not, as with
    // "MacBook Air" and "mac port".
    write_devices(R"({"id":"me","name":"A","moved":true,"peers":[
        {"id":"b","name":"My Mac browser","kind":"browser","addr":"100.64.1.1:8797"},
        {"id":"m1","name":" MacBook Air ","addr":"100.64.1.2:8797"},
        {"id":"m2","name":"Studio","os":"mac","addr":"studio.local"},
        {"id":"l1","name":"Mac mini","os":"linux","addr":"100.64.1.3:8797"},
        {"id":"m3","name":"mac bad host","addr":"-bad:1"},
        {"id":"m4","name":"mac v6","addr":"fe80::1:8797"},
        {"id":"m5","name":"mac port","addr":"host:+80"},
        {"id":"m6","name":"mac no port","addr":"host:99999"}]})");
    auto sync = load();
    using Pair = std::pair<std::string_view, std::string_view>;
    // Takes no argument yet answers for the peers just loaded, so load() has to come first. Names
    // are trimmed and ports cut off. "host:+80" still gives "host", while "-bad:1", the v6 address
    // and the port 99999 drop their peers.
    EXPECT_EQ(paired_macs(), (std::vector<Pair>{{"100.64.1.2", "MacBook Air"},
                                                {"studio.local", "Studio"},
                                                {"host", "mac port"}}));
    json::value choices = far_choices(*sync);
    // Nothing in the file gives this device an `os`; the expected linux ties the check to that
    // platform.
    EXPECT_EQ(write_json(choices.at("me")), R"({"id":"me","name":"A","os":"linux"})");
    std::string listed;
    for (const auto& entry : choices.at("list").as_array())
        listed += std::string(entry.at("id").as_string()) + ":" + std::string(entry.at("os").as_string()) + ",";
    // A bad address does not keep a computer out of this list; the browser alone is missing. m1
    // has an empty os, since the name is not used to fill it in.
    EXPECT_EQ(listed, "m1:,m2:mac,l1:linux,m3:,m4:,m5:,m6:,");
}

}  // namespace
}  // namespace qv
