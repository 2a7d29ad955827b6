// Which of the user's other computers are Macs: the ssh configuration's
// Host aliases, then the paired Macs that are not one of those.
#include "library/mac_hosts.h"
#include "library/mac_library.h"
#include "support/app_fixture.h"
#include "support/parsed.h"
#include "support/sshd_fixture.h"
#include "support/temp_dir.h"
#include "support/test_run_scope.h"
#include "sync/devices.h"
#include "sync/sync_fixture.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace qv {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;
using Paired = std::vector<std::pair<std::string_view, std::string_view>>;

// "id=name" for each Mac, joined by ", ".
std::string listed(const std::vector<KnownMac>& macs) {
    std::string text;
    // The separator goes in only once there is text, so an empty list gives "" and one Mac gives
    // no comma. Host and name are turned into strings because a view cannot be added to one.
    for (const auto& mac : macs) text += (text.empty() ? "" : ", ") + std::string(mac.host) + "=" + std::string(mac.name);
    return text;
}

// Works on configuration text and a paired list alone, with no file or environment. The result
// lists configured Macs first, in the order of their lines, and then each paired Mac that matches
// none of them.
TEST(MacList, the_ssh_configuration_and_the_paired_macs_give_one_entry_per_machine) {
    struct Case {
        const char* what;
        std::string config;
        // Each pair is a host and then its name, the same order as in the expected "id=name" text.
        Paired paired;
        std::string expected;
    };
    const Case cases[] = {
        {"model aliases and the rest", "Host imac\nHost macbook\nHost Mac-Mini\nHost studio-mac.local\nHost mac_work\n",
         {}, "imac=iMac, macbook=MacBook Pro, Mac-Mini=Mac mini, studio-mac.local=Studio mac local, mac_work=Mac work"},
        {"keyword with = and any case", "HOST=MacBookAir\n  hOsT = \"mac-pro\"\n", {},
         "MacBookAir=MacBook Air, mac-pro=Mac Pro"},
        {"the first Mac word of a line, then later lines",
         "Host work-laptop mac-mini mac-studio\nHost mac-studio\nHost mac-mini\n", {},
         "mac-mini=Mac mini, mac-studio=Mac Studio"},
        {"patterns, options and = qualify no word", "Host *mac*\nHost -oProxyCommand=mac\nHost a=mac\nHost mac?\n", {},
         ""},
        {"a later word of a line with a pattern", "Host *.mac mac-two\n", {}, "mac-two=Mac two"},
        {"no Mac in the word, a comment, no separator", "Host work-laptop\n# Host mac-old\nHost\nHostmac\n", {}, ""},
        {"tabs, carriage returns and Unicode blanks", "\tHost\tmac-a\r\nHost\u3000mac-b\u00a0\r\n", {},
         "mac-a=Mac a, mac-b=Mac b"},
        {"a name not ASCII", "Host mac-caf\u00e9\n", {}, ""},
        {"a line that is not UTF-8 is passed over, a Host line among them still ending its block",
         "Host mac-a\nHost mac-\xff\n  HostName 100.64.0.2\nHost mac-b\n# caf\xe9\n  HostName 100.64.0.3\n",
         {{"100.64.0.2", "Desk"}, {"100.64.0.3", "Studio"}}, "mac-a=Mac a, mac-b=Mac b, 100.64.0.2=Desk"},
        {"a name of 99 bytes and one of 100", "Host mac" + std::string(96, 'a') + "\nHost mac" + std::string(97, 'b'),
         {}, "mac" + std::string(96, 'a') + "=Mac" + std::string(96, 'a')},
        {"paired Macs after the configured ones", "Host mac-mini\n", {{"100.64.0.9", "Office iMac"}},
         "mac-mini=Mac mini, 100.64.0.9=Office iMac"},
        {"a paired host that is a HostName of the block",
         "Host studio-mac\n  HostName 100.64.0.2\n  User ana\nHost other\n  HostName 100.64.0.3\n",
         {{"100.64.0.2", "Studio"}, {"100.64.0.3", "Desk Mac"}}, "studio-mac=Studio mac, 100.64.0.3=Desk Mac"},
        {"the last HostName of the block counts",
         "Host studio-mac\n  HostName 100.64.0.2\n  hostname=100.64.0.4\n",
         {{"100.64.0.2", "Studio"}, {"100.64.0.4", "Atelier"}}, "studio-mac=Studio mac, 100.64.0.2=Studio"},
        {"a paired host that is the alias itself", "Host mac-mini\n", {{"mac-mini", "Anything"}}, "mac-mini=Mac mini"},
        {"a paired name that holds the configured name", "Host macbook\nHost mac-mini\n",
         {{"100.64.0.5", "Home MacBook Pro"}, {"100.64.0.6", "Office Mac mini"}, {"100.64.0.7", "MacBook Air"}},
         "macbook=MacBook Pro, mac-mini=Mac mini, 100.64.0.7=MacBook Air"},
        {"a paired name that folds to the alias", "Host macbook\n",
         {{"100.64.0.8", "Mac Book"}, {"100.64.0.9", "MacBook Air"}}, "macbook=MacBook Pro, 100.64.0.9=MacBook Air"},
        {"the same paired pair twice, and one host under two names", "",
         {{"100.64.0.1", "Mac A"}, {"100.64.0.1", "Mac A"}, {"100.64.0.1", "Mac B"}},
         "100.64.0.1=Mac A, 100.64.0.1=Mac B"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(listed(join_macs(macs_in_ssh_config(c.config), c.paired)), c.expected);
    }
}

// Each kept text is one copy, so a list of Macs hands out views.
TEST(MacList, equal_names_share_one_kept_copy) {
    // The two lists come from separate calls on separate strings, so equal pointers below can come
    // only from a shared kept copy and not from the input text.
    const auto first = join_macs(macs_in_ssh_config("Host mac-mini\n"), {});
    const auto again = join_macs(macs_in_ssh_config("Host mac-mini\n"), {});
    ASSERT_EQ(first.size(), 1u);
    ASSERT_EQ(again.size(), 1u);
    // Compares addresses rather than characters; two equal copies would fail here.
    EXPECT_EQ(first[0].host.data(), again[0].host.data());
    EXPECT_EQ(first[0].name.data(), again[0].name.data());
}

// Gives list_macs() a real configuration file and a saved paired list. There are two possible home
// folders, each naming a different Mac, so the answer itself tells which file was read.
class MacListHome : public ::testing::Test {
protected:
    void SetUp() override {
        testing::write_bytes(m_home.path() / ".ssh/config", "Host mac-home\n");
        testing::write_bytes(m_profile.path() / ".ssh/config", "Host mac-profile\n");
        pair_office_imac();
    }
    // One paired Mac, so that every case shows whether the paired list was read.
    void pair_office_imac() {
        Cfg cfg;
        Peer peer;
        peer.id = "m1";
        peer.name = "Office iMac";
        // The address is saved with a port, but the list is expected to name the host alone,
        // 100.64.0.9.
        peer.addr = "100.64.0.9:8797";
        cfg.peers.push_back(peer);
        auto sync = testing::make_sync(m_data.path(), cfg);
        // A failed assertion leaves only this helper, not the test that called it.
        ASSERT_TRUE(save_devices(*sync, cfg));
    }
    // list_macs() takes no arguments, so the paired list it reads lies outside the fixture. Saving
    // an empty one keeps the office iMac from reaching a later test in the same process.
    void TearDown() override {
        auto sync = testing::make_sync(m_data.path());
        (void)save_devices(*sync, Cfg{});
    }

    TempDir m_home, m_profile, m_data;
};

TEST_F(MacListHome, the_configuration_is_read_from_the_home_folder_and_a_test_run_lists_none) {
    struct Case {
        const char* what;
        // A test run must list nothing at all, although both the configuration and the paired Mac
        // are there.
        bool test_run;
        bool profile;
        const char* config;  // written over HOME's when set
        const char* expected;
    };
    const Case cases[] = {
        {"HOME", false, false, nullptr, "mac-home=Mac home, 100.64.0.9=Office iMac"},
        {"USERPROFILE before HOME", false, true, nullptr, "mac-profile=Mac profile, 100.64.0.9=Office iMac"},
        {"a test run", true, false, nullptr, ""},
        {"one byte that is not UTF-8", false, false, "Host mac-a\nHost \xff\nHost mac-b\n",
         "mac-a=Mac a, mac-b=Mac b, 100.64.0.9=Office iMac"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The new text stays in HOME's file for the rest of the loop, so the one row that uses it
        // comes last; a row after it would no longer see mac-home.
        if (c.config) testing::write_bytes(m_home.path() / ".ssh/config", c.config);
        // The scope and both variables live for one pass of the loop and are undone before the
        // next row sets its own.
        testing::TestRunScope hidden(c.test_run);
        ScopedEnv home("HOME", m_home.path().c_str());
        ScopedEnv profile("USERPROFILE", c.profile ? m_profile.path().c_str() : nullptr);
        EXPECT_EQ(listed(list_macs()), c.expected);
    }
}

// Far more hosts than anyone writes, within the size read: the list is
// read in one pass, looked up without a scan, and read again on a change.
TEST_F(MacListHome, a_configuration_of_two_hundred_thousand_hosts_is_read_once_per_change) {
    constexpr int kHosts = 200'000;
    // Six padded digits cover 0 to 199999, so each alias has ten characters. The replacement
    // further down relies on that to keep the file's size.
    auto alias = [](int i) {
        char name[16];
        std::snprintf(name, sizeof name, "mac-%06d", i);
        return std::string(name);
    };
    std::string config;
    for (int i = 0; i < kHosts; ++i) config += "Host " + alias(i) + "\n";
    // The HostName falls into the last block, that of mac-199999. The repeated mac-000000 must not
    // give a second entry, so the count stays at kHosts.
    config += "  HostName 100.64.0.7\nHost mac-000000\n";
    ScopedEnv home("HOME", m_home.path().c_str());
    ScopedEnv profile("USERPROFILE", nullptr);
    const fs::path file = m_home.path() / ".ssh/config";
    testing::write_bytes(file, config);

    const auto configured = macs_in_ssh_config(config);
    ASSERT_EQ(configured.size(), std::size_t(kHosts));
    EXPECT_EQ(configured.back().address, "100.64.0.7");
    // Each paired Mac is told apart from every configured one at once.
    const Paired paired = {{"100.64.0.7", "Atelier"}, {"100.64.0.8", "Home Mac 199998"}, {"100.64.0.9", "Office iMac"}};
    const auto joined = join_macs(configured, paired);
    ASSERT_EQ(joined.size(), std::size_t(kHosts) + 1);
    EXPECT_EQ(joined.back().host, "100.64.0.9");

    const auto listed = list_macs();
    // The extra entry is the Mac paired in SetUp, which follows the configured ones.
    ASSERT_EQ(listed.size(), std::size_t(kHosts) + 1);
    EXPECT_EQ(listed.front().host, "mac-000000");
    EXPECT_EQ(listed[kHosts - 1].name, "Mac 199999");
    // A step of 997 samples the whole range with 201 lookups, from 0 to 199400.
    for (int i = 0; i < kHosts; i += 997) {
        const auto found = find_listed_mac(alias(i));
        ASSERT_TRUE(found) << alias(i);
        // Dropping the four characters of "mac-" leaves the digits, as in "Mac 000997".
        EXPECT_EQ(found->name, "Mac " + alias(i).substr(4));
    }
    EXPECT_EQ(find_listed_mac("100.64.0.9")->name, "Office iMac");
    // One past the last alias written, so a lookup that matched loosely would show here.
    EXPECT_FALSE(find_listed_mac("mac-200000"));

    // A change that keeps the size and the modification time is still seen.
    const auto modified = fs::last_write_time(file);
    // Finds the first occurrence, in the second Host line, and puts ten characters in place of
    // ten.
    config.replace(config.find("mac-000001"), 10, "mac-renamd");
    testing::write_bytes(file, config);
    // Has to follow the write, which sets a new time. With size and time both as before, a check
    // of those two alone would go on giving the old list.
    fs::last_write_time(file, modified);
    EXPECT_FALSE(find_listed_mac("mac-000001"));
    EXPECT_TRUE(find_listed_mac("mac-renamd"));
    // The renamed Mac keeps its place in the file, second after mac-000000.
    EXPECT_EQ(list_macs()[1].host, "mac-renamd");
}

TEST_F(MacListHome, the_macs_command_lists_ids_and_names_and_nothing_in_a_test_run) {
    ScopedEnv home("HOME", m_home.path().c_str());
    ScopedEnv profile("USERPROFILE", nullptr);
    // A new application is started for each value, because the test-run setting is given at its
    // construction.
    for (bool test_run : {false, true}) {
        SCOPED_TRACE(test_run ? "a test run" : "a run of the user's");
        testing::AppFixture fixture(test_run);
        // Start-up saved the fixture's own devices, which have no Mac.
        pair_office_imac();
        EXPECT_EQ(fixture.answer_text("macs"),
                  test_run ? "[]" : R"([{"id":"mac-home","name":"Mac home"},{"id":"100.64.0.9","name":"Office iMac"}])");
    }
}

// The cache is read from its file once a process, so each of these runs
// alone in a process of its own.
class MacsCacheFile : public ::testing::Test {
protected:
    // The order of these three lines is the order the cached rows are expected in, whatever the
    // order in the cache file.
    void SetUp() override {
        testing::write_bytes(m_home.path() / ".ssh/config", "Host mac-mini\nHost studio-mac\nHost mac-odd\n");
    }
    std::filesystem::path file() const { return m_data.path() / "macs-cache.json"; }

    // The folders are declared before the variables that take their paths, so they exist when the
    // variables are set, and the variables are restored before the folders go.
    TempDir m_home, m_data;
    ScopedEnv m_set_home{"HOME", m_home.path().c_str()};
    ScopedEnv m_profile{"USERPROFILE", nullptr};
    ScopedEnv m_data_folder{"QUORVANE_HOME", m_data.path().c_str()};
};

// "host|name|online|groups" for each row.
std::string rows(const std::vector<CachedMac>& macs) {
    std::string text;
    // Groups are written whole, so a row shows what is held in memory and not the slimmer form of
    // the file.
    for (const auto& mac : macs)
        text += mac.host + "|" + mac.name + "|" + (mac.online ? "on" : "off") + "|" + write_json(mac.groups) + "\n";
    return text;
}

TEST_F(MacsCacheFile, the_file_is_read_once_and_rows_follow_the_listed_macs) {
    QV_IN_OWN_MOUNT_NAMESPACE();
    testing::write_bytes(file(), R"({"mac-gone":{"name":"Gone","groups":[{"id":"g"}]},)"
                                 R"("studio-mac":{"groups":[{"id":"sessions","chats":[{"id":"local_1"}]}]},)"
                                 R"("mac-mini":{"name":"Old name","groups":[{"id":"pinned"}]},"mac-odd":5})");
    // Rows take their order and names from the configuration: "Old name" gives way to "Mac mini",
    // and mac-gone has no row because it is no longer listed. The value 5 for mac-odd gives a row
    // with empty groups. All are off, as nothing has been fetched yet.
    const std::string expected = "mac-mini|Mac mini|off|[{\"id\":\"pinned\"}]\n"
                                 "studio-mac|Studio mac|off|[{\"id\":\"sessions\",\"chats\":[{\"id\":\"local_1\"}]}]\n"
                                 "mac-odd|Mac odd|off|[]\n";
    EXPECT_EQ(rows(macs_cache()), expected);
    // What was read stays; the file is not read again this run.
    testing::write_bytes(file(), "{}");
    EXPECT_EQ(rows(macs_cache()), expected);
    std::string records;
    // The records under the rows keep the file's order and names, mac-gone included. One without a
    // usable name is called "Mac", and no "+" appears because a record read from the file counts
    // as not fetched.
    with_macs_cache([&](std::vector<MacCacheRecord>& all) {
        for (const auto& record : all) records += record.host + "=" + record.name + (record.fetched ? "+" : "") + ",";
    });
    EXPECT_EQ(records, "mac-gone=Gone,studio-mac=Mac,mac-mini=Old name,mac-odd=Mac,");
}

TEST_F(MacsCacheFile, a_missing_file_is_not_looked_for_again) {
    QV_IN_OWN_MOUNT_NAMESPACE();
    // Three Macs are configured, yet there are no rows: a listed Mac gets one only when the cache
    // has a record for it.
    EXPECT_EQ(rows(macs_cache()), "");
    // The file appears only after the first reading, so the finding that there was none must hold
    // for the rest of the process.
    testing::write_bytes(file(), R"({"mac-mini":{"name":"Mac mini","groups":[{"id":"pinned"}]}})");
    EXPECT_EQ(rows(macs_cache()), "");
}

TEST_F(MacsCacheFile, the_file_keeps_each_mac_with_groups_and_only_the_slim_chats) {
    QV_IN_OWN_MOUNT_NAMESPACE();
    // The keys are out of order, some are unknown, and the chats include one with only a time and
    // one that is a plain string; the saved text shows what becomes of each.
    const json::array groups = testing::parsed(R"([{"hand":["b"],"id":"custom","name":"Work","closed":true,
        "by_hand":true,"extra":1,"chats":[{"id":"local_a","title":"A","at":7,"folder":"/x","model":"m","mac":"S"},
        {"at":2.5},"odd"]},{"id":"sessions"}])").as_array();
    with_macs_cache([&](std::vector<MacCacheRecord>& all) {
        // Has no groups, so it must be left out of the file although it is online.
        all.push_back(MacCacheRecord{.host = "mac-empty", .name = "Mac empty", .online = true});
        all.push_back(MacCacheRecord{.host = "studio-mac",
                                     .name = "Studio mac",
                                     .groups = groups,
                                     .online = true,
                                     .fetched = std::chrono::steady_clock::now()});
        EXPECT_TRUE(save_macs_cache(all));
    });
    // Keys are written in a fixed order and absent ones as null. Folder, model and mac are dropped
    // from a chat, and the string "odd" becomes a chat of three nulls.
    EXPECT_EQ(testing::read_text(file()),
              R"({"studio-mac":{"name":"Studio mac","groups":[{"id":"custom","name":"Work","closed":true,"by_hand":true,)"
              R"("hand":["b"],"chats":[{"id":"local_a","title":"A","at":7},{"id":null,"title":null,"at":2.5},)"
              R"({"id":null,"title":null,"at":null}]},{"id":"sessions","name":null,"closed":null,"by_hand":null,)"
              R"("hand":null,"chats":[]}]}})");
    // In memory the groups stay whole.
    EXPECT_EQ(rows(macs_cache()), "studio-mac|Studio mac|on|" + write_json(groups) + "\n");
}

}  // namespace
}  // namespace qv
