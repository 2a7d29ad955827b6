// The Claude desktop app's chats: its data folder, its session files read
// strictly, its sidebar groups, other computers' cached chats merged in, and
// the folder keys and paths of the library.
#include "library/desktop_sessions.h"
#include "library/library_texts.h"
#include "library/shelf.h"
#include "support/fake_claude_home.h"
#include "support/library_home.h"
#include "support/parsed.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

namespace fs = std::filesystem;

using testing::parsed;

TEST(SessionFile, reads_only_a_well_formed_record) {
    struct Case {
        const char* text;
        // A record may be an object or a list by position, and every field may be absent, so {}
        // reads. Null is fine for `title` and `cwd` but not for `sessionId`. A key given twice
        // spoils the record even when the reader does not know it, and so does any text after the
        // end.
        bool reads;
    } cases[] = {
        {R"({"sessionId":"local_1","title":"T","lastActivityAt":12.9,"isStarred":true,"extra":[1]})", true},
        {R"({"sessionId":"local_1","lastActivityAt":1700000000000})", true},
        {R"({"sessionId":"local_1","title":null,"cwd":null})", true},
        {R"(["local_1","c","T"])", true},
        {R"({})", true},
        {R"({"sessionId":"local_1","title":5})", false},
        {R"({"sessionId":null})", false},
        {R"({"sessionId":"local_1","cwd":"/a","cwd":"/b"})", false},
        {R"({"sessionId":"local_1","extra":1,"extra":2})", false},
        {R"({"sessionId":"local_1"} x)", false},
        {R"({"sessionId":"local_1","isArchived":"yes"})", false},
    };
    for (const auto& c : cases) EXPECT_EQ(session_from_text(c.text).has_value(), c.reads) << c.text;
    auto session = session_from_text(R"({"sessionId":"local_1","lastActivityAt":12.9,"isStarred":true})");
    ASSERT_TRUE(session);
    // The time may arrive with a fraction, which is cut off: 12.9 becomes 12.
    EXPECT_EQ(whole_millis(session->last_activity_at), 12);
    EXPECT_EQ(session->is_starred, true);
}

class DesktopFolder : public ::testing::Test {
protected:
    // `library` is built from this home's path, so the home must be declared first.
    testing::FakeClaudeHome claude_home{false};
    testing::LibraryHome library{claude_home.home.path()};
};

TEST_F(DesktopFolder, only_local_json_files_two_folders_down_are_sessions) {
    // This comes first because it makes the acct/org folder; the streams below create files but no
    // folders.
    library.session("local_a", {});
    std::ofstream(library.desktop() / "claude-code-sessions/acct/org/local_b.JSON") << "{}";
    std::ofstream(library.desktop() / "claude-code-sessions/acct/org/other.json") << "{}";
    fs::create_directories(library.desktop() / "claude-code-sessions/acct");
    std::ofstream(library.desktop() / "claude-code-sessions/acct/local_c.json") << "{}";
    // The other three fail one rule each: local_b has its ending in capitals, other.json lacks the
    // local_ prefix, and local_c lies one folder too high.
    auto files = list_session_files(library.desktop());
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].scope, "acct/org");
    EXPECT_EQ(files[0].path.filename(), "local_a.json");
}

TEST_F(DesktopFolder, the_newest_config_wins_and_relative_variables_count_for_nothing) {
    EXPECT_EQ(claude_sessions_folder().error(), kNoDesktopChatsText);
    library.session("local_a", {});
    ASSERT_TRUE(claude_sessions_folder());
    EXPECT_EQ(*claude_sessions_folder(), library.desktop());

    // A second data folder, reached through APPDATA, competes with the one in the home. The age of
    // each folder's config file decides between them.
    const fs::path roaming = claude_home.home.path() / "roaming";
    fs::create_directories(roaming / "Claude/claude-code-sessions");
    testing::ScopedEnv appdata("APPDATA", roaming.c_str());
    std::ofstream(roaming / "Claude/claude_desktop_config.json") << "{}";
    library.config(nullptr);
    testing::age_file(roaming / "Claude/claude_desktop_config.json", 100);
    EXPECT_EQ(*claude_sessions_folder(), library.desktop()) << "the newer config is the desktop's";
    // Ageing this config by 200 against 100 makes the roaming one the newer, so the choice flips
    // with nothing else changed.
    testing::age_file(library.desktop() / "claude_desktop_config.json", 200);
    EXPECT_EQ(*claude_sessions_folder(), roaming / "Claude");

    // A relative variable is never taken from wherever the program runs.
    testing::ScopedEnv relative("APPDATA", "roaming");
    EXPECT_EQ(*claude_sessions_folder(), library.desktop());
    // Once this variable names a folder that does not exist, the one used so far is no longer
    // found, so it replaces the default place instead of adding to it.
    testing::ScopedEnv config("XDG_CONFIG_HOME", (claude_home.home.path() / "nowhere").c_str());
    EXPECT_FALSE(claude_sessions_folder());
}

