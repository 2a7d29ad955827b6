/*
 * Runs tools by name through tool_dispatch and checks which ones a session kind can reach, what
 * content or error comes back and what news reaches the sink. DispatchFixture opens a live answer
 * for pane "p"; its call runs one dispatch to the end, and error_of reduces the result to its
 * error text. Tests that need an outside service first set a stub in the fixture's files state,
 * and the stub supplies the answer. After stop_pane_tools the pane has no open answer, so the
 * calls that follow expect refusals.
 */
#include "tools/dispatch.h"

#include "core/store.h"
#include "tools_fixture.h"
#include "util/base64.h"

#include <fstream>

namespace qv {
namespace {

using testing::ToolsFixture;

// A tool that a session may not use gets the same answer as a name that does not exist.
constexpr std::string_view kNoSuchTool = "There is no such tool";

// A PNG's signature and then `tag`, so that copies tell which file they came from.
std::string png(std::string_view tag) { return std::string("\x89PNG\r\n\x1a\n", 8) + std::string(tag); }

struct DispatchFixture : ToolsFixture {
    explicit DispatchFixture(std::string_view kind = "claude") {
        session = session_of(url("p", kind));
        // The answer is opened in the constructor body because news is declared after live: only
        // here is news built, so that its sink can be handed over.
        live = open_tool_session(files(), "p", folder(), news.sink());
    }
    ContentResult call(std::string name, json::value arguments = json::object()) {
        return run(tool_dispatch(shared_files(), session, std::move(name), std::move(arguments)));
    }
    std::string error_of(std::string name, json::value arguments = json::object()) {
        auto result = call(std::move(name), std::move(arguments));
        // An unexpected success becomes a marked text holding the result, so a failed comparison
        // shows what the tool returned.
        return result ? "<no error: " + write_json(*result) + ">" : result.error();
    }
    void write(const std::string& name, std::string_view bytes) {
        // Binary mode keeps the line ends inside a PNG signature as they are. The temporary stream
        // closes at the end of the statement, so the bytes are written out before a tool reads
        // them.
        std::ofstream(std::filesystem::path(folder()) / name, std::ios::binary) << bytes;
    }

