/*
 * Runs the listing, searching and reading tools on real files in a temporary folder and compares
 * whole answers, including the notes that tell an agent how to go on. Most tests go through
 * tool_dispatch with a session and a live answer for the same pane, and the news log shows what
 * the chat was told meanwhile. One test takes the endpoint instead, and the last two call the walk
 * and the text search directly. The order of hits and the exact cut-off points are part of what is
 * checked, so changing a limit or a sort order means changing the expected text too.
 */
#include "tools/read_tools.h"

#include "tools/dispatch.h"
#include "tools/path_guard.h"
#include "tools/text_search.h"
#include "tools_fixture.h"

#include <boost/asio/thread_pool.hpp>

#include <fstream>

namespace qv {
namespace {

namespace fs = std::filesystem;
using testing::ToolsFixture;

// Holds one tool session and one live answer for pane "p", both on the fixture's folder. News from
// the tools goes to the log through the sink handed over when the live answer is opened, so each
// test starts with an empty log.
struct ReadFixture : ToolsFixture {
    ReadFixture() {
        session = session_of(url("p"));
        live = open_tool_session(files(), "p", folder(), news.sink());
    }
    // The answer text, with "ERROR: " in front of an error.
    std::string call(std::string name, json::value arguments = json::object()) {
        // Waits for the tool to finish. An error has no content list, so it is turned into text
        // before at(0) is reached. Only the first content item is returned.
        auto result = run(tool_dispatch(shared_files(), session, std::move(name), std::move(arguments)));
        if (!result) return "ERROR: " + result.error();
        return std::string(result->at(0).at("text").as_string());
    }
    // Missing parent folders are made on the way, and an existing file is replaced. Binary mode
    // keeps bytes such as \r\n and NUL as given. The stream is a temporary, so the file is closed
    // before the next statement runs a tool.
    void write(const std::string& name, std::string_view bytes) {
        const fs::path path = fs::path(folder()) / name;
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << bytes;
    }
    // Each line ends with a line break, the last one too. Tests cut off that final character where
    // the tool's answer has none.
    static std::string numbered(int count) {
        std::string text;
        for (int i = 1; i <= count; ++i) text += "line " + std::to_string(i) + "\n";
        return text;
    }