TEST_F(DesktopFolder, a_session_is_found_by_its_exact_file_name_only) {
    library.session("local_a", {{"cwd", "/w"}});
    library.session_text("local_bad", R"({"sessionId":"local_bad","title":3})");
    auto found = find_session_file("local_a");
    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ(found->session.cwd, "/w");
    // Ids that hold a path fail even where the path would lead to the real file, as
    // acct/org/local_a does. A file that exists but does not parse gives the same answer as a
    // missing one.
    for (const char* id : {"a", "local_bad", "acct/org/local_a", "../org/local_a", "local_a.json", ""})
        EXPECT_EQ(find_session_file(id).error(), kChatGoneText) << id;
}

TEST_F(DesktopFolder, the_scan_lists_the_newest_scope_and_fails_without_the_app) {
    EXPECT_EQ(scan_claude_desktop().error(), kNoDesktopChatsText);
    // The latest activity in this scope is 5, while the nine chats below reach 18 in the default
    // one, so this chat must not show up.
    library.session("local_old", {{"lastActivityAt", 5}, {"title", "Old"}}, "acct/other");
    for (int i = 0; i < 9; ++i)
        library.session("local_" + std::to_string(i), {{"lastActivityAt", 10 + i}, {"cwd", "/w"}});
    // One unreadable file is passed over and does not fail the scan.
    library.session_text("local_broken", "{");
    auto scan = scan_claude_desktop();
    ASSERT_TRUE(scan) << scan.error();
    const auto& groups = scan->at("groups").as_array();
    ASSERT_EQ(groups.size(), 1u);
    EXPECT_EQ(groups[0].at("name"), "Recents");
    const auto& chats = groups[0].at("chats").as_array();
    ASSERT_EQ(chats.size(), 9u);
    // Chats come newest first: local_8 has 10 + 8 = 18 and local_0 has 10. A missing title is
    // handed on as null.
    EXPECT_EQ(write_json(chats[0]), R"({"id":"local_8","title":null,"at":18,"folder":"/w"})");
    EXPECT_EQ(chats[8].at("id"), "local_0");
}

// The session is made by writing JSON and reading it back, so the sidebar tests work on what the
// real reader yields.
ScopedSession scoped(std::string id, double at, json::object extra = {}, std::string scope = "s/1") {
    extra["sessionId"] = id;
    extra["lastActivityAt"] = at;
    auto session = session_from_text(write_json(extra));
    EXPECT_TRUE(session);
    return {std::move(scope), *session};
}

// Puts each group on one line as id(name): followed by its chat ids, so that a single comparison
// checks groups, membership and order.
std::string group_summary(const json::array& groups) {
    std::string out;
    for (const auto& g : groups) {
        out += std::string(g.at("id").as_string()) + "(" + std::string(g.at("name").as_string()) + "):";
        for (const auto& c : g.at("chats").as_array()) out += " " + std::string(c.at("id").as_string());
        out += ";";
    }
    return out;
}

TEST(DesktopSidebar, groups_follow_the_apps_own_sections) {
    // Group g1 exists and takes c and e, while d points to a group that does not and falls to
    // Recents. Being starred beats being assigned, so s is pinned. Of the sections only the first
    // g1 has an effect: the others have an id that is no text, a repeat, or no group behind them.
    // In the order, code: is cut off, x lacks it and is dropped, and zzz stays without a chat.
    const json::value prefs = parsed(R"({
      "dframe-group-scopes": {"s/1": {
        "assignments": {"code:c": "g1", "code:d": "gone", "code:e": "g1", "code:s": "g1"},
        "groups": [{"id": "g1", "name": "Work"}, {"id": "g2"}],
        "order": {"g1": ["code:e", "x", "code:zzz"]}}},
      "dframe-code-sections": {"s/1": {"sections": [
        {"id": "g1", "collapsed": true, "sortBy": "manual"}, {"id": 5}, {"id": "g1"}, {"id": "empty"}]}},
      "starred-local-code-sessions": ["b"]})");
    std::vector<ScopedSession> sessions{
        scoped("a", 1), scoped("b", 2), scoped("c", 3), scoped("d", 4), scoped("e", 1.5),
        scoped("s", 6, {{"isStarred", true}}), scoped("arch", 7, {{"isArchived", true}}),
        scoped("task", 8, {{"scheduledTaskId", "t"}}), scoped("other", 0, {}, "s/2")};
    auto groups = read_desktop_sidebar(prefs, sessions);
    // Archived and scheduled chats are left out, as is the other scope. Chats run newest first
    // even in g1, which is sorted by hand: c at 3 comes before e at 1.5, and the manual order
    // travels separately in `hand`.
    EXPECT_EQ(group_summary(groups), "g1(Work): c e;pinned(Pinned): s b;sessions(Recents): d a;");
    EXPECT_EQ(groups[0].at("closed"), true);
    EXPECT_EQ(groups[0].at("by_hand"), true);
    EXPECT_EQ(write_json(groups[0].at("hand")), R"(["e","zzz"])");
    EXPECT_EQ(write_json(groups[1].at("hand")), "[]");

    // Without preferences: the pinned, then the rest; the newest scope alone.
    std::vector<ScopedSession> two_scopes{scoped("x", 9, {}, "s/2"), scoped("y", 1, {{"isStarred", true}})};
    // The scope is chosen before the groups are made: x at 9 makes s/2 the newest, so the starred
    // y of s/1 goes and no Pinned group appears.
    EXPECT_EQ(group_summary(read_desktop_sidebar(nullptr, two_scopes)), "sessions(Recents): x;");
    EXPECT_TRUE(read_desktop_sidebar(nullptr, {}).empty());
}

