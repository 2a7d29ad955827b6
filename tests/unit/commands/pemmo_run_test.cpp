// The two ways into a persona job as a page calls them: pemmo_run, and a
// chat turn of a pane whose screen switch is on, with the stand-in Claude
// Code as both the screen helper (answering from the test's script) and the
// chat's own model, over a painted screen.
#include "core/app.h"
#include "screen/pane_screen.h"
#include "screen/pemmo/persona_job.h"
#include "screen/pemmo/step_picture.h"

#include "screen/pemmo/fake_screen.h"
#include "support/app_fixture.h"
#include "support/fake_claude_home.h"

#include <gtest/gtest.h>

#include <fstream>

namespace qv {
namespace {

using testing::ScopedEnv;

// One scripted helper answer. It comes back in the job's outcome as the numbered step 1.
const std::string kClick = "click 10 20 \"OK\"";

json::object message(std::string role, std::string text) {
    return json::object{{"role", std::move(role)}, {"text", std::move(text)}, {"files", json::array{}}};
}

class PemmoRun : public ::testing::Test {
protected:
    PemmoRun() {
        set_capture_platform(screen);
        // The lock pairs with the one in marks(), so the list can be read while a job elsewhere is
        // still adding to it.
        set_bar_pane_busy([this](std::string_view pane, bool busy) {
            std::lock_guard guard(busy_lock);
            busy_marks.emplace_back(std::string(pane) + (busy ? " busy" : " idle"));
        });
    }
    ~PemmoRun() override {
        // The callback holds this fixture's address, so it is removed before the members go away.
        set_bar_pane_busy({});
        set_capture_platform(nullptr);
        // Pane screens and step frames are kept outside the fixture. A pane left switched on would
        // send a later test's turn to Pemmo.
        for (const auto& pane : {kPane, std::string("off")}) {
            remove_pane_screen(pane);
            step_frames().forget(pane);
        }
    }
    // Writes the helper's answers in order. "fail:The model is busy" loses its five-character
    // prefix and becomes a fail step with the remaining text, while any other answer becomes a
    // step with a single piece.
    void script(const std::vector<std::string>& answers) {
        json::array steps;
        for (const auto& answer : answers)
            steps.push_back(answer.starts_with("fail:") ? json::object{{"fail", answer.substr(5)}}
                                                        : json::object{{"pieces", json::array{json::string(answer)}}});
        std::ofstream(script_file) << write_json(json::object{{"steps", std::move(steps)}});
    }
    // Each line of the turns file is one JSON string, the text of a turn the helper was given.
    // Lines that are not strings are passed over, and a missing file gives an empty list, as when
    // the helper was never asked.
    std::vector<std::string> helper_turns() {
        std::vector<std::string> texts;
        std::ifstream file(script_file.string() + ".turns");
        for (std::string line; std::getline(file, line);)
            if (auto text = parse_json(line); text && text->is_string()) texts.emplace_back(text->get_string());
        return texts;
    }
    std::vector<std::string> marks() {
        std::lock_guard guard(busy_lock);
        return busy_marks;
    }
    void ask(json::array messages) {
        // Noted before the call, because replies may arrive while it is still running. answered()
        // starts from this index and so passes over the replies of earlier turns.
        asked_from = fixture.emitted("reply").size();
        auto answer = fixture.call("ask", json::object{{"pane", kPane},
                                                       {"pick", json::object{{"kind", "claude"}, {"model", "sonnet"}}},
                                                       {"messages", std::move(messages)},
                                                       {"useKey", false}});
        ASSERT_TRUE(answer->value) << answer->error.value_or("");
    }
    // The pane's news values of the last ask until its end record, and that record.
    std::pair<std::vector<json::object>, json::value> answered() {
        std::vector<json::object> news;
        json::value end;
        // The condition can run many times, so each pass clears the list and collects again from
        // asked_from. Without the clear the news would be counted twice.
        EXPECT_TRUE(fixture.shell().run_until([&] {
            news.clear();
            const auto replies = fixture.emitted("reply");
            for (std::size_t i = asked_from; i < replies.size(); ++i) {
                const auto& e = replies[i];
                if (e.payload.at("pane") != json::value(kPane)) continue;
                // Looked for before the news is read, so an end record does not need to carry any.
                if (const auto* ended = e.payload.as_object().if_contains("end")) {
                    end = *ended;
                    return true;
                }
                news.push_back(e.payload.at("news").as_object());
            }
            return false;
        })) << "the answer did not end";
        // If the wait gives up, end is still null, which the callers' comparisons with an object
        // then reject.
        return {news, end};
    }
    static std::string text_of(const std::vector<json::object>& news) {
        std::string text;
        for (const auto& value : news)
            if (const auto* piece = value.if_contains("text")) text += piece->as_string();
        return text;
    }
    // Keeps the order of arrival and also keeps members that are null, which matters for who,
    // where null is a value of its own.
    static std::vector<json::value> values_of(const std::vector<json::object>& news, std::string_view key) {
        std::vector<json::value> found;
        for (const auto& value : news)
            if (const auto* member = value.if_contains(key)) found.push_back(*member);
        return found;
    }

