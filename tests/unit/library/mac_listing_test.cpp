// Another computer's chat library: the listing and open scripts run by dash
// over a temporary home laid out like that computer (the Mac's folder or
// the Linux one), and the reading of what they print.
#include "library/mac_listing.h"
#include "library/shelf.h"
#include "library/ssh_mac.h"
#include "support/library_home.h"
#include "support/parsed.h"
#include "support/processes.h"
#include "support/run_task.h"
#include "support/sshd_fixture.h"
#include "support/temp_dir.h"
#include "util/runtime.h"

#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>

namespace qv {
namespace {

namespace fs = std::filesystem;

using testing::parsed;
using testing::read_text;
using testing::TempDir;
using testing::write_bytes;

// Runs the shell scripts that list and open chats over temporary homes, and checks how their
// output is read, cached and answered. A listing prints the preferences on its first line and one
// session with its scope on each later line; read_mac_listing() splits these and
// read_desktop_sidebar() makes groups of them. Opening prints a header with the transcript's size
// and then its tail, which read_mac_chat_output() turns into a page. The last tests send the same
// scripts through an ssh program, so they need a mount namespace and a cache of their own. Here a
// status of -1 means no normal exit.
struct Ran {
    int status = -1;
    std::string out;
    std::string err;
};

// The script as the other computer's sh runs it: dash reading it on its
// standard input, with only the environment ssh's command line gives it.
Ran run_script(std::string_view script, const fs::path& home, const std::string& args = "",
               const std::string& path = "/usr/bin:/bin", const std::string& more_env = "") {
    // A folder apart from the home, so that the script file and the error text cannot turn up in
    // what is being listed.
    TempDir work;
    write_bytes(work / "script.sh", script);
    // env -i empties the environment except for what is named here. With -s dash reads the script
    // from standard input, and the words after -- become $1, $2 and so on. Errors go to a file so
    // that they do not mix with the output. The paths stand in single quotes, so neither folder's
    // own path may contain one.
    const std::string command = "cd '" + home.string() + "' && env -i HOME='" + home.string() + "' PATH='" + path + "' " + more_env +
                                " /usr/bin/dash -s -- " + args + " < '" + (work / "script.sh").string() + "' 2>'" +
                                (work / "err").string() + "'";
    Ran ran;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return ran;
    char buffer[4096];
    // Reads to the end before pclose(), as a script with much output would otherwise block on a
    // full pipe. Appending by count keeps null bytes.
    for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) ran.out.append(buffer, got);
    const int status = ::pclose(pipe);
    // A script ended by a signal has no exit status and is reported as -1, which no expected
    // status equals.
    ran.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    // Has to be read here, because the folder goes when this function returns.
    ran.err = read_text(work / "err");
    return ran;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t from = 0;
    for (std::size_t end; (end = text.find('\n', from)) != std::string::npos; from = end + 1)
        lines.push_back(text.substr(from, end - from));
    // A last line without a line feed still counts: "a\nb" gives two lines, "a\n" gives one and an
    // empty text gives none.
    if (from < text.size()) lines.push_back(text.substr(from));
    return lines;
}

constexpr const char* kMacFolder = "Library/Application Support/Claude";
// Both the input and the expected first line of a listing: three keys in this order, written
// compactly, with null for one that has no value. It stars local_a and assigns local_b to the
// group g1.
constexpr const char* kPrefs =
    R"({"dframe-group-scopes":{"acct/org":{"groups":[{"id":"g1","name":"Work"}],"assignments":{"code:local_b":"g1"}}},"dframe-code-sections":null,"starred-local-code-sessions":["local_a"]})";

// A desktop app's folder on the other computer with two good sessions,
// one that jq cannot read and files that are no sessions.
void lay_out_desktop(const fs::path& folder) {
    // Takes the outer braces off kPrefs and puts its keys after "x" inside epitaxyPrefs; the three
    // closing braces end that object, preferences and the whole. The keys "other" and "x" must not
    // come back.
    write_bytes(folder / "claude_desktop_config.json",
                std::string(R"({"other":1,"preferences":{"epitaxyPrefs":{"x":2,)") +
                    std::string(kPrefs).substr(1, std::string(kPrefs).size() - 2) + "}}}");
    // Sessions lie exactly two folders deep, and those two names joined by a slash are the scope.
    const fs::path org = folder / "claude-code-sessions/acct/org";
    write_bytes(org / "local_a.json",
                R"({"sessionId":"local_a","title":"First","lastActivityAt":1735689600000,"cwd":"/w","originCwd":"/o"})");
    write_bytes(org / "local_b.json",
                R"({"sessionId":"local_b","title":"Second","lastActivityAt":1735689500000.5,"model":"opus"})");
    // Each of the last four files breaks one rule: text that ends too early, two values in one
    // file, a name without local_, and a file one folder too high.
    write_bytes(org / "local_broken.json", R"({"sessionId":"local_broken",)");
    write_bytes(org / "local_twice.json", R"({"sessionId":"local_t1"} {"sessionId":"local_t2"})");
    write_bytes(org / "other.json", R"({"sessionId":"other"})");
    write_bytes(folder / "claude-code-sessions/acct/local_shallow.json", R"({"sessionId":"local_shallow"})");
}

TEST(MacListingScript, lists_the_preferences_and_each_readable_session_where_the_computer_keeps_them) {
    struct Case {
        const char* name;
        const char* folder;  // under the home, or under XDG_CONFIG_HOME when it starts with "xdg/"
        bool set_xdg;
    } cases[] = {
        {"a Mac", kMacFolder, false},
        {"Linux without XDG_CONFIG_HOME", ".config/Claude", false},
        {"Linux with XDG_CONFIG_HOME", "xdg/Claude", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir home;
        lay_out_desktop(home.path() / c.folder);
        // Goes in front of dash on the env command line, so the script sees it as one more
        // variable. Left empty, it adds nothing.
        const std::string xdg = c.set_xdg ? "XDG_CONFIG_HOME='" + (home.path() / "xdg").string() + "'" : "";
        Ran ran = run_script(mac_listing_script(), home.path(), "", "/usr/bin:/bin", xdg);
        ASSERT_EQ(ran.status, 0) << ran.err;
        EXPECT_EQ(ran.err, "");
        auto lines = lines_of(ran.out);
        // One line for the preferences and one for each of the two good sessions.
        ASSERT_EQ(lines.size(), 3u) << ran.out;
        EXPECT_EQ(lines[0], kPrefs);
        // The record has a fixed set of keys: those the file lacks are null, and originCwd is left
        // out.
        EXPECT_EQ(lines[1], R"({"scope":"acct/org","chat":{"sessionId":"local_a","cliSessionId":null,"title":"First",)"
                            R"("cwd":"/w","lastActivityAt":1735689600000,"isArchived":null,"isStarred":null,)"
                            R"("scheduledTaskId":null,"model":null,"effort":null}})");
        EXPECT_NE(lines[2].find(R"("sessionId":"local_b")"), std::string::npos);

        MacListing listing = read_mac_listing(ran.out);
        ASSERT_EQ(listing.sessions.size(), 2u);
        json::array groups = read_desktop_sidebar(listing.prefs, listing.sessions);
        // The starred local_a goes to "pinned" and the assigned local_b to "Work". No session is
        // left over, so no third group appears.
        ASSERT_EQ(groups.size(), 2u);
        EXPECT_EQ(write_json(groups[0].at("id")), R"("pinned")");
        EXPECT_EQ(write_json(groups[1].at("name")), R"("Work")");
        // The file says 1735689500000.5; the half millisecond is dropped.
        EXPECT_EQ(write_json(groups[1].at("chats").at(0).at("at")), "1735689500000");
    }
}

TEST(MacListingScript, a_computer_without_the_app_or_jq_prints_what_the_reader_expects) {
    TempDir home;
    Ran empty = run_script(mac_listing_script(), home.path());
    EXPECT_EQ(empty.status, 0);
    // Without the app's folder the script still succeeds and prints an empty object, so the reader
    // can tell an empty library from a failed run.
    EXPECT_EQ(empty.out, "{}\n");
    MacListing listing = read_mac_listing(empty.out);
    EXPECT_TRUE(listing.sessions.empty());
    EXPECT_TRUE(read_desktop_sidebar(listing.prefs, listing.sessions).empty());

    // A config that is no JSON, or holds more than one value, gives {} too.
    for (const char* config : {"{", "{} {}", "[1]"}) {
        // "[1]" is valid JSON but not an object, so it too is treated as having no preferences.
        write_bytes(home.path() / kMacFolder / "claude_desktop_config.json", config);
        EXPECT_EQ(run_script(mac_listing_script(), home.path()).out, "{}\n") << config;
    }

    // Without jq on PATH (dash itself is named by its path).
    Ran no_jq = run_script(mac_listing_script(), home.path(), "", "/nonexistent");
    // Status 3 is kept for this case, and nothing goes to standard output that could be read as a
    // listing.
    EXPECT_EQ(no_jq.status, 3);
    EXPECT_EQ(no_jq.out, "");
    EXPECT_EQ(no_jq.err, "jq is missing\n");
}

TEST(MacListingScript, folder_names_reach_the_scope_unchanged_and_run_nothing) {
    TempDir home;
    // Raw text, so the shell characters reach the folder name as they stand; the closing \n is a
    // backslash and an n, not a line feed.
    const std::string odd = R"(it's "a" $(touch ran) `touch ran2` \n)";
    write_bytes(home.path() / kMacFolder / "claude-code-sessions" / odd / "b c" / "local_x.json",
                R"({"sessionId":"local_x"})");
    Ran ran = run_script(mac_listing_script(), home.path());
    ASSERT_EQ(ran.status, 0) << ran.err;
    auto records = mac_listing_entries(ran.out);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].scope, odd + "/b c");
    // The script starts in the home, so a command run from the folder name would leave its file
    // there.
    EXPECT_FALSE(fs::exists(home.path() / "ran"));
}