CachedMac mac(std::string host, std::string name, std::string_view groups, bool online = true) {
    return CachedMac{std::move(host), std::move(name), parsed(groups).as_array(), online};
}

TEST(ShelfMerge, other_computers_chats_join_by_id_then_name_or_stand_apart) {
    const json::array here = parsed(R"([
      {"id":"pinned","name":"Pinned","closed":false,"by_hand":false,"hand":[],"chats":[{"id":"local_p","at":50}]},
      {"id":"g1","name":"Work","closed":false,"by_hand":true,"hand":["local_m2","local_h"],
       "chats":[{"id":"local_h","at":10}]}])").as_array();
    // Each group tests one way to join: the air's pinned matches by id, the studio's "other"
    // matches g1 by its name Work, Recents has no partner here and keeps its own id, and Lone goes
    // under a group named after its computer.
    std::vector<CachedMac> macs{
        mac("studio", "Mac Studio", R"([
          {"id":"sessions","name":"Recents","closed":true,"chats":[{"id":"local_r","title":"R","at":7}]},
          {"id":"other","name":"Work","chats":[{"id":"local_m1","at":30},{"id":"local_m2","at":20}]},
          {"id":"lone","name":"Lone","chats":[{"id":"local_l","at":1}]}])", false),
        mac("air", "Air", R"([{"id":"pinned","name":"Pinned","chats":[{"id":"local_q","at":60}]}])")};
    auto merged = merge_shelf_groups(here, macs);
    // Foreign ids gain mac:host: in front, so equal ids from two computers cannot clash. A group
    // that took such chats is sorted newest first, 30, 20, 10 in g1, although its `hand` list
    // names local_m2 first.
    EXPECT_EQ(group_summary(merged),
              "pinned(Pinned): mac:air:local_q local_p;"
              "g1(Work): mac:studio:local_m1 mac:studio:local_m2 local_h;"
              "sessions(Recents): mac:studio:local_r;"
              "mac:studio(Mac Studio): mac:studio:local_l;");
    const auto& recents = merged[2].as_object();
    EXPECT_EQ(recents.at("closed"), true);
    EXPECT_EQ(write_json(recents.at("chats").at(0)),
              R"({"id":"mac:studio:local_r","title":"R","at":7,"folder":null,"mac":"Mac Studio","host":"studio","offline":true})");
    EXPECT_EQ(merged[3].at("mac"), "Mac Studio");

    // Groups that got no other computer's chat keep the sidebar's order.
    const json::array untouched = parsed(R"([{"id":"g","name":"G","chats":[{"id":"a","at":1},{"id":"b","at":9}]}])").as_array();
    // Chat b at 9 stays behind a at 1, and the missing fields are not filled in: a group without
    // foreign chats passes through unchanged.
    EXPECT_EQ(write_json(merge_shelf_groups(untouched, {})), write_json(untouched));
}

