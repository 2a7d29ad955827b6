// The picture maker against the stand-in Codex app server and agy: which
// agent it asks, what the chat sees while it works, what the tool gets, the
// pictures it works from, and the model it picks.
#include "models/picture_maker.h"

#include "agents/codex_events.h"
#include "agents/engine_state.h"
#include "support/bare_engines.h"
#include "support/fake_rpc_agents.h"
#include "support/news_collector.h"
#include "support/parsed.h"
#include "support/run_task.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <fstream>
#include <set>

namespace qv {
namespace {

namespace fs = std::filesystem;
using testing::parsed;
using testing::run_task;
using testing::ScopedEnv;

constexpr std::string_view kPng =
    "\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x01\0\0\0\x01\x08\x06\0\0\0\x1f\x15\xc4\x89";

class PictureMaker : public ::testing::Test {
protected:
    // The members below are already built when this body runs, so bare.engines can be used.
    // Keeping the pictures under bare.data lets a test check where a made one was stored.
    PictureMaker() {
        bare.engines->files->pictures_dir = bare.data / "pictures";
        fs::create_directories(bare.engines->files->pictures_dir);
    }

    std::expected<std::string, std::string> make(std::vector<std::string> pictures = {},
                                                 std::string description = "A red square") {
        // Two results are nested here: the outer one is empty when the task did not finish, the
        // inner one is the tool's own answer. A stall becomes an error text that no test expects,
        // so it shows up as a failure.
        auto made = run_task(bare.runtime, run_picture_maker(bare.engines, "pane-1", std::move(description),
                                                             std::move(pictures), news.sink()));
        if (!made) return std::unexpected(std::string("<did not finish>"));
        return std::move(*made);
    }

    // What the chat saw, one line per value, and whether all named one step.
    std::vector<std::string> shown() {
        // Held for the whole walk, so a caller lets go of its own guard on news.lock first, as the
        // road test does by closing its block.
        std::lock_guard guard(news.lock);
        std::vector<std::string> lines;
        std::set<std::string> ids;
        for (const auto& value : news.news) {
            const auto& object = value.as_object();
            const auto& step = object.at("step").as_object();
            ids.insert(std::string(step.at("id").as_string()));
            // A kind marks a value sent while an agent is at work, for example "Making the picture
            // with Gemini / with Gemini"; values without one are endings and are sorted by what
            // they carry.
            if (const auto* kind = step.if_contains("kind")) {
                EXPECT_EQ(*kind, "make");
                lines.push_back(std::string(object.at("status").as_string()) + " / " +
                                std::string(step.at("text").as_string()));
            } else if (object.contains("made")) {
                lines.push_back("done with the picture");
            } else if (object.contains("text")) {
                // No space follows the colon, because the text brings its own leading line breaks,
                // as in "done:\n\nThe picture could not be opened."
                lines.push_back("done:" + std::string(object.at("text").as_string()));
            } else {
                lines.push_back("done");
            }
        }
        // Also fails when no news came at all. The check after it needs its own guard, since
        // reading the first element of an empty set is undefined.
        EXPECT_EQ(ids.size(), 1u) << "one step for the whole call";
        if (!ids.empty()) { EXPECT_TRUE(RE2::FullMatch(*ids.begin(), "draw[0-9a-f]{32}")) << *ids.begin(); }
        return lines;
    }

    fs::path picture_at(std::string name, std::string_view bytes = kPng) {
        fs::path path = bare.data / std::move(name);
        // The temporary stream closes at the end of this statement, so the file is complete before
        // its path is handed out.
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }

    testing::BareEngines bare{false};
    testing::FakeRpcAgents fakes{bare.claude_home.home.path()};
    testing::ScopedEnv short_pause{"QUORVANE_TEST_PICTURE_PAUSE_MS", "60"};
    testing::CollectedNews news;
};

TEST_F(PictureMaker, each_road_shows_one_step_and_ends_with_the_picture_or_why_not) {
    const std::string with_chatgpt = "Making the picture with ChatGPT / with ChatGPT";
    const std::string with_gemini = "Making the picture with Gemini / with Gemini";
    struct Road {
        std::string name;
        std::string codex, agy;
        std::string limit_ms;  // empty: the usual limit
        std::string error;     // empty: a stored picture
        std::vector<std::string> shown;
        bool gemini_asked;
    };
    // Gemini is asked only after Codex gives no picture. When both fail, the first reason is the
    // one reported, so "Codex broke" wins over Gemini's empty answer. A Codex picture that cannot
    // be opened ends the call without trying Gemini, even though Gemini would have made one. The
    // limit message says 5 minutes even when the limit is set to 300 ms.
    const std::vector<Road> roads = {
        {"Codex gives none, then Gemini one", "hello", "picture", "", "",
         {with_chatgpt, with_gemini, "done with the picture"}, true},
        {"Codex gives one", "picture", "hang", "", "", {with_chatgpt, "done with the picture"}, false},
        {"Codex fails and Gemini gives none", "fail:Codex%20broke", "hello", "",
         "The picture was not made: Codex broke", {with_chatgpt, with_gemini, "done"}, true},
        {"both run past the limit", "hang", "hang", "300",
         "The picture was not made: It took longer than 5 minutes", {with_chatgpt, with_gemini, "done"}, true},
        {"Codex's picture cannot be opened", "lostpicture", "picture", "", "The picture could not be opened",
         {with_chatgpt, "done:\n\nThe picture could not be opened."}, false},
    };
    for (const auto& road : roads) {
        SCOPED_TRACE(road.name);
        // Fresh agents for each road; the old ones end with their state.
        bare.engines = std::make_shared<EngineState>(bare.store, bare.engines->files);
        {
            // News left from the road before would bring a second step id into shown() and break
            // its one-step check.
            std::lock_guard guard(news.lock);
            news.news.clear();
        }
        // The checks below count starts and requests of this road alone. Removing a file that does
        // not exist is no error, so the first pass needs no special case.
        fs::remove(bare.claude_home.home / "codex.jsonl");
        fs::remove(bare.claude_home.home / "agy.jsonl");
        // Set before make(), which starts the agents, and undone at the end of each pass, so no
        // road inherits the behaviour of another.
        ScopedEnv codex("FAKE_CODEX_PICTURE", road.codex.c_str());
        ScopedEnv agy("FAKE_AGY_PICTURE", road.agy.c_str());
        ScopedEnv limit("QUORVANE_TEST_PICTURE_LIMIT_MS", road.limit_ms.empty() ? nullptr : road.limit_ms.c_str());

        // One-byte letters make bytes and characters the same count, so the expected name is a
        // plain cut at kPictureNameChars.
        const std::string description(70, 'x');
        auto made = make({}, description);
        if (road.error.empty()) {
            ASSERT_TRUE(made) << made.error();
            EXPECT_EQ(fs::path(*made).parent_path(), bare.data / "pictures");
            EXPECT_TRUE(fs::is_regular_file(*made));
            std::lock_guard guard(news.lock);
            // The record comes with the last value sent, after the lines about work in progress.
            const auto& record = news.news.back().at("made");
            EXPECT_EQ(record.at("path"), json::value(*made));
            EXPECT_EQ(record.at("image"), "image/png");
            EXPECT_EQ(record.at("name"), json::value(description.substr(0, kPictureNameChars)));
        } else {
            ASSERT_FALSE(made);
            EXPECT_EQ(made.error(), road.error);
        }
        EXPECT_EQ(shown(), road.shown);
        EXPECT_EQ(!fakes.starts("agy").empty(), road.gemini_asked);
        // Every side session is forgotten again, and a cut-off turn was stopped.
        for (const RpcEngine engine : {RpcEngine::Codex, RpcEngine::Gemini}) {
            std::lock_guard guard(bare.engines->agents_lock);
            // Looks the agent up with find, because indexing would insert an empty entry for one
            // that was never asked.
            if (auto found = bare.engines->agents.find(engine); found != bare.engines->agents.end()) {
                std::lock_guard sessions(found->second->sessions_lock);
                EXPECT_TRUE(found->second->sessions.empty()) << rpc_engine_text(engine);
            }
        }
        if (!road.limit_ms.empty()) {
            // Polled rather than checked once, since the stop request may reach the agent's log
            // only after make() has returned.
            EXPECT_TRUE(testing::eventually([&] { return fakes.count("codex", "turn/interrupt") == 1; }));
            EXPECT_TRUE(testing::eventually([&] { return fakes.count("agy", "session/cancel") == 1; }));
        }
    }
}

TEST_F(PictureMaker, the_chats_pictures_are_the_last_four_readable_ones_and_a_new_one_joins_them) {
    ScopedEnv codex("FAKE_CODEX_PICTURE", "picture");
    std::vector<std::string> recent;
    for (int i = 1; i <= 5; ++i) recent.push_back(picture_at("p" + std::to_string(i) + ".png").string());
    // The third of five becomes a text file, placed so that it falls within the last four.
    recent[2] = picture_at("notes.txt", "plain words, no picture").string();
    {
        std::lock_guard guard(bare.engines->recent_pictures_lock);
        bare.engines->recent_pictures["pane-1"] = recent;
    }
    auto made = make({""});
    ASSERT_TRUE(made) << made.error();

    // Collects the picture paths one turn was given, in order, and checks that the closing input
    // item is the text that mentions them. A turn that was never started makes at() throw, which
    // fails the test.
    auto images = [&](std::size_t turn) {
        std::vector<std::string> paths;
        const auto starts = fakes.requests("codex", "turn/start");
        const auto& input = starts.at(turn).at("params").at("input").as_array();
        for (const auto& item : input)
            if (item.at("type") == "localImage") paths.emplace_back(item.at("path").as_string());
        EXPECT_NE(input.back().at("text").as_string().find("tool. Work from the attached pictures. Follow"),
                  std::string_view::npos);
        return paths;
    };
    // The cut to four comes before the unreadable file is dropped: p2, notes.txt, p4 and p5 leave
    // three, and p1 does not fill the gap.
    EXPECT_EQ(images(0), (std::vector<std::string>{recent[1], recent[3], recent[4]}));
    {
        std::lock_guard guard(bare.engines->recent_pictures_lock);
        const auto& entry = bare.engines->recent_pictures["pane-1"];
        // Five given and one made: the stored list is neither cut to four nor rid of the text
        // file.
        ASSERT_EQ(entry.size(), 6u);
        EXPECT_EQ(entry.back(), *made);
    }
    auto again = make({""});
    ASSERT_TRUE(again) << again.error();
    // The last four of the six are now notes.txt, p4, p5 and the made picture, so p2 has moved out
    // of reach.
    EXPECT_EQ(images(1), (std::vector<std::string>{recent[3], recent[4], *made}));
}

TEST(PictureMakerParts, the_model_the_text_and_the_pictures_for_the_side_turn) {
    struct Case {
        std::string name, models, pick;
    };
    // A model with the word wins unless it is an orchestrator; otherwise the first model is taken.
    // The level is low where the model lists it and unset otherwise, so gpt-9 with only "high"
    // gives "-". A numeric id leaves the model empty, hence the two spaces in "codex  low".
    const std::vector<Case> cases = {
        {"a plain model with the word after an orchestrator",
         R"([{"id":"gpt-sol-orchestrator","levels":["low"]},{"id":"gpt-6.1-sol","levels":["low","high"]}])",
         "codex gpt-6.1-sol low"},
        {"no model with the word", R"([{"id":"gpt-9","levels":["high"]},{"id":"gpt-8"}])", "codex gpt-9 -"},
        {"the word in another case does not count", R"([{"id":"gpt-9"},{"id":"gpt-SOL"}])", "codex gpt-9 -"},
        {"an id that is not a text", R"([{"id":7,"levels":["low"]}])", "codex  low"},
    };
    for (const auto& c : cases) {
        Pick pick = picture_pick("codex", parsed(c.models).as_array(), "sol");
        EXPECT_EQ(pick.kind + " " + pick.model + " " + pick.level.value_or("-"), c.pick) << c.name;
        EXPECT_FALSE(pick.fast);
    }

    EXPECT_EQ(picture_turn_text("A cat", false),
              "Make exactly one picture with your built-in picture tool. Follow this description word for word:\n"
              "<<<\nA cat\n>>>\nAnswer with one word when it is there.");
    EXPECT_NE(picture_turn_text("A cat", true).find("tool. Work from the attached pictures. Follow"),
              std::string::npos);

    testing::TempDir folder;
    std::vector<std::string> paths;
    for (const char* name : {"a.png", "b.txt", "c.png", "missing.png", "d.png", "e.png"}) {
        // Added before the skip below, so the missing file is listed but never written.
        paths.push_back((folder / name).string());
        if (std::string_view(name) == "missing.png") continue;
        std::ofstream(folder / name, std::ios::binary) << (std::string_view(name).ends_with(".png") ? kPng : "text");
    }
    auto found = picture_file(paths);
    // The last four are c.png, missing.png, d.png and e.png, so the pictures found are paths 2, 4
    // and 5; b.txt lies outside the cut.
    ASSERT_EQ(found.size(), 3u) << "of the last four, the missing file is left out";
    EXPECT_EQ(found[0], (PicturePair{paths[2], "image/png"}));
    EXPECT_EQ(found[2], (PicturePair{paths[5], "image/png"}));
}

}  // namespace
}  // namespace qv