    std::shared_ptr<ToolSession> session;
    std::shared_ptr<LiveAnswer> live;
    testing::NewsLog news;
};

TEST(ToolDispatch, the_checklist_shows_at_most_thirty_plain_steps) {
    DispatchFixture fixture;
    json::array steps;
    steps.push_back(json::object{{"text", std::string(250, 'x')}, {"state", "completed"}});
    steps.push_back(json::object{{"text", 5}, {"state", "done"}});
    steps.push_back(json::value("not a step"));
    // Indexes 3 to 34 bring the list to 35 steps, so the last five must fall away and s29 ends the
    // plan.
    for (int i = 3; i < 35; ++i) steps.push_back(json::object{{"text", "s" + std::to_string(i)}, {"state", "in_progress"}});
    auto shown = fixture.call("checklist", json::object{{"steps", steps}});
    ASSERT_TRUE(shown);
    EXPECT_EQ(write_json(*shown), R"([{"type":"text","text":"Shown."}])");
    auto plan = fixture.news.all().at(0).at("plan").as_array();
    ASSERT_EQ(plan.size(), 30u);
    // A text of 250 characters is cut to 200. A text that is no string becomes empty, an unknown
    // state becomes pending, and an entry that is no object still keeps its place as an empty
    // step.
    EXPECT_EQ(write_json(plan[0]), R"({"text":")" + std::string(200, 'x') + R"(","state":"completed"})");
    EXPECT_EQ(write_json(plan[1]), R"({"text":"","state":"pending"})");
    EXPECT_EQ(write_json(plan[2]), R"({"text":"","state":"pending"})");
    EXPECT_EQ(plan[29].at("text"), json::value("s29"));
    // A steps value that is no array counts as an empty list: the call succeeds and still sends a
    // plan.
    ASSERT_TRUE(fixture.call("checklist", json::object{{"steps", json::object{}}}));
    EXPECT_EQ(write_json(fixture.news.all().at(1)), R"({"plan":[]})");
    stop_pane_tools(fixture.files(), "p");
    EXPECT_EQ(fixture.error_of("checklist"), "The user is not waiting for an answer right now.");
}

TEST(ToolDispatch, names_go_where_the_session_kind_sends_them) {
    struct Case {
        const char* kind;
        const char* tool;
        std::string answer;
    };
    // The tools are called without arguments, so one that is reached fails on a check of its own,
    // and that error shows where the name went. For example, edit_file in a claude session asks
    // for a path, while browser_open in a draw session never gets as far as the browser.
    const Case cases[] = {
        {"draw", "list_files", std::string(kNoSuchTool)},
        {"draw", "look_at_screen", std::string(kNoSuchTool)},
        {"draw", "wait_for_user", std::string(kNoSuchTool)},
        {"draw", "browser_open", std::string(kNoSuchTool)},
        // A drawing session reaches the skill and app tools, which wait for the skills registry.
        {"draw", "use_skill", "Skills are not ready"},
        {"draw", "mcp_call", "Skills are not ready"},
        {"claude", "wait_for_user", std::string(kNoSuchTool)},
        {"claude", "look_at_screen", std::string(kNoSuchTool)},
        {"claude", "screen_do", std::string(kNoSuchTool)},
        {"claude", "unknown_tool", std::string(kNoSuchTool)},
        {"claude", "edit_file", "Give a path"},
        {"claude", "run_command", "There is no command with that name. Only the user can add one."},
        {"gemini", "checklist", std::string(kNoSuchTool)},
        {"local", "checklist", std::string(kNoSuchTool)},
        {"local", "make_picture", std::string(kNoSuchTool)},
        {"gemini", "wait_for_user", "There is nothing to wait for with that ticket"},
        {"claude", "browser_open", "The browser is not ready"},
        {"claude", "make_picture", "Give a prompt"},
    };
    for (const auto& c : cases) {
        DispatchFixture fixture(c.kind);
        EXPECT_EQ(fixture.error_of(c.tool), c.answer) << c.kind << " " << c.tool;
    }
}

TEST(ToolDispatch, make_picture_hands_the_maker_up_to_four_pictures_of_the_folder) {
    for (const char* kind : {"claude", "draw"}) {
        DispatchFixture fixture(kind);
        for (const char* name : {"a.png", "b.png", "c.png", "d.png"}) fixture.write(name, png(name));
        fixture.write("e.png", "not a picture, so reading it would fail the call");
        fixture.write("made.png", png("made"));
        std::vector<std::string> given;
        std::string asked;
        const std::string made = (std::filesystem::path(fixture.folder()) / "made.png").string();
        fixture.files().picture_maker.set(
            [&](std::string pane, std::string prompt, std::vector<std::string> pictures,
                NewsSink) -> asio::awaitable<std::expected<std::string, std::string>> {
                asked = pane + ": " + prompt;
                given = std::move(pictures);
                co_return made;
            });
        // The 7 is skipped without using up one of the four places, so d.png still gets in and
        // e.png does not. The prompt loses the white space at both ends.
        auto result = fixture.call("make_picture",
                                   json::object{{"prompt", "  a red fox \n"},
                                                {"files", json::array{"a.png", 7, "b.png", "c.png", "d.png", "e.png"}},
                                                {"from_chat", true}});
        ASSERT_TRUE(result) << result.error();
        EXPECT_EQ(asked, "p: a red fox");
        std::vector<std::string> copied;
        // The maker is given paths, so the contents are read back to tell the files apart. An
        // empty path stays an empty text, and a file that is gone reads as "?".
        for (const auto& path : given) copied.push_back(path.empty() ? "" : read_file_string(path).value().value_or("?"));
        const bool draw = std::string_view(kind) == "draw";
        // A draw session passes on none of the named files. With from_chat set, an empty path ends
        // the list for both kinds and does not count towards the four.
        const std::vector<std::string> expected =
            draw ? std::vector<std::string>{""}
                 : std::vector<std::string>{png("a.png"), png("b.png"), png("c.png"), png("d.png"), ""};
        EXPECT_EQ(copied, expected) << kind;
        EXPECT_EQ(write_json(*result),
                  R"([{"type":"text","text":"Here is the picture. The user sees it already."},)"
                  R"({"type":"image","data":")" + base64_encode(png("made")) + R"(","mimeType":"image/png"}])");
    }
}

TEST(ToolDispatch, a_made_picture_is_sent_back_only_below_its_size_limit) {
    DispatchFixture fixture;
    std::string path;
    // path is captured by reference, so each assignment below changes what the maker returns
    // without setting it again.
    fixture.files().picture_maker.set([&](std::string, std::string, std::vector<std::string>,
                                          NewsSink) -> asio::awaitable<std::expected<std::string, std::string>> {
        co_return path;
    });
    // The limit itself is already too large: one byte less gives text and image, the exact size
    // gives the text alone.
    for (std::size_t size : {kMadePictureSendLimit - 1, kMadePictureSendLimit}) {
        std::string bytes = png("");
        bytes.resize(size, 'x');
        path = (std::filesystem::path(fixture.folder()) / ("big" + std::to_string(size) + ".png")).string();
        fixture.write(std::filesystem::path(path).filename().string(), bytes);
        auto result = fixture.call("make_picture", json::object{{"prompt", "big"}});
        ASSERT_TRUE(result);
        EXPECT_EQ(result->size(), size < kMadePictureSendLimit ? 2u : 1u) << size;
    }
    // The maker now names a file that does not exist, so reading its result fails. The two calls
    // after this one get other errors, so a blank prompt and an unknown file name are turned down
    // before that result is read.
    path = (std::filesystem::path(fixture.folder()) / "missing.png").string();
    EXPECT_NE(fixture.error_of("make_picture", json::object{{"prompt", "x"}}).find("os error"), std::string::npos);
    EXPECT_EQ(fixture.error_of("make_picture", json::object{{"prompt", " \t "}}), "Give a prompt");
    EXPECT_EQ(fixture.error_of("make_picture", json::object{{"prompt", "x"}, {"files", json::array{"nope.png"}}}),
              "There is no file called nope.png");
}

TEST(ToolDispatch, view_picture_shows_the_picture_and_keeps_a_copy) {
    DispatchFixture fixture;
    fixture.write("shot.png", png("shot"));
    auto result = fixture.call("view_picture", json::object{{"path", "shot.png"}});
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(write_json(*result), R"([{"type":"text","text":"shot.png"},{"type":"image","data":")" +
                                       base64_encode(png("shot")) + R"(","mimeType":"image/png"}])");
    auto news = fixture.news.all();
    ASSERT_EQ(news.size(), 1u);
    const auto& step = news[0].at("step").as_object();
    // The path of the copy is not known beforehand, so it is taken from the news and put back into
    // the expected text. The copy's contents are compared separately.
    const std::string copy(step.at("pics").at(0).at("path").as_string());
    EXPECT_EQ(write_json(news[0]), R"({"status":"Looking at shot.png","step":{"id":"file0","kind":"see","text":"shot.png",)"
                                   R"("done":true,"pics":[{"name":"shot.png","path":")" + copy + R"("}]}})");
    EXPECT_EQ(read_file_string(copy).value(), png("shot"));

    // The length is given because the leading zero bytes would otherwise end the text at once:
    // four bytes and the eight of "ftypavif" make 12. The literal is split because the f would be
    // read as part of the hex escape.
    fixture.write("new.avif", std::string("\0\0\0\x1c" "ftypavif", 12));
    EXPECT_EQ(fixture.error_of("view_picture", json::object{{"path", "new.avif"}}),
              "That kind of picture cannot be opened here");
    // The one copy is that of shot.png, so the refused picture left none behind.
    std::size_t copies = 0;
    for (const auto& entry : std::filesystem::directory_iterator(fixture.files().pictures_dir)) copies += entry.is_regular_file();
    EXPECT_EQ(copies, 1u);
    EXPECT_EQ(fixture.error_of("view_picture", json::object{{"path", 3}}), "Give a path");
    stop_pane_tools(fixture.files(), "p");
    // This call has no path either, yet it gets the closed message and not "Give a path", so the
    // check for an open answer comes first.
    EXPECT_EQ(fixture.error_of("view_picture"),
              "The user is not waiting for an answer right now, so file tools are closed.");
}