TEST(MacListingReader, reads_past_banners_and_skips_what_is_no_session) {
    // Holds just what a record needs to be accepted, and serves as the readable one among the
    // broken lines.
    const std::string good = R"({"scope":"a/b","chat":{"sessionId":"local_1","title":"T","lastActivityAt":5}})";
    // The first line that reads as JSON is taken as the preferences, whatever it holds: in the
    // last row that is a session record, so only the second copy counts as a session. After it, a
    // line that is broken or has the wrong types is passed over alone, and reading goes on. The
    // last line needs no line feed.
    struct Case {
        const char* name;
        std::string output;
        const char* prefs;  // as written back; "" for null
        std::size_t sessions;
    } cases[] = {
        {"{} alone", "{}\n", "{}", 0},
        {"{} without its line feed", "{}", "{}", 0},
        {"nothing", "", "", 0},
        {"banners first", "Welcome to the Mac\n\nLast login: today\n{\"starred-local-code-sessions\":[]}\n" + good + "\n",
         R"({"starred-local-code-sessions":[]})", 1},
        {"a broken session line", "{}\n" + good + "\n{\"scope\":\"a/b\",\"chat\":{\"sessionId\":\n" + good, "{}", 2},
        {"records that do not fit",
         "{}\n{\"scope\":5,\"chat\":{}}\n{\"chat\":{}}\n{\"scope\":\"a/b\"}\n"
         "{\"scope\":\"a/b\",\"chat\":{\"sessionId\":\"local_2\",\"title\":7}}\n"
         "{\"scope\":\"a/b\",\"chat\":[1]}\n[\"scope\"]\n" + good,
         "{}", 1},
        {"a session line as the first JSON", good + "\n" + good, R"({"scope":"a/b","chat":{"sessionId":"local_1","title":"T","lastActivityAt":5}})", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MacListing listing = read_mac_listing(c.output);
        EXPECT_EQ(std::string(*c.prefs ? write_json(listing.prefs) : ""), std::string(*c.prefs ? c.prefs : ""));
        // For a row with no preferences the comparison above sets "" against "", so this is the
        // check that counts.
        if (!*c.prefs) { EXPECT_TRUE(listing.prefs.is_null()); }
        ASSERT_EQ(listing.sessions.size(), c.sessions);
        for (const auto& session : listing.sessions) EXPECT_EQ(session.scope, "a/b");
    }
}

TEST(MacListingReader, times_read_the_same_as_either_jq_prints_them) {
    // jq 1.6 prints every number through a double ("%.17g"); jq 1.7 keeps
    // the literal of a number it did not change.
    struct Case {
        const char* printed;
        std::int64_t whole;
    } cases[] = {
        {"1735689600000", 1735689600000},
        {"1735689600000.0", 1735689600000},
        {"1.7356896e+12", 1735689600000},
        {"1.7356896E12", 1735689600000},
        {"1735689600000.75", 1735689600000},
        {"17356896000000000e-4", 1735689600000},
        {"1.7976931348623157e+308", INT64_MAX},
        {"-0", 0},
    };
    for (const auto& c : cases) {
        // The number is put in as text, not through a double, so the reader gets exactly the
        // spelling under test.
        const std::string output = std::string("{}\n{\"scope\":\"a/b\",\"chat\":{\"sessionId\":\"local_1\",\"lastActivityAt\":") +
                                   c.printed + "}}\n";
        MacListing listing = read_mac_listing(output);
        ASSERT_EQ(listing.sessions.size(), 1u) << c.printed;
        // The fraction is cut off, not rounded: .75 is lost. The value near 1.8e308 does not fit
        // 64 bits and gives the largest integer, and -0 gives 0.
        EXPECT_EQ(whole_millis(listing.sessions[0].session.last_activity_at), c.whole) << c.printed;
    }
}

TEST(MacCacheShape, chats_and_groups_keep_only_their_own_keys_in_order) {
    auto group = parsed(R"({"chats":[{"id":"local_1","title":"T","at":5,"folder":"/w","mac":"iMac"},{"x":1}],)"
                        R"("hand":["local_1"],"id":"g","extra":true,"closed":false})");
    EXPECT_EQ(write_json(cached_group(group)),
              R"({"id":"g","name":null,"closed":false,"by_hand":null,"hand":["local_1"],)"
              R"("chats":[{"id":"local_1","title":"T","at":5},{"id":null,"title":null,"at":null}]})");
    // Chats that are not an array give an empty one, so the key is there either way.
    EXPECT_EQ(write_json(cached_group(parsed(R"({"id":"g","chats":7})")).at("chats")), "[]");
    // A value that is no object still gives the three keys, each null.
    EXPECT_EQ(write_json(slim_shelf_chat(parsed("[1]"))), R"({"id":null,"title":null,"at":null})");
}

TEST(MacOpenScript, prints_the_header_and_the_transcript_tail_or_its_status) {
    constexpr const char* kTranscriptId = "0f9a54e2-7c1b-4d8e-9a6f-3b2c1d0e9f8a";
    // The statuses tell the failures apart: 4 when the session file or the transcript is not
    // there, 5 when the session file gives no usable transcript id. An id has to be text of the
    // right form, so "../../x" is refused and never becomes part of a path.
    struct Case {
        const char* name;
        const char* session;  // the session file's text; null: no file
        bool transcript;
        int status;
    } cases[] = {
        {"found", R"({"sessionId":"local_s","cliSessionId":"0f9a54e2-7c1b-4d8e-9a6f-3b2c1d0e9f8a","model":"opus"})", true, 0},
        {"no session file", nullptr, true, 4},
        {"no transcript id", R"({"sessionId":"local_s"})", true, 5},
        {"a transcript id that is no text", R"({"sessionId":"local_s","cliSessionId":1234})", true, 5},
        {"a transcript id with a path in it", R"({"sessionId":"local_s","cliSessionId":"../../x"})", true, 5},
        {"a file of two records", R"({"sessionId":"local_s","cliSessionId":"0f9a54e2-7c1b-4d8e-9a6f-3b2c1d0e9f8a"} {})",
         true, 5},
        {"no transcript", R"({"sessionId":"local_s","cliSessionId":"0f9a54e2-7c1b-4d8e-9a6f-3b2c1d0e9f8a"})", false, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir home;
        if (c.session) write_bytes(home.path() / kMacFolder / "claude-code-sessions/a/b/local_s.json", c.session);
        if (c.transcript)
            write_bytes(home.path() / ".claude/projects/-w" / (std::string(kTranscriptId) + ".jsonl"), "line one\nline two\n");
        // The arguments are the session's name and how many bytes of the transcript's end to
        // print.
        Ran ran = run_script(mac_open_script(), home.path(), "local_s 9");
        EXPECT_EQ(ran.status, c.status) << ran.err;
        // The size is that of the whole file, 18 bytes, while only its last nine come after it:
        // "line two\n".
        if (c.status == 0) EXPECT_EQ(ran.out, "{\"model\":\"opus\",\"effort\":null,\"size\":18}\nline two\n");
        else EXPECT_EQ(ran.out, "");
    }
    TempDir bare;
    // This home has no session file either, which would give 4, so 3 shows that jq is looked for
    // first.
    EXPECT_EQ(run_script(mac_open_script(), bare.path(), "local_s 9", "/nonexistent").status, 3);
}

TEST(MacCacheFetch, a_fetch_replaces_the_list_and_a_failure_keeps_it_offline) {
    using std::chrono::seconds;
    // Times are passed in, so the limits of freshness are tested without waiting.
    const auto start = std::chrono::steady_clock::now();
    const json::array groups = parsed(R"([{"id":"sessions","name":"Recents","closed":false,"by_hand":false,"hand":[],)"
                                      R"("chats":[{"id":"local_1","title":"T","at":5,"folder":"/w"}]}])")
                                   .as_array();
    std::vector<MacCacheRecord> records{{.host = "old-mac", .name = "Mac", .groups = groups}};
    EXPECT_FALSE(mac_list_is_fresh(records[0], start));  // read from the file

    // The host has no record yet, so one is added at the end with its groups and the time of the
    // fetch.
    auto answer = keep_mac_fetch(records, "imac", "iMac", groups, start);
    EXPECT_EQ(write_json(answer), R"({"online":true,"error":null})");
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[1].host, "imac");
    // A list is fresh for less than 120 seconds after its fetch: 119 still counts and 120 does
    // not.
    EXPECT_TRUE(mac_list_is_fresh(records[1], start + seconds(119)));
    EXPECT_FALSE(mac_list_is_fresh(records[1], start + seconds(120)));

    // A failure is still an answer with "online" and "error"; the record stays and only its state
    // changes.
    answer = keep_mac_fetch(records, "imac", "iMac", std::unexpected(std::string("Your iMac is not answering.")),
                            start + seconds(5));
    EXPECT_EQ(write_json(answer), R"({"online":false,"error":"Your iMac is not answering."})");
    EXPECT_FALSE(records[1].online);
    EXPECT_EQ(records[1].groups, groups);
    // Six seconds would be within the limit, but a failure ends the freshness, so the next request
    // asks the computer again.
    EXPECT_FALSE(mac_list_is_fresh(records[1], start + seconds(6)));

    // A computer first met by a failure has a record without groups, and a
    // success without sessions empties one: neither is in the file.
    (void)keep_mac_fetch(records, "mac-mini", "Mac mini", std::unexpected(std::string("off")), start);
    (void)keep_mac_fetch(records, "old-mac", "Mac", json::array(), start);
    ASSERT_EQ(records.size(), 3u);
    // Only the iMac has groups, and it is written although it is offline. The folder of its chat
    // is left out of the file.
    EXPECT_EQ(macs_cache_text(records),
              R"({"imac":{"name":"iMac","groups":[{"id":"sessions","name":"Recents","closed":false,"by_hand":false,)"
              R"("hand":[],"chats":[{"id":"local_1","title":"T","at":5}]}]}})");
}

TEST(MacChatOutput, the_header_tells_how_much_of_the_transcript_came) {
    // Left open after "size", so that each row adds its own number and closing brace.
    const std::string header = R"({"model":"opus","effort":null,"size":)";
    // A cut first line is passed over even when what is left of it reads.
    const std::string cut = testing::user_line("cut");
    const std::string lines = testing::user_line("hello") + testing::answer_line("hi there");
    // The window is how many bytes were asked for, and a size above it means the start was cut
    // off. Then the first line is passed over and "more" is set. "wider" asks for a second try
    // with more bytes: with 9000 bytes behind a window of 1000, two messages are too few when ten
    // are wanted but enough when one is. At the widest window it stays false, since there is
    // nothing larger to try. A header without a size is taken as the whole transcript.
    struct Case {
        const char* name;
        std::string output;
        std::uint64_t window;
        std::size_t want;
        bool reads;
        bool more;
        bool wider;
        std::size_t messages;
    } cases[] = {
        {"the whole transcript", header + std::to_string(lines.size()) + "}\n" + lines, 1000, 10, true, false, false, 2},
        {"exactly the window", header + std::to_string(lines.size()) + "}\n" + lines, lines.size(), 10, true, false,
         false, 2},
        {"a cut tail with too few messages", header + "9000}\n" + cut + lines, 1000, 10, true, true, true, 2},
        {"a cut tail with enough", header + "9000}\n" + cut + lines, 1000, 1, true, true, false, 1},
        {"the widest window", header + "999999999}\n" + cut + lines, 250'000'000, 10, true, true, false, 2},
        {"no line feed", header + "5}", 100, 10, false, false, false, 0},
        {"a broken header", "{\"model\":\n" + lines, 100, 10, false, false, false, 0},
        {"no size", "{}\n" + lines, 1000, 10, true, false, false, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto read = read_mac_chat_output(c.output, c.window, c.want);
        ASSERT_EQ(read.has_value(), c.reads);
        // The rows that must not read have been checked by now and have no page to look at.
        if (!read) continue;
        EXPECT_EQ(read->wider, c.wider);
        EXPECT_EQ(read->page.at("more").as_bool(), c.more);
        EXPECT_EQ(read->page.at("messages").as_array().size(), c.messages);
        // The header's effort is null or absent in these rows, and both give a null level.
        EXPECT_EQ(write_json(read->page.at("level")), "null");
        // The row with "{}" as its header names no model, so it is left out of this check.
        if (c.output.starts_with(header)) { EXPECT_EQ(write_json(read->page.at("model")), R"("opus")"); }
    }
}

// A stand-in for ssh bound over /usr/bin/ssh: it takes the script as ssh
// does, then answers for the host it was given as a hostile computer
// would. Each host is fetched once, so no list is fresh for the next.
TEST(MacOverSsh, an_answer_past_its_bound_or_that_is_no_listing_is_refused_and_ssh_ended) {
    QV_IN_OWN_MOUNT_NAMESPACE();
    TempDir root, data;
    const fs::path home = root.path() / "home";
    testing::ScopedEnv home_env("HOME", home.c_str());
    testing::ScopedEnv profile("USERPROFILE", nullptr);
    testing::ScopedEnv data_env("QUORVANE_HOME", data.path().c_str());
    const std::string session = R"({"scope":"a/b","chat":{"sessionId":"local_1","title":"T","lastActivityAt":5}})";
    const std::string pids = (root.path() / "pid-").string();
    // Drops the options up to "--" and takes the next word as the host. It reads the whole script
    // first, so the sender is not cut off while writing. The process id is noted before the answer
    // begins, and exec keeps that id for the endless "yes". The garbage has its opening braces
    // removed, so no line in it can be a JSON object, and the long line holds five million
    // characters.
    testing::write_program(root.path() / "ssh", R"(#!/bin/sh
while [ "$1" != "--" ]; do shift; done
host=$2
cat >/dev/null
echo $$ > ')" + pids + R"('"$host"
case "$host" in
  mac-listing|mac-full-disk) printf '%s\n%s\n' '{}' ')" + session + R"(' ;;
  mac-flood|mac-open-flood) exec yes ')" + session + R"(' ;;
  mac-garbage) head -c 4000000 /dev/urandom | tr -d '{' ;;
  mac-long-line) printf '{}\n{"scope":"a/b","chat":{"title":"'; head -c 5000000 /dev/zero | tr '\0' x; printf '"}}\n' ;;
  mac-no-header) head -c 1000 /dev/zero | tr '\0' x ;;