// The key is for comparing and the path for use on disk. The key drops the leading slash, turns
// the others into backslashes and keeps %20 as written, whereas the path decodes it. A file URL
// with a host keeps its scheme in the key but loses both scheme and host in the path.
TEST(FolderKeys, keys_compare_folders_and_paths_stay_real) {
    struct Case {
        const char* folder;
        const char* key;
        const char* path;
    } cases[] = {
        {"/Users/ana/site", "Users\\ana\\site", "/Users/ana/site"},
        {"file:///home/ana/my%20site", "home\\ana\\my%20site", "/home/ana/my site"},
        {"\\\\?\\C:/x", "C:\\x", "C:/x"},
        {"file://localhost/srv/x", "file:\\\\localhost\\srv\\x", "/srv/x"},
        {"relative/dir", "relative\\dir", "relative/dir"},
        {"", "", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(folder_key(c.folder), c.key) << c.folder;
        EXPECT_EQ(file_url_path(c.folder), c.path) << c.folder;
    }
}

TEST(CodexPlacement, threads_go_to_their_project_by_id_then_by_root_else_loose) {
    json::array groups;
    for (const char* project : {R"({"id":"p1","name":"One","roots":[{"path":"/w/one"}]})",
                                R"({"id":"p2","name":"Two","roots":[{"path":5},{"path":"/w/Two"}]})",
                                R"({"id":"p3","name":"Empty","roots":[]})"})
        groups.push_back(codex_project_group(parsed(project)));
    // t1 goes to p2 by its project id although its folder is p1's root. t2 has no project and
    // matches p1 through its file URL. t3 differs from /w/Two in one capital. t5 lacks the leading
    // slash, which a folder key would not show, and must still match nothing. t6 is ephemeral and
    // appears nowhere.
    const json::value page = parsed(R"({"data":[
      {"id":"t1","projectId":"p2","cwd":"/w/one","name":"Named\nsecond line","recencyAt":5,"model":"m","reasoningEffort":"high"},
      {"id":"t2","projectId":null,"cwd":"file:///w/one","preview":"P","recencyAt":1.5,"updatedAt":7},
      {"id":"t3","cwd":"/w/two","name":"","preview":null},
      {"id":"t4","cwd":"/w/Two","ephemeral":false},
      {"id":"t5","cwd":"w/one"},
      {"id":"t6","cwd":"/w/one","ephemeral":true}]})");
    json::array loose;
    place_codex_threads(groups, loose, page);
    EXPECT_EQ(group_summary(groups), "p1(One): t2;p2(Two): t1 t4;p3(Empty):;");
    std::string lone;
    for (const auto& chat : loose) lone += std::string(chat.at("id").as_string()) + " ";
    EXPECT_EQ(lone, "t3 t5 ") << "folders compare exactly, and a relative one matches no root";
    // Times arrive in seconds and leave in milliseconds, so 5 becomes 5000, and a name is cut at
    // its first line break.
    EXPECT_EQ(write_json(groups[1].at("chats").at(0)),
              R"({"id":"t1","title":"Named","at":5000,"folder":"/w/one","model":"m","level":"high"})");
    EXPECT_EQ(groups[0].at("chats").at(0).at("at"), 7000) << "a fractional recency falls back to updatedAt";
    EXPECT_EQ(groups[0].at("chats").at(0).at("folder"), "/w/one");
    // An empty name and a null preview leave nothing to show, so a fixed title steps in.
    EXPECT_EQ(loose[0].at("title"), "Chat");

    json::array long_title;
    json::array none;
    place_codex_threads(none, long_title, parsed(R"({"data":[{"id":"t","preview":")" + std::string(200, 'x') + R"("}]})"));
    // The preview is plain ASCII, so its size in bytes equals its length in characters.
    EXPECT_EQ(long_title[0].at("title").as_string().size(), kCodexTitleChars);
}

TEST(GeminiListing, sessions_group_by_folder_and_temporary_ones_stay_out) {
    const json::value listing = parsed(R"({"sessions":[
      {"sessionId":"s1","cwd":"/home/ana/site","title":"First","updatedAt":"2031-01-06T09:00:00.5Z"},
      {"sessionId":"s2","cwd":"/home/ana/site","title":"","updatedAt":"yesterday"},
      {"sessionId":"s3","cwd":"/tmp/x"},
      {"sessionId":"s4","cwd":"/tmpwork"},
      {"sessionId":"s5","cwd":"/run/user/0/quorvane-chat"},
      {"sessionId":"s6","cwd":"/tmp"}]})");
    // An entry ending in a slash hides that folder and what lies below it, so /tmp/x and /tmp both
    // go, while /tmpwork only shares the first letters and stays. The entry without a slash hides
    // the folder it names.
    const std::vector<std::string> hidden{"/tmp/", "/run/user/0/quorvane-chat"};
    auto groups = gemini_groups(listing, hidden).at("groups").as_array();
    EXPECT_EQ(group_summary(groups), "home\\ana\\site(site): s1 s2;tmpwork(tmpwork): s4;");
    EXPECT_EQ(write_json(groups[0].at("chats").at(1)), R"({"id":"s2","title":"Chat","at":0,"folder":"/home/ana/site"})");
    // The half second survives as 500 milliseconds, while a time that cannot be read, such as
    // "yesterday", becomes 0.
    EXPECT_EQ(groups[0].at("chats").at(0).at("at"), 1925456400500);
}

}  // namespace
}  // namespace qv