TEST(ToolDispatch, browser_and_screen_tools_reach_their_services) {
    DispatchFixture fixture;
    std::string seen;
    fixture.files().browser_tool.set([&](std::string pane, std::string tool, json::value arguments,
                                         NewsSink) -> asio::awaitable<ContentResult> {
        seen = pane + " " + tool + " " + write_json(arguments);
        co_return json::array{json::object{{"type", "text"}, {"text", "page"}}};
    });
    bool screen = false;
    // screen is captured by reference, so flipping it later opens the screen tools without setting
    // the hooks again. Until then look_at_screen is answered like an unknown name.
    fixture.files().screen.set(ScreenHooks{
        .screen_on = [&](std::string_view) { return screen; },
        .look_at_screen = [](const json::value&, const FilesState&, const ToolSession& session) -> ContentResult {
            return json::array{json::object{{"type", "text"}, {"text", "screen of " + session.pane}}};
        },
        .screen_do = [](std::shared_ptr<FilesState>, std::string pane, std::shared_ptr<LiveAnswer> live, CancelToken,
                        json::value arguments) -> asio::awaitable<ToolAnswer> {
            co_return ToolAnswer{false, "ran on " + pane + (live ? " live " : " ") + write_json(arguments)};
        },
    });
    auto page = fixture.call("browser_open", json::object{{"url", "http://localhost"}});
    ASSERT_TRUE(page);
    EXPECT_EQ(seen, R"(p browser_open {"url":"http://localhost"})");
    EXPECT_EQ(fixture.error_of("look_at_screen"), kNoSuchTool);
    screen = true;
    auto look = fixture.call("look_at_screen");
    ASSERT_TRUE(look);
    EXPECT_EQ(write_json(*look), R"([{"type":"text","text":"screen of p"}])");
    auto run = fixture.call("screen_do", json::object{{"lines", "wait 1"}});
    ASSERT_TRUE(run) << run.error();
    // The stub writes "live" only when it is handed a live answer, so this text shows that one was
    // passed along. The text of the ToolAnswer comes back as a single text item.
    EXPECT_EQ(write_json(*run), R"([{"type":"text","text":"ran on p live {\"lines\":\"wait 1\"}"}])");
}

}  // namespace
}  // namespace qv