esac
)");
    // The program must be written before this, as a bind mount needs a source that exists. It
    // covers the real ssh only within this test's own mount namespace.
    ASSERT_EQ(::mount((root.path() / "ssh").c_str(), kSshProgram.c_str(), nullptr, MS_BIND, nullptr), 0);
    // A failed ASSERT leaves the test early, so the mount is undone by a destructor. Being
    // declared after root, it runs before that folder is removed.
    struct Unbind {
        ~Unbind() { ::umount2(kSshProgram.c_str(), MNT_DETACH); }
    } unbind;
    // A host has to be in the configuration, or it is refused as unknown before ssh is started.
    std::string config;
    for (const char* host : {"mac-listing", "mac-flood", "mac-garbage", "mac-long-line", "mac-open-flood", "mac-no-header",
                             "mac-full-disk"})
        config += std::string("Host ") + host + "\n";
    write_bytes(home / ".ssh/config", config);
    Runtime runtime;

    struct Case {
        const char* host;
        bool open;           // opens a chat instead of fetching the list
        const char* answer;  // the answer as JSON, or the error
    } cases[] = {
        {"mac-listing", false, R"({"online":true,"error":null})"},
        {"mac-flood", false, R"({"online":false,"error":"Your Mac flood sent an answer that could not be read"})"},
        {"mac-garbage", false, R"({"online":false,"error":"Your Mac garbage sent an answer that could not be read"})"},
        {"mac-long-line", false,
         R"({"online":false,"error":"Your Mac long line sent an answer that could not be read"})"},
        {"mac-open-flood", true, "Your Mac open flood sent an answer that could not be read"},
        {"mac-no-header", true, "That chat could not be read"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        if (c.open) {
            auto read = testing::run_task(runtime, read_mac_chat(c.host, "local_5b0c6e8e-1f2a-4b3c-9d4e-6f7a8b9c0d1e", 40));
            ASSERT_TRUE(read);
            // A failed opening gives its text as the error of the result.
            EXPECT_EQ(*read ? write_json(**read) : read->error(), c.answer);
        } else {
            auto listed = testing::run_task(runtime, list_mac_chats(c.host));
            // A failed listing is different from a failed opening: the result itself holds a
            // value, and the failure is in its "online" and "error" fields.
            ASSERT_TRUE(listed && *listed) << (listed ? listed->error() : "");
            EXPECT_EQ(write_json(**listed), c.answer);
        }
        std::ifstream pid_file(pids + c.host);
        pid_t pid = 0;
        ASSERT_TRUE(pid_file >> pid) << "the stand-in never ran";
        // An answer refused halfway must also end the process that sends it; "yes" would otherwise
        // write for ever.
        EXPECT_TRUE(testing::ends_within(pid)) << "ssh was left running";
    }
    // The computer that answered keeps its list; the others' answers left nothing.
    const std::string file = read_text(data.path() / "macs-cache.json");
    EXPECT_NE(file.find(R"({"mac-listing":{"name":"Mac listing")"), std::string::npos) << file;
    // Covers both flooding hosts, the one that was listed and the one whose chat was opened.
    EXPECT_EQ(file.find("flood"), std::string::npos) << file;

    // A cache file that cannot be replaced is logged; the list in memory still holds the answer.
    fs::remove(data.path() / "macs-cache.json");
    // A folder in the file's place keeps the finished text from being put there under that name.
    fs::create_directory(data.path() / "macs-cache.json");
    ::testing::internal::CaptureStderr();
    // This host was configured but not used in the loop, so there is no fresh list to answer from
    // and the fetch really runs.
    auto kept = testing::run_task(runtime, list_mac_chats("mac-full-disk"));
    // Ends the capture before the assertions, one of which could leave the test with error output
    // still redirected.
    const std::string logged = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(kept && *kept);
    EXPECT_EQ(write_json(**kept), R"({"online":true,"error":null})");
    EXPECT_NE(logged.find("quorvane: macs-cache.json was not written: "), std::string::npos) << logged;
    bool in_memory = false;
    // Looks at the records themselves, since the answer says only that the computer was online and
    // not that its groups were kept.
    with_macs_cache([&](std::vector<MacCacheRecord>& all) {
        for (const auto& record : all) in_memory = in_memory || (record.host == "mac-full-disk" && !record.groups.empty());
    });
    EXPECT_TRUE(in_memory);
}