    const std::string kPane = "p1";
    // Order matters from here on: script_file lies in home, and the environment variable takes its
    // value from script_file.
    testing::FakeClaudeHome home;
    testing::AppFixture fixture;
    std::shared_ptr<testing::FakeScreen> screen = std::make_shared<testing::FakeScreen>();
    const std::filesystem::path script_file = home.home / "pemmo.json";
    ScopedEnv pemmo{"FAKE_CLAUDE_PEMMO", script_file.c_str()};
    std::mutex busy_lock;
    std::vector<std::string> busy_marks;
    std::size_t asked_from = 0;
};

TEST_F(PemmoRun, pemmo_run_answers_the_jobs_outcome_and_marks_the_pane_busy_meanwhile) {
    // No screen is switched on for the pane yet, so the run is refused before the job begins.
    EXPECT_EQ(fixture.error_of("pemmo_run", json::object{{"pane", kPane}, {"task", "Click OK"}}), "Switch Pemmo on first");
    EXPECT_TRUE(marks().empty()) << "a refused run marks nothing busy";

    script({kClick, "done \"Clicked OK\""});
    (void)set_pane_screen(kPane, true, ScreenMode::DryRun);
    auto answer = fixture.call("pemmo_run", json::object{{"pane", kPane}, {"task", "Click OK"}});
    ASSERT_TRUE(answer->value) << answer->error.value_or("");
    json::object got = answer->value->as_object();
    // The report itself is not compared. Its count is checked here, and then a fixed text takes
    // its place so that the rest can be compared as one string.
    ASSERT_TRUE(got.contains("reports") && got.at("reports").as_array().size() == 1u) << write_json(got);
    got["reports"] = "<one report>";
    // Only the click is listed as a step. The text of the done answer becomes why.
    EXPECT_EQ(write_json(got), R"({"finished":true,"why":"Clicked OK","steps":["1. click 10 20 \"OK\""],)"
                               R"("reports":"<one report>","mode":"dry","model":"claude|claude-haiku-5-5","starts":1})");
    EXPECT_EQ(marks(), (std::vector<std::string>{"p1 busy", "p1 idle"}));
    // One turn for each scripted answer: the click, then the done.
    ASSERT_EQ(helper_turns().size(), 2u);
    EXPECT_TRUE(helper_turns()[0].starts_with("NEW TASK, forget any earlier screen. Task: Click OK\n"));

    std::vector<std::string> statuses;
    for (auto& e : fixture.emitted("reply"))
        if (const auto* status = e.payload.at("news").as_object().if_contains("status"))
            statuses.emplace_back(status->as_string());
    ASSERT_FALSE(statuses.empty()) << "the job's news reach the chat as {pane, news}";
    EXPECT_EQ(statuses.front(), "Pemmo is looking at the screen");
}