    std::shared_ptr<ToolSession> session;
    std::shared_ptr<LiveAnswer> live;
    testing::NewsLog news;
};

TEST(ListFiles, lists_breadth_first_without_skipped_folders_links_or_secrets) {
    // The names test order and skipping together. A.md comes before b.txt because case is ignored
    // in sorting, yet Build is kept while build is skipped, so the skip list is matched with case.
    // The two folders can only exist side by side on a case-sensitive file system.
    ReadFixture f;
    for (const char* name : {"b.txt", "a/a.txt", "A.md", ".hidden", "Build/kept.c", "build/gone.c", "x/node_modules/m.js",
                             "x/__pycache__/c.pyc", ".git/HEAD", "deep/.env", "deep/.env.sample", "deep/id_rsa"})
        f.write(name, "x");
    // Neither link may show up: link.txt would repeat b.txt, and following link-dir would list
    // a/a.txt twice.
    fs::create_symlink(fs::path(f.folder()) / "b.txt", fs::path(f.folder()) / "link.txt");
    fs::create_directory_symlink(fs::path(f.folder()) / "a", fs::path(f.folder()) / "link-dir");
    EXPECT_EQ(f.call("list_files"),
              ".hidden\nA.md\nb.txt\na/a.txt\nBuild/kept.c\ndeep/.env.sample");
    // Paths in the answer stay relative to the picked folder, not to the folder that was asked
    // for, so they can be passed straight to the other tools.
    EXPECT_EQ(f.call("list_files", json::object{{"path", "deep"}}), "deep/.env.sample");
    // Listing a file is not an error here. It simply finds no files below it.
    EXPECT_EQ(f.call("list_files", json::object{{"path", "b.txt"}}), "No files here.");
    EXPECT_EQ(f.call("list_files", json::object{{"path", "../"}}), "ERROR: That is outside the folder the user picked");
    auto all = f.news.all();
    // Each accepted call sends a status and then a step, so the three accepted calls give six
    // items and the steps sit at 1, 3 and 5. The size is asserted first because the lines below
    // index into the list.
    ASSERT_GE(all.size(), 4u);
    EXPECT_EQ(write_json(all[0]), R"({"status":"Looking through the folder"})");
    EXPECT_EQ(all[1].at("step").at("kind"), json::value("list"));
    EXPECT_EQ(all[1].at("step").at("text"), json::value("the whole folder"));
    EXPECT_EQ(all[3].at("step").at("text"), json::value("deep"));
    EXPECT_NE(all[1].at("step").at("id"), all[3].at("step").at("id"));
    EXPECT_EQ(all.size(), 6u) << "a refused path sends no news";
}

// A fault inside a walk is logged under its name and answered as a failure,
// never as the tool having been stopped.
TEST(ListFiles, a_walk_that_fails_inside_is_logged_and_answered_as_a_failure) {
    ReadFixture f;
    f.write("a.txt", "x");
    // The switch stays on until it is turned off again. No ASSERT stands between the two settings,
    // so a failed check cannot return early and leave it on for later tests.
    set_folder_walk_failure_for_tests(true);
    ::testing::internal::CaptureStderr();
    const std::string listed = f.call("list_files");
    const std::string searched = f.call("search_files", json::object{{"text", "x"}});
    // Fetching the text also ends the capture, so messages from the checks below reach the real
    // stderr.
    const std::string log = ::testing::internal::GetCapturedStderr();
    set_folder_walk_failure_for_tests(false);
    for (const auto& answer : {listed, searched}) {
        EXPECT_NE(answer.find(kFailedInsideText), std::string::npos) << answer;
        EXPECT_EQ(answer.find("stopped"), std::string::npos) << answer;
    }
    EXPECT_NE(log.find("listing a folder for a tool"), std::string::npos) << log;
    EXPECT_NE(log.find("searching a folder for a tool"), std::string::npos) << log;
    EXPECT_NE(log.find("a folder walk failed for a test"), std::string::npos) << log;
    // With the switch off the same session answers normally, so a failed walk leaves nothing
    // broken behind.
    EXPECT_EQ(f.call("list_files"), "a.txt");
}

TEST(ListFiles, a_listing_stops_after_eight_hundred_files_with_a_note) {
    ReadFixture f;
    // Starting at 1000 gives every name four digits, which makes text order the same as number
    // order. The listing then ends at f1799, and f1800 is the one file left out.
    for (int i = 0; i < 801; ++i) f.write("many/f" + std::to_string(1000 + i), "");
    const std::string listed = f.call("list_files");
    // There are 799 breaks between 800 files, plus one before the note.
    EXPECT_EQ(std::count(listed.begin(), listed.end(), '\n'), 800);
    EXPECT_TRUE(listed.ends_with("many/f1799\n(more files not shown: list a smaller folder)")) << listed.substr(listed.size() - 80);
}

TEST(SearchFiles, finds_lines_in_any_case_and_passes_over_unreadable_files) {
    ReadFixture f;
    f.write("a.txt", "nothing\r\n   say HELLO world  \r\n");
    f.write("sub/b.md", "hello\n");
    // Three files hold the word but must give no hits: this one has a NUL byte, big.txt is over
    // the size limit, and c.js lies in a skipped folder. None of them turns the search into an
    // error.
    f.write("sub/bin.dat", std::string("hello\0", 6));
    f.write("sub/big.txt", std::string(kTextFileLimit + 1, 'h') + "hello");
    f.write("node_modules/c.js", "hello");
    f.write("long.txt", std::string(10, ' ') + "hello" + std::string(300, 'y'));
    // Leading spaces go first, then the line is cut to 200 characters: the 5 of "hello" and 195 of
    // the 300 that follow.
    const std::string long_hit = "long.txt:1: hello" + std::string(195, 'y');
    EXPECT_EQ(f.call("search_files", json::object{{"text", "Hello"}}),
              "a.txt:2: say HELLO world\n" + long_hit + "\nsub/b.md:1: hello");
    // Unlike list_files, a search accepts a single file as its path.
    EXPECT_EQ(f.call("search_files", json::object{{"text", "hello"}, {"path", "sub/b.md"}}), "sub/b.md:1: hello");
    EXPECT_EQ(f.call("search_files", json::object{{"text", "absent text"}}), "No matches.");
    // A blank query and one that is not a string get the same refusal.
    EXPECT_EQ(f.call("search_files", json::object{{"text", "  "}}), "ERROR: Give the text to find");
    EXPECT_EQ(f.call("search_files", json::object{{"text", 5}}), "ERROR: Give the text to find");
    EXPECT_EQ(f.call("search_files", json::object{{"text", "x"}, {"path", "nope"}}),
              "ERROR: There is no file called nope");
}

TEST(SearchFiles, the_hundredth_hit_ends_the_search_with_a_note) {
    ReadFixture f;
    std::string text;
    for (int i = 0; i < 150; ++i) text += "match\n";
    f.write("a.txt", text);
    f.write("b.txt", "match\n");
    const std::string found = f.call("search_files", json::object{{"text", "MATCH"}});
    // One hundred hits have 99 breaks between them, and the note adds one more. The search ends
    // inside a.txt, so b.txt does not appear.
    EXPECT_EQ(std::count(found.begin(), found.end(), '\n'), 100);
    EXPECT_TRUE(found.ends_with("a.txt:100: match\n(more matches not shown)"));
}

TEST(ReadFile, windows_of_lines_follow_start_and_end) {
    ReadFixture f;
    f.write("ten.txt", "\xEF\xBB\xBF" + ReadFixture::numbered(10));
    f.write("crlf.txt", "a\r\nb\r\n");
    f.write("many.txt", ReadFixture::numbered(5000));
    f.write("empty.txt", "");
    // The first line alone has 200,000 characters. The answer ends after it although the file has
    // just two lines, so a window is bounded by size as well as by line count.
    f.write("wide.txt", std::string(200'000, 'w') + "\nsecond\n");
    const std::string ten = ReadFixture::numbered(10).substr(0, ReadFixture::numbered(10).size() - 1);
    struct Case {
        const char* path;
        json::object range;
        std::string answer;
    };
    const std::string many_window = ReadFixture::numbered(2000).substr(0, ReadFixture::numbered(2000).size() - 1);
    const Case cases[] = {
        {"ten.txt", {}, ten},
        {"crlf.txt", {}, "a\nb"},
        {"ten.txt", {{"start", 3}, {"end", 4}}, "line 3\nline 4\n\n(This is lines 3 to 4 of 10. Read on with start 5.)"},
        {"ten.txt", {{"start", 2.9}, {"end", 2}}, "line 2\n\n(This is lines 2 to 2 of 10. Read on with start 3.)"},
        {"ten.txt", {{"start", "3"}}, ten},
        {"ten.txt", {{"start", -4}, {"end", 0}}, "line 1\n\n(This is lines 1 to 1 of 10. Read on with start 2.)"},
        {"ten.txt", {{"start", 11}}, ""},
        {"ten.txt", {{"start", 9}, {"end", 1e6}}, "line 9\nline 10"},
        {"ten.txt", {{"start", 9}, {"end", -1e300}}, "ERROR: Give start and end as line numbers"},
        {"empty.txt", {}, ""},
        {"many.txt", {}, many_window + "\n\n(This is lines 1 to 2000 of 5000. Read on with start 2001.)"},
        {"wide.txt", {}, std::string(200'000, 'w') + "\n\n(This is lines 1 to 1 of 2. Read on with start 2.)"},
        {"ten.txt", {{"start", 1e19}}, "ERROR: Give start and end as line numbers"},
        {"ten.txt", {{"end", std::uint64_t{1} << 63}}, "ERROR: Give start and end as line numbers"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(write_json(c.range) + " " + c.path);
        json::object arguments = c.range;
        arguments["path"] = c.path;
        EXPECT_EQ(f.call("read_file", arguments), c.answer);
    }
}

TEST(ReadFile, refusals_come_before_any_news) {
    ReadFixture f;
    f.write("bin.dat", std::string("\0", 1));
    f.write(".env", "KEY=1");
    EXPECT_EQ(f.call("read_file"), "ERROR: Give a path");
    EXPECT_EQ(f.call("read_file", json::object{{"path", "bin.dat"}}), "ERROR: bin.dat is not a plain text file");
    // An empty path stands for the picked folder itself, which is why the answer speaks of a
    // folder rather than a missing path.
    EXPECT_EQ(f.call("read_file", json::object{{"path", ""}}), "ERROR: That is a folder");
    EXPECT_EQ(f.call("read_file", json::object{{"path", ".env"}}),
              "ERROR: That file usually holds passwords or keys, so Quorvane keeps it closed");
    // The path and content checks come first, so a refused read leaves no step in the chat.
    EXPECT_TRUE(f.news.all().empty());
    f.write("a.txt", "x");
    EXPECT_EQ(f.call("read_file", json::object{{"path", "a.txt"}}), "x");
    ASSERT_EQ(f.news.all().size(), 2u);
    EXPECT_EQ(write_json(f.news.all()[0]), R"({"status":"Reading a.txt"})");
    EXPECT_EQ(f.news.all()[1].at("step").at("kind"), json::value("read"));
}

TEST(ReadFile, an_agent_reads_through_the_endpoint) {
    ReadFixture f;
    f.write("notes/today.md", "first\nsecond\n");
    const std::string tool_url = f.url("p");
    // Goes through the endpoint with a fresh URL for the same pane. The reply arrives in pieces,
    // and the last one holds the final message with the tool's result.
    auto pieces = f.stream_call(tool_url, testing::tools_call("read_file", json::object{{"path", "notes/today.md"}}, 4));
    ASSERT_FALSE(pieces.empty());
    auto message = testing::final_message(pieces.back());
    EXPECT_EQ(write_json(message.at("result")),
              R"({"content":[{"type":"text","text":"first\nsecond"}],"isError":false})");
}


// The search looks into files on many threads; the answer must still list
// the hits in the walk's order (breadth first, names in lower-case order)
// and stop at the same hundredth hit as one thread would.
TEST(SearchFiles, helpers_on_a_pool_give_the_answer_of_one_thread) {
    ReadFixture f;
    // Folders and files whose lower-case order differs from the order they
    // are made in; every third file has hits, two of them more than one.
    for (int folder = 0; folder < 12; ++folder)
        for (int file = 0; file < 40; ++file) {
            // Both numbers run backwards, and the first letter of the name changes case from file
            // to file, so the order of creation cannot match the sorted order by chance.
            const std::string name = "D" + std::to_string(11 - folder) + "/" + (file % 2 ? "f" : "F") +
                                     std::to_string(39 - file) + ".txt";
            std::string text = "nothing here\n";
            if (file % 3 == 0) text += "a Needle in folder " + std::to_string(folder) + "\n";
            if (file == 9) text += "NEEDLE again\nand needle once more\n";
            f.write(name, text);
        }
    f.write("top.txt", "needle at the top\n");
    const fs::path root(f.folder());
    asio::thread_pool pool(8);
    // Without a pool the walk does the work alone, and its answer serves as the reference for the
    // run with helpers.
    const std::string alone = walk_folder_task(root, root, "", "needle");
    const std::string helped = walk_folder_task(root, root, "", "needle", &pool);
    EXPECT_EQ(helped, alone);
    EXPECT_TRUE(helped.starts_with("top.txt:1: needle at the top\nD0/f0.txt:2: a Needle in folder 11\n")) << helped;
    EXPECT_TRUE(helped.ends_with("\n(more matches not shown)"));
    EXPECT_EQ(std::count(helped.begin(), helped.end(), '\n'), 100);
    // Fewer hits than the limit: all of them, in the same order.
    const std::string few = walk_folder_task(root, root / "D3", "D3", "once more", &pool);
    EXPECT_EQ(few, walk_folder_task(root, root / "D3", "D3", "once more"));
    // D3 was made with folder number 8. Just one file in it has the phrase, on its fourth line.
    EXPECT_EQ(few, "D3/f30.txt:4: and needle once more");
    pool.join();
}

// What makes a line a hit, for plain ASCII text and for text the Unicode
// tables lower; text that is not plain text has none.
TEST(SearchText, lines_hold_the_query_once_lowered) {
    struct Case {
        const char* name;
        std::string text;
        const char* query;
        std::vector<std::pair<std::size_t, std::string>> hits;
    };
    // The query must arrive in lower case, because only the text is lowered. Hits give the
    // original line without its line ending. In the second case the word takes up bytes 14 to 19
    // and so crosses the edge at 16. The Kelvin sign shrinks from three bytes to one when lowered,
    // so positions in the lowered text do not fit the original.
    const Case cases[] = {
        {"ascii in any case", "one\nTWO Needles\r\nthree needle\n", "needle", {{2, "TWO Needles"}, {3, "three needle"}}},
        {"a query across two blocks of sixteen bytes", std::string(14, 'x') + "Needle" + std::string(20, 'y'), "needle",
         {{1, std::string(14, 'x') + "Needle" + std::string(20, 'y')}}},
        {"capitals in the query are never found", "Needle\n", "Needle", {}},
        {"a query across a line end", "need\nle\n", "need\nle", {}},
        {"a query that starts past the end", "neddle\nneedl", "needle", {}},
        {"a NUL byte", std::string("needle\0", 7), "needle", {}},
        {"bytes that are not UTF-8", "needle \xff\n", "needle", {}},
        {"letters of other scripts", "\xc3\x84RGER\nplain\n", "\xc3\xa4rger", {{1, "\xc3\x84RGER"}}},
        {"the Kelvin sign lowers to k", "\xe2\x84\xaa\nk\n", "k", {{1, "\xe2\x84\xaa"}, {2, "k"}}},
        {"an empty query holds every line", "a\n\nb", "", {{1, "a"}, {2, ""}, {3, "b"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::pair<std::size_t, std::string>> got;
        for (const auto& hit : search_text(c.text, c.query, 10)) got.emplace_back(hit.line, std::string(hit.text));
        EXPECT_EQ(got, c.hits);
    }
    // The last argument caps the hits: three lines match and two come back. The cases above use
    // 10, more than any of them needs.
    EXPECT_EQ(search_text("x\nx\nx\n", "x", 2).size(), 2u);
}

}  // namespace
}  // namespace qv