TEST(MacOverSsh, a_mac_is_listed_and_its_chats_open_through_the_real_sshd) {
    QV_IN_OWN_MOUNT_NAMESPACE();
    TempDir root, data;
    testing::Sshd sshd(root.path());
    // The server is set up in its constructor, so this stops the test with the reason if that
    // failed.
    ASSERT_EQ(sshd.error(), "");
    testing::ScopedEnv data_env("QUORVANE_HOME", data.path().c_str());
    const fs::path home = sshd.home();
    // Two names for one server give two records in the cache, and so two fetches that do not share
    // a fresh list.
    testing::write_bytes(home / ".ssh/config", sshd.host_block("imac") + sshd.host_block("mac-mini"));
    const fs::path sessions = home / kMacFolder / "claude-code-sessions/acct/org";
    constexpr const char* kTranscriptId = "0f9a54e2-7c1b-4d8e-9a6f-3b2c1d0e9f8a";
    constexpr const char* kUuid = "5b0c6e8e-1f2a-4b3c-9d4e-6f7a8b9c0d1e";
    // Has an effort but no model, which is why the opened page shows level "high" and a null
    // model.
    testing::write_bytes(sessions / (std::string("local_") + kUuid + ".json"),
                         std::string(R"({"sessionId":"local_)") + kUuid + R"(","cliSessionId":")" + kTranscriptId +
                             R"(","title":"T","lastActivityAt":5,"effort":"high"})");
    // The file is there but names no transcript, which is answered as a chat without messages.
    testing::write_bytes(sessions / "local_00000000-0000-4000-8000-000000000001.json", R"({"sessionId":"x"})");
    // Names a transcript that is not on disk, so it gets the same answer as a chat whose session
    // file is gone.
    testing::write_bytes(sessions / "local_00000000-0000-4000-8000-000000000002.json",
                         R"({"sessionId":"y","cliSessionId":"00000000-0000-4000-8000-0000000000ff"})");
    testing::write_bytes(home / ".claude/projects/-w" / (std::string(kTranscriptId) + ".jsonl"),
                         testing::user_line("hello") + testing::answer_line("hi"));
    Runtime runtime;

    // Both aliases reach the same home; "mac-mini" is asked for a session
    // folder that is not there and so has no groups.
    auto listed = testing::run_task(runtime, list_mac_chats("imac"));
    ASSERT_TRUE(listed && *listed) << (listed ? listed->error() : "");
    EXPECT_EQ(write_json(**listed), R"({"online":true,"error":null})");
    // Takes the app's folder away for one fetch. The other alias is used because the iMac's list
    // has only just been fetched and would still be fresh.
    fs::rename(home / kMacFolder, home / "elsewhere");
    auto empty = testing::run_task(runtime, list_mac_chats("mac-mini"));
    ASSERT_TRUE(empty && *empty);
    EXPECT_EQ(write_json(**empty), R"({"online":true,"error":null})");
    const std::string file = read_text(data.path() / "macs-cache.json");
    EXPECT_NE(file.find(R"({"imac":{"name":"iMac","groups":[{"id":"sessions")"), std::string::npos) << file;
    // A computer without chats is online but has no groups, so the file does not mention it.
    EXPECT_EQ(file.find("mac-mini"), std::string::npos) << file;
    // The chats below are opened from this folder, so it has to be back first.
    fs::rename(home / "elsewhere", home / kMacFolder);
    auto unknown = testing::run_task(runtime, list_mac_chats("work-laptop"));
    ASSERT_TRUE(unknown);
    EXPECT_EQ(*unknown ? "" : unknown->error(), "Quorvane does not know that computer");

    // The first two ids are one chat, written plainly and then with braces and capitals, and must
    // give the same page. The next has no session file at all, and the last two are the sessions
    // without a usable transcript.
    struct Case {
        std::string id;
        const char* answer;  // the page, or the error
    } cases[] = {
        {std::string("local_") + kUuid,
         R"({"messages":[{"role":"user","text":"hello","model":null},{"role":"assistant","text":"hi",)"
         R"("model":"claude-x"}],"more":false,"model":null,"level":"high"})"},
        {"local_{5B0C6E8E-1F2A-4B3C-9D4E-6F7A8B9C0D1E}",
         R"({"messages":[{"role":"user","text":"hello","model":null},{"role":"assistant","text":"hi",)"
         R"("model":"claude-x"}],"more":false,"model":null,"level":"high"})"},
        {"local_00000000-0000-4000-8000-00000000abcd", "That chat is not on your iMac any more"},
        {"local_00000000-0000-4000-8000-000000000001", "This chat has no messages yet"},
        {"local_00000000-0000-4000-8000-000000000002", "That chat is not on your iMac any more"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        auto read = testing::run_task(runtime, read_mac_chat("imac", c.id, 40));
        ASSERT_TRUE(read);
        // A page and an error text are compared in the same way, so a row that fails shows what
        // came instead.
        EXPECT_EQ(*read ? write_json(**read) : read->error(), c.answer);
    }
}

}  // namespace
}  // namespace qv