TEST_F(PemmoRun, a_chat_turn_of_a_screen_on_pane_goes_to_pemmo_with_the_earlier_turns) {
    script({kClick, "done \"Clicked OK\""});
    (void)set_pane_screen(kPane, true, ScreenMode::DryRun);
    // Of the four messages before the last, the blank one is dropped and three remain. "Long ago"
    // is the fifth from the last and stays out. Runs of spaces and line breaks shrink to one
    // space, and the 310 x are cut to 300 with three dots.
    ask(json::array{message("user", "Long ago"), message("user", "Open   Mail"), message("assistant", "Mail is\nopen."), message("user", "  "),
                    message("assistant", std::string(310, 'x')), message("user", "Now click OK")});
    auto [news, end] = answered();
    // An empty end object means the turn finished without an error.
    EXPECT_EQ(end, json::object{});
    // The done text comes first, then the note that goes with the Dry run mode set above.
    EXPECT_EQ(text_of(news), "Clicked OK\n\nThis was a Dry run: nothing was done. Switch Pemmo to Drive to let it use "
                             "your mouse and keyboard.");
    EXPECT_EQ(values_of(news, "who"), (std::vector<json::value>{"Pemmo, Claude Haiku 5.5"}));
    EXPECT_EQ(marks(), (std::vector<std::string>{"p1 busy", "p1 idle"}));
    ASSERT_FALSE(helper_turns().empty());
    // The task is the last message alone. Earlier ones appear only under their own heading at the
    // end of the turn.
    EXPECT_NE(helper_turns()[0].find("Task: Now click OK\n"), std::string::npos) << helper_turns()[0];
    EXPECT_TRUE(helper_turns()[0].ends_with("\nEarlier in this chat:\nUser: Open Mail\nYou: Mail is open.\nYou: " +
                                            std::string(300, 'x') + "..."))
        << "the four messages before the last, blank ones left out: " << helper_turns()[0];
    EXPECT_TRUE(home.starts().empty()) << "the chat's own model was not asked";
}

TEST_F(PemmoRun, pemmo_that_cannot_start_hands_the_turn_to_the_chats_model_and_a_later_failure_ends_it) {
    struct Case {
        const char* what;
        std::vector<std::string> answers;
        json::value end;
        std::string text;
        bool handed_over;
    };
    // The first script fails before any step was taken, so the chat's model can still take over.
    // The second fails after two clicks, and then the turn ends with the error.
    const Case cases[] = {
        {"a first-step failure", {"fail:The model is busy"}, json::object{}, "Hello", true},
        {"a third-step failure", {kClick, kClick, "fail:The model is busy"},
         json::object{{"error", "The model is busy"}}, "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        script(c.answers);
        // Both rows use the same file, so it is removed to keep the first row's turns out of the
        // second.
        std::filesystem::remove(script_file.string() + ".turns");
        (void)set_pane_screen(kPane, true, ScreenMode::DryRun);
        ask(json::array{message("user", "Click OK")});
        auto [news, end] = answered();
        ASSERT_TRUE(end.is_object());
        // A successful end must match exactly. For a failure the text only has to contain the
        // model's error, whatever stands around it.
        if (c.end.as_object().empty()) {
            EXPECT_EQ(end, c.end);
        } else {
            EXPECT_NE(end.as_object().at("error").as_string().find("The model is busy"), std::string::npos) << end;
        }
        EXPECT_EQ(text_of(news), c.text);
        const auto steps = values_of(news, "step");
        // The handover is reported as a step whose id begins with pemmo-, so finding one tells the
        // two rows apart.
        const auto handed = std::find_if(steps.begin(), steps.end(), [](const json::value& step) {
            return step.as_object().at("id").as_string().starts_with("pemmo-");
        });
        EXPECT_EQ(handed != steps.end(), c.handed_over);
        if (handed != steps.end()) {
            EXPECT_EQ(handed->at("kind"), "screen");
            EXPECT_EQ(handed->at("done"), true);
            EXPECT_TRUE(handed->at("text").as_string().starts_with(
                "Pemmo's model could not start, so this chat's model does it: "))
                << handed->at("text");
            // The name of Pemmo is shown first and then cleared with null when the chat's model
            // takes over.
            EXPECT_EQ(values_of(news, "who"), (std::vector<json::value>{"Pemmo, Claude Haiku 5.5", nullptr}));
        }
    }
}

TEST_F(PemmoRun, a_turn_in_a_pane_switched_off_is_the_chats_own) {
    // The script is there on purpose: if the turn went to Pemmo, the text would be "Pemmo
    // answered" and not Hello. The pane's screen is never switched on in this test.
    script({"done \"Pemmo answered\""});
    ask(json::array{message("user", "Hi")});
    auto [news, end] = answered();
    EXPECT_EQ(text_of(news), "Hello");
    EXPECT_TRUE(values_of(news, "who").empty());
    EXPECT_TRUE(helper_turns().empty());
    EXPECT_EQ(marks(), (std::vector<std::string>{"p1 busy", "p1 idle"})) << "every answer marks the pane busy";
}

}  // namespace
}  // namespace qv
