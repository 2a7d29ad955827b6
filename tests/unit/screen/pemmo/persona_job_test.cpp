// The persona job against the stand-in Claude as its screen helper, over a
// painted screen, with the helper's answers scripted per step and short
// watch timings: the step budget, the ways an answer ends the job, Guide's
// one round, the switch and the mode changed while the model thinks, the
// time limit, failures at the first and a later step, and the one slot.
#include "screen/pemmo/persona_job.h"

#include "fake_screen.h"
#include "screen/pane_fixture.h"
#include "screen/pemmo/pemmo_models.h"
#include "screen/pemmo/step_picture.h"
#include "screen/pemmo/talk_back.h"
#include "screen/screen_stop.h"
#include "support/bare_engines.h"
#include "support/news_collector.h"
#include "support/run_task.h"
#include "core/usage_book.h"
#include "tools/files_state.h"
#include "tools/sessions.h"

#include <gtest/gtest.h>

#include <fstream>

// The suite is named for the job, so it lives beside the program's namespace.
namespace qv_persona_job_test {

using namespace qv;
namespace fs = std::filesystem;
using qv::testing::eventually;
using qv::testing::ScopedEnv;

// The tests compare against these fields as text: the status line and the time-out error carry
// `name`, and the booked usage rows carry `model`. Changing either one here means changing those
// expectations too.
const PemmoModel kHaiku{.id = "claude|claude-haiku-5-5",
                        .kind = "claude",
                        .model = "claude-haiku-5-5",
                        .name = "Claude Haiku 5.5",
                        .note = "",
                        .level = "low",
                        .confirmed = true};

// One scripted answer of the helper.
json::object answer(std::vector<std::string> pieces) {
    // The pieces stay separate in the script, so a text can reach the job in parts, as the prose
    // case does with its sentence split in two. An empty list scripts an answer with no text at
    // all.
    json::array list;
    for (auto& piece : pieces) list.emplace_back(piece);
    return json::object{{"pieces", std::move(list)}};
}
// Holds the job inside a model call: the piece is sent and the answer then does not end. Tests use
// it to change something during the call or to let the time limit run out.
json::object stalling(std::string piece = "Let me look") {
    return json::object{{"pieces", json::array{json::string(piece)}}, {"stall", true}};
}
json::object failing(std::string error) { return json::object{{"fail", std::move(error)}}; }

// The point lies inside the painted picture, so the line is accepted as a step. Expected step
// lists are built from it with a number in front, such as `1. click 10 20 "OK"`.
const std::string kClick = "click 10 20 \"OK\"";

// Talk-back's speech, kept instead of spoken.
class SpokenLines final : public TalkQueue {
public:
    void queue(std::string_view line, TalkKind kind) override {
        std::lock_guard guard(m_lock);
        m_lines.push_back(std::string(kind == TalkKind::Progress ? "progress: " : "answer: ") + std::string(line));
    }
    void hush() override {}
    void start_worker() override {}
    void want_kokoro(bool) override {}
    bool kokoro_ready() override { return false; }
    void set_captions(CaptionSink) override {}
    // Returns a copy made under the lock, so the caller can walk the list while more lines arrive.
    std::vector<std::string> lines() {
        std::lock_guard guard(m_lock);
        return m_lines;
    }

private:
    std::mutex m_lock;
    std::vector<std::string> m_lines;
};

// Within this namespace the fixture's name hides the program's type of the same name, so the job
// itself has to be written `qv::PemmoJob` throughout the tests.
class PemmoJob : public qv::testing::PaneTableTest<qv::testing::FakeScreen, qv::testing::NoInput> {
protected:
    // The app shares the engines and the files state of `bare`. A session the job opens through
    // the app is therefore the one `pane_has_session` finds and `stop_pane_tools` stops.
    PemmoJob() {
        app->engine_state = bare.engines;
        app->files_state = bare.engines->files;
    }
    // The step frames are reached through a free function and not through the fixture, so they are
    // forgotten pane by pane. This comes before the base teardown, while the list of panes is
    // still as the test left it.
    void TearDown() override {
        for (const auto& p : panes) step_frames().forget(p);
        PaneTableTest::TearDown();
    }

    // A pane of this test's own with its switch on in `mode`.
    std::string screen_pane(ScreenMode mode, std::string name = "chat") {
        const std::string p = pane(std::move(name));
        (void)set_pane_screen(p, true, mode);
        return p;
    }
    // Replaces the whole script, so each case of a loop starts from its own steps. The stream is a
    // temporary and closes at the end of the statement, so the file is complete before a job can
    // start.
    void script(std::vector<json::object> steps) {
        json::array list;
        for (auto& step : steps) list.emplace_back(std::move(step));
        std::ofstream(script_file) << write_json(json::object{{"steps", std::move(list)}});
    }
    // The messages the helper was sent, in order.
    std::vector<std::string> turns() {
        // The record holds one JSON string per line. With no file yet the list is empty, and a
        // line that does not parse as a string is skipped, so tests can poll this while the helper
        // is still writing.
        std::vector<std::string> texts;
        std::ifstream file(script_file.string() + ".turns");
        for (std::string line; std::getline(file, line);)
            if (auto text = parse_json(line); text && text->is_string()) texts.emplace_back(text->get_string());
        return texts;
    }
    // Talk-back is left out, and a test that wants it sets `talk` afterwards. The 20 ms check lets
    // a switch or mode change be seen quickly, while the 20 s limit is long enough that tests
    // about other endings should not run into it.
    qv::PemmoJob job(std::string p, std::string task = "Open the settings") {
        return qv::PemmoJob{.pane = std::move(p),
                        .task = std::move(task),
                        .earlier = "",
                        .model = kHaiku,
                        .news = news.sink(),
                        .app = app,
                        .talk = nullptr,
                        .speech = nullptr,
                        .timings = {.check_every = std::chrono::milliseconds(20),
                                    .limit = std::chrono::seconds(20),
                                    .grace = std::chrono::milliseconds(500)}};
    }
    // Blocks the test until the job ends. Tests that must act while the job runs use `start_task`
    // and `wait_for` instead.
    std::optional<PemmoOutcome> run(qv::PemmoJob j) { return qv::testing::run_task(bare.runtime, run_pemmo_job(std::move(j))); }

    std::vector<std::string> statuses() {
        std::vector<std::string> found;
        for (const auto& value : news.with("status")) found.emplace_back(value.at("status").as_string());
        return found;
    }
    // The live table is shared with running jobs, so it is read only under its lock.
    bool pane_has_session(const std::string& p) {
        std::lock_guard guard(bare.engines->files->live_lock);
        return bare.engines->files->live.contains(p);
    }

    // The order of these members matters: `app` is built from the store in `bare`, `script_file`
    // from its home folder, and `pemmo` from the path in `script_file`. Destruction runs the other
    // way, so the environment setting goes before the folder it points into.
    qv::testing::BareEngines bare;
    std::shared_ptr<App> app = std::make_shared<App>(bare.store);
    qv::testing::CollectedNews news;
    const fs::path script_file = bare.claude_home.home / "pemmo.json";
    // Tells the helper where its script is. The messages it receives are read back from the same
    // path with `.turns` added.
    ScopedEnv pemmo{"FAKE_CLAUDE_PEMMO", script_file.c_str()};
};

// The result refers into the outcome passed in, or to the static placeholder. With a temporary, as
// in `done_of(run(...))`, it is valid only until the statement ends, so callers must copy it into
// a value and not keep a reference.
const PemmoDone& done_of(const std::optional<PemmoOutcome>& outcome) {
    static const PemmoDone none{.chat_text = "<not done>"};
    if (!outcome || !std::holds_alternative<PemmoDone>(*outcome)) {
        // This marks the test as failed without leaving it, since a function that returns a value
        // cannot use the fatal form. The caller then goes on with the placeholder text.
        ADD_FAILURE() << (outcome ? "failed: " + std::get<PemmoFailed>(*outcome).error : std::string("no outcome"));
        return none;
    }
    return std::get<PemmoDone>(*outcome);
}

TEST_F(PemmoJob, a_model_that_never_says_done_ends_after_eight_steps) {
    // One scripted answer serves all the rounds: the helper gives the same click each time, so
    // only the step budget can end this job.
    script({answer({kClick})});
    const std::string p = screen_pane(ScreenMode::DryRun);
    const PemmoDone done = done_of(run(job(p)));
    EXPECT_EQ(done.chat_text, kUsedAllStepsChat);
    EXPECT_EQ(done.speech_text, kUsedAllStepsSpoken);
    EXPECT_FALSE(done.finished);
    ASSERT_EQ(done.steps.size(), 8u);
    EXPECT_EQ(done.steps[0], "1. " + kClick);
    EXPECT_EQ(done.steps[7], "8. " + kClick);
    EXPECT_EQ(done.reports.size(), 8u);

    const auto asked = turns();
    ASSERT_EQ(asked.size(), 8u);
    // Only the first message opens with the order to forget earlier screens, and it has no list of
    // done steps because nothing has run yet.
    EXPECT_TRUE(asked[0].starts_with("NEW TASK, forget any earlier screen. Task: Open the settings\nDry run: "))
        << asked[0];
    EXPECT_EQ(asked[0].find("Done so far"), std::string::npos);
    EXPECT_TRUE(asked[2].starts_with("Task: Open the settings\n")) << asked[2];
    // Index 2 is the third round, so exactly two steps are listed. The screen counts as unchanged
    // because a dry run clicks nothing and the test paints nothing new.
    EXPECT_NE(asked[2].find("\nDone so far:\n1. " + kClick + "\n2. " + kClick + "\nThe screen looks the same as before."),
              std::string::npos)
        << asked[2];

    // The first look is the whole screen, each later one finds it unchanged.
    const auto steps = news.with("step");
    // The step news also carries the runs of the commands, so the looks are picked out by their
    // kind. Eight rounds give eight looks.
    std::vector<std::string> looks;
    for (const auto& value : steps)
        if (value.at_pointer("/step").as_object().if_contains("kind") && value.at_pointer("/step/kind") == "look")
            looks.emplace_back(value.at_pointer("/step/text").as_string());
    ASSERT_EQ(looks.size(), 8u);
    EXPECT_EQ(looks[0], "the screen");
    EXPECT_EQ(looks[1], "the screen: no change");
    const auto said = statuses();
    // Later rounds add statuses of their own, so only the first two are compared and the count is
    // just a lower bound.
    ASSERT_GE(said.size(), 2u);
    EXPECT_EQ(said[0], "Pemmo is looking at the screen");
    EXPECT_EQ(said[1], "Pemmo is choosing the next step with Claude Haiku 5.5");

    // The rows are read for the whole month, so the test asks for at least one row and not for one
    // per step.
    std::size_t booked = 0;
    for (const auto& row : usage_this_month(*bare.store)) {
        EXPECT_EQ(row.at("model"), "claude-haiku-5-5");
        EXPECT_EQ(row.at("from"), "plan");
        ++booked;
    }
    EXPECT_GT(booked, 0u) << "each step's usage is booked for the helper's model";
    // Ending on the step budget must release what the job held. A session or slot left behind
    // would make a later job be refused, as the last test shows for both.
    EXPECT_FALSE(pane_has_session(p)) << "the job's tool session ends with it";
    EXPECT_TRUE(try_take_screen_job_slot()) << "the slot is free again";
}

TEST_F(PemmoJob, the_answer_ends_the_job_with_its_texts) {
    // 1600 letters against a cut at 1500. The case puts two spaces in front and still expects 1500
    // letters, so trimming must come before cutting; the other order would leave 1498.
    const std::string long_prose(1600, 'w');
    struct Case {
        const char* what;
        std::vector<json::object> steps;
        std::string chat, speech;
        bool finished;
        // How many steps ran before the ending answer, which is not counted itself. A job that
        // says done at once has 0, one click and then done has 1.
        std::size_t ran;
    };
    // The dry-run sentence is added to the speech only, and only after a step has run. Words
    // without a closing mark get a full stop first, so `Clicked OK` becomes `Clicked OK.`, while
    // `Clicked OK!` keeps its own mark. A round with just a say line counts as a step too.
    const Case cases[] = {
        {"prose", {answer({"I cannot see a Settings button ", "on this screen."})},
         "I cannot see a Settings button on this screen.", "I cannot see a Settings button on this screen.", false, 0},
        {"long prose", {answer({"  " + long_prose})}, long_prose.substr(0, 1500), long_prose.substr(0, 1500), false, 0},
        {"an empty answer", {answer({})}, std::string(kNoStepText), std::string(kNoStepText), false, 0},
        {"a blank answer", {answer({" \n "})}, std::string(kNoStepText), std::string(kNoStepText), false, 0},
        {"done at once", {answer({"done \"Settings are open\""})}, "Settings are open", "Settings are open", true, 0},
        {"done without words", {answer({"done \"\""})}, "Done.", "Done.", true, 0},
        {"done after a dry step", {answer({kClick}), answer({"done \"Clicked OK\""})}, "Clicked OK",
         "Clicked OK. This was a dry run, so nothing was done.", true, 1},
        {"done with its own stop", {answer({kClick}), answer({"done \"Clicked OK!\""})}, "Clicked OK!",
         "Clicked OK! This was a dry run, so nothing was done.", true, 1},
        {"a say line only, then done", {answer({"say \"I see the desktop\""}), answer({"done \"ok\""})}, "ok",
         "ok. This was a dry run, so nothing was done.", true, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        script(c.steps);
        fs::remove(script_file.string() + ".turns");
        const PemmoDone done = done_of(run(job(screen_pane(ScreenMode::DryRun, c.what))));
        EXPECT_EQ(done.chat_text, c.chat);
        EXPECT_EQ(done.speech_text, c.speech);
        EXPECT_EQ(done.finished, c.finished);
        EXPECT_EQ(done.steps.size(), c.ran);
    }
}

TEST_F(PemmoJob, guide_runs_at_most_six_lines_and_ends_after_one_round_with_its_words) {
    // Builds `point 10 20 "Item 1"` up to `point 70 20 "Item 7"`, one more than a single run may
    // hold. The labels show where the run was cut.
    std::string seven_points;
    for (int n = 1; n <= 7; ++n)
        seven_points += "point " + std::to_string(n * 10) + " 20 \"Item " + std::to_string(n) + "\"\n";
    struct Case {
        const char* what;
        std::string answer;
        std::string words;
        // Text that must appear in the one recorded step, and text that must not. Together they
        // fix the line at which the run stopped.
        std::string last_run, not_run;
    };
    // In the first case the six-line cap drops Item 7 and the say line after it, so no words are
    // left. In the last case the say and note texts are joined: the first gets a full stop, the
    // second keeps its colon, and the done line is not run.
    const Case cases[] = {
        {"seven points", seven_points + "say \"Open the menu\"", "", "\"Item 6\"", "\"Item 7\""},
        // A click is not Guide's: the run stops there and the next round ends the job.
        {"a click, then done in the next round", "", "ok", "1. point 10 20 \"Menu\"\nclick 10 20 \"Menu\"  (", "say"},
        {"a point with its words",
         "point 10 20 \"Menu\"\nsay \"Open the menu\"\nnote \"It is on the left:\"\ndone \"x\"",
         "Open the menu. It is on the left:", "note", "done"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // An empty `answer` marks the case that needs two rounds. The click ends the first round
        // without words, and the done line of the second supplies `ok`.
        if (c.answer.empty())
            script({answer({"point 10 20 \"Menu\"\nclick 10 20 \"Menu\""}), answer({"done \"ok\""})});
        else
            script({answer({c.answer})});
        // The helper's record is removed for each case, or the messages of earlier cases would be
        // counted in the check of one or two rounds below.
        fs::remove(script_file.string() + ".turns");
        const PemmoDone done = done_of(run(job(screen_pane(ScreenMode::Guide, c.what))));
        EXPECT_EQ(done.chat_text, c.words);
        EXPECT_EQ(done.speech_text, c.words);
        EXPECT_TRUE(done.finished);
        ASSERT_EQ(done.steps.size(), 1u);
        EXPECT_NE(done.steps[0].find(c.last_run), std::string::npos) << done.steps[0];
        EXPECT_EQ(done.steps[0].find(c.not_run), std::string::npos) << done.steps[0];
        const auto asked = turns();
        // A Guide round that ends normally closes the job after one message. Only the refused
        // click leads to a second one.
        ASSERT_EQ(asked.size(), c.answer.empty() ? 2u : 1u);
        EXPECT_NE(asked[0].find("\nGuide mode: you may not act."), std::string::npos);
    }
}

TEST_F(PemmoJob, with_talk_back_on_the_model_is_asked_for_words_and_the_first_step_is_described_early) {
    auto spoken = std::make_shared<SpokenLines>();
    // Talk-back is real here except for its edges: the audible queue records, the news goes
    // nowhere, and the Escape check reports an error instead of reading a keyboard.
    auto talk = make_talk_state(TalkSetup{.audible = spoken,
                                          .silent = std::make_shared<SpokenLines>(),
                                          .emit = [](std::string_view, std::string_view, const json::value&) {},
                                          .store = bare.store,
                                          .kokoro_installed = [] { return false; },
                                          .any_screen_on = [] { return true; },
                                          .escape_down = []() -> std::expected<bool, std::string> {
                                              return std::unexpected(std::string("no keyboard here"));
                                          }});
    {
        std::lock_guard guard(talk->lock);
        talk->talk = true;
    }
    struct Case {
        const char* what;
        ScreenMode mode;
        std::string first_answer;
        std::string asks_for;
        std::vector<std::string> said;
    };
    const Case cases[] = {
        {"Dry run, with the model's own words", ScreenMode::DryRun, kClick + "\nsay \"Pressing OK for you\"",
         "\nAfter the command add a second line: say \"...\", one short plain sentence, at most 15 words, with what "
         "you would do, like \"I would open Settings\"",
         {"progress: Pressing OK for you"}},
        {"Dry run, the words made from the line", ScreenMode::DryRun, kClick,
         "\nAfter the command add a second line: say \"...\", one short plain sentence, at most 15 words",
         {"progress: I would click OK"}},
        {"Drive, where a done line says nothing", ScreenMode::Drive, "done \"Nothing to do\"",
         "\nAfter the command add a second line: say \"...\", one short plain sentence in the first person",
         {}},
        {"Guide, which describes nothing", ScreenMode::Guide, "point 10 20 \"OK\"\nsay \"Press OK\"",
         "\nGuide mode: you may not act. Reply with two lines: point X Y \"what it is\" and say \"what to do "
         "there\".\nYour words are spoken to the user: plain words, done at most 40 words",
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        script({answer({c.first_answer}), answer({"done \"ok\""})});
        fs::remove(script_file.string() + ".turns");
        const std::string p = screen_pane(c.mode, c.what);
        talkback_begin(*talk, p);
        // The queue is shared by all the cases, so the count so far marks where this case begins.
        // It is taken after `talkback_begin`, so anything that call might queue is left out.
        const std::size_t before = spoken->lines().size();
        qv::PemmoJob with_talk = job(p);
        with_talk.talk = talk;
        (void)done_of(run(std::move(with_talk)));
        const auto asked = turns();
        ASSERT_FALSE(asked.empty());
        EXPECT_NE(asked[0].find(c.asks_for), std::string::npos) << asked[0];
        EXPECT_NE(asked[0].find("When only the user can go on, such as a sign-in, reply done \"I need you to ...\"."),
                  std::string::npos);
        const auto all = spoken->lines();
        // Compares only the lines added since `before`. The closing `ok` must not be among them as
        // an answer line.
        EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end()), c.said)
            << "the job says progress only; its answer is the caller's to speak";
    }
}

TEST_F(PemmoJob, a_change_while_the_model_thinks_stops_it) {
    struct Case {
        const char* what;
        ScreenMode start;
        std::function<void(const std::string&)> change;
        // A text means the job ends as done with that chat text, while a `PemmoFailed` means it
        // ends as failed. Only the chat's own Stop takes the second way; changes of the switch or
        // mode and the stop of all screen work take the first.
        std::variant<std::string, PemmoFailed> ends;
    };
    // The same stop of all screen work ends with a different text by mode: in Guide the user is
    // told they stopped it, in Dry run and Drive that the pane is back to Dry run.
    const Case cases[] = {
        {"the switch off", ScreenMode::DryRun,
         [](const std::string& p) { (void)set_pane_screen(p, false, ScreenMode::DryRun); }, std::string(kSwitchedOffText)},
        {"Drive to Dry run", ScreenMode::Drive,
         [](const std::string& p) { (void)set_pane_screen(p, true, ScreenMode::DryRun); }, std::string(kBackToDryRunText)},
        {"Dry run to Guide", ScreenMode::DryRun,
         [](const std::string& p) { (void)set_pane_screen(p, true, ScreenMode::Guide); }, std::string(kModeChangedText)},
        {"the chat's Stop", ScreenMode::DryRun, [this](const std::string& p) { stop_pane_tools(*bare.engines->files, p); },
         PemmoFailed{.error = "Stopped", .started = false, .kind = PemmoFailure::Stopped}},
        // Esc twice or the bar's Stop: Guide keeps its mode, the others are in Dry run after it.
        {"all screen work stopped in Guide", ScreenMode::Guide, [](const std::string&) { stop_all_screen_work(); },
         std::string(kYouStoppedText)},
        {"all screen work stopped in Dry run", ScreenMode::DryRun, [](const std::string&) { stop_all_screen_work(); },
         std::string(kBackToDryRunText)},
        {"all screen work stopped in Drive", ScreenMode::Drive, [](const std::string&) { stop_all_screen_work(); },
         std::string(kBackToDryRunText)},
    };
    script({stalling()});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(script_file.string() + ".turns");
        const std::string p = screen_pane(c.start, c.what);
        auto future = qv::testing::start_task(bare.runtime, run_pemmo_job(job(p)));
        // One recorded message proves that the model call is open. Without this wait the change
        // could come before the first look and would test another path.
        ASSERT_TRUE(eventually([&] { return turns().size() == 1; })) << "the model was asked";
        c.change(p);
        auto outcome = qv::testing::wait_for(future);
        ASSERT_TRUE(outcome);
        if (const auto* text = std::get_if<std::string>(&c.ends)) {
            const PemmoDone done = done_of(outcome);
            EXPECT_EQ(done.chat_text, *text);
            // A job ended by such a change leaves its reason in the chat but gives nothing to
            // speak.
            EXPECT_EQ(done.speech_text, "");
        } else {
            ASSERT_TRUE(std::holds_alternative<PemmoFailed>(*outcome));
            EXPECT_EQ(std::get<PemmoFailed>(*outcome).error, std::get<PemmoFailed>(c.ends).error);
            EXPECT_EQ(std::get<PemmoFailed>(*outcome).started, std::get<PemmoFailed>(c.ends).started);
            EXPECT_EQ(std::get<PemmoFailed>(*outcome).kind, std::get<PemmoFailed>(c.ends).kind);
        }
        // The helper process may end a little after the job's outcome arrives, so this is polled
        // and not checked once.
        EXPECT_TRUE(eventually([&] { return bare.claude_home.live_children() == 0; }))
            << "the stopped helper does not keep running";
    }
}

TEST_F(PemmoJob, a_stop_of_all_screen_work_between_steps_ends_the_job_before_the_next_look) {
    // The first step's run is Guide's own, then the stop comes before the model is asked again.
    script({answer({"point 10 20 \"Menu\"\nclick 10 20 \"Menu\""}), stalling()});
    const std::string p = screen_pane(ScreenMode::Guide);
    auto future = qv::testing::start_task(bare.runtime, run_pemmo_job(job(p)));
    // Two messages mean that the first round is over and the second answer is stalling. The click
    // in the first round is what keeps Guide from ending after it.
    ASSERT_TRUE(eventually([&] { return turns().size() == 2; }));
    stop_all_screen_work();
    const PemmoDone done = done_of(qv::testing::wait_for(future));
    EXPECT_EQ(done.chat_text, kYouStoppedText);
    // Only the finished first round is kept as a step; the stalled one adds none.
    EXPECT_EQ(done.steps.size(), 1u);
    EXPECT_EQ(pane_screen_mode(p), ScreenMode::Guide);
    EXPECT_TRUE(eventually([&] { return bare.claude_home.live_children() == 0; }));
}

TEST_F(PemmoJob, a_step_that_went_wrong_says_why_in_the_chat_and_is_not_counted_as_done) {
    // The first click names a point far outside the picture, so it cannot be carried out. The job
    // goes on: the next round clicks properly and the third says done.
    script({answer({"click 5000 10 \"OK\""}), answer({kClick}), answer({"done \"Finished\""})});
    const PemmoDone done = done_of(run(job(screen_pane(ScreenMode::DryRun))));
    EXPECT_EQ(done.chat_text, "Finished");
    // The step that failed stays in the job's own list, so there are two entries. It is set apart
    // by the chat text and the failed mark checked below.
    ASSERT_EQ(done.steps.size(), 2u);
    std::vector<std::string> texts;
    for (const auto& value : news.with("text")) texts.emplace_back(value.at("text").as_string());
    EXPECT_EQ(texts, (std::vector<std::string>{"Pemmo's step 1, click 5000 10 \"OK\", was not understood: point "
                                               "5000,10 is outside the screen picture.\n\n"}))
        << "only the step that went wrong is told, once";
    // The chat's account of screen steps counts only the one that was done.
    std::vector<bool> failed;
    // Step news also carries looks, which have a kind, and run output, which has `out`. Leaving
    // those out keeps one closing entry per command, in order: the bad click marked failed, the
    // good one not.
    for (const auto& value : news.with("step")) {
        const auto& step = value.at("step").as_object();
        if (step.contains("done") && step.contains("id") && step.at("id").as_string().starts_with("file") &&
            !step.contains("kind") && !step.contains("out"))
            failed.push_back(step.contains("failed") && step.at("failed").as_bool());
    }
    EXPECT_EQ(failed, (std::vector<bool>{true, false}));
}

TEST_F(PemmoJob, a_failed_call_fails_the_job_and_only_the_first_step_lets_the_chat_take_over) {
    struct Case {
        const char* what;
        std::vector<json::object> steps;
        std::string error;
        // Whether the job had already got past its first step. It is false for a failure in the
        // first call, where the chat may still take over, and true once two clicks have gone
        // before it.
        bool started;
    };
    const Case cases[] = {
        {"a first-step error", {failing("The model is busy")}, "The model is busy", false},
        {"a third-step error", {answer({kClick}), answer({kClick}), failing("The model is busy")}, "The model is busy",
         true},
        {"a first call past the limit", {stalling()}, "Claude Haiku 5.5 took too long", false},
        {"a third call past the limit", {answer({kClick}), answer({kClick}), stalling()},
         "Claude Haiku 5.5 took too long", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        script(c.steps);
        fs::remove(script_file.string() + ".turns");
        qv::PemmoJob short_limit = job(screen_pane(ScreenMode::DryRun, c.what));
        // Cut from 20 seconds to 3 so the stalling cases end soon, while the two quick clicks
        // before a third call still have time to finish.
        short_limit.timings.limit = std::chrono::milliseconds(3000);
        auto outcome = run(std::move(short_limit));
        ASSERT_TRUE(outcome && std::holds_alternative<PemmoFailed>(*outcome));
        const auto& failed = std::get<PemmoFailed>(*outcome);
        // Looks for the expected words inside the error and not for an exact match, so text around
        // them does not matter.
        EXPECT_NE(failed.error.find(c.error), std::string::npos) << failed.error;
        EXPECT_EQ(failed.started, c.started);
    }
}

TEST_F(PemmoJob, a_picture_that_cannot_be_taken_fails_the_job_before_it_starts) {
    // The picture is taken before the model is asked, so this failure ends the job at its first
    // look. The capture's own message must come through unchanged.
    capture->fail("The display went away.");
    auto outcome = run(job(screen_pane(ScreenMode::DryRun)));
    ASSERT_TRUE(outcome && std::holds_alternative<PemmoFailed>(*outcome));
    EXPECT_EQ(std::get<PemmoFailed>(*outcome).error, "The display went away.");
    EXPECT_FALSE(std::get<PemmoFailed>(*outcome).started);
    EXPECT_TRUE(turns().empty()) << "no model was asked";
}

TEST_F(PemmoJob, the_first_line_runs_while_the_model_is_still_writing) {
    // The newline completes the click line, so it can run at once. The say line after it is cut
    // off in the middle of its words and the answer stalls there.
    script({stalling(kClick + "\nsay \"Click")});
    const std::string p = screen_pane(ScreenMode::DryRun);
    auto future = qv::testing::start_task(bare.runtime, run_pemmo_job(job(p)));
    // An entry with `out` comes from the screen run itself. Since the answer never ends, seeing
    // one proves that the line did not wait for the rest.
    ASSERT_TRUE(eventually([&] {
        for (const auto& value : news.with("step"))
            if (value.at_pointer("/step").as_object().if_contains("out")) return true;
        return false;
    })) << "the screen run reported its line before the model ended";
    (void)set_pane_screen(p, false, ScreenMode::DryRun);
    const PemmoDone done = done_of(qv::testing::wait_for(future));
    EXPECT_EQ(done.chat_text, kSwitchedOffText);
    // The switch goes off before the answer is complete, yet the click has already run, so it has
    // to be in the list.
    EXPECT_EQ(done.steps, (std::vector<std::string>{"1. " + kClick})) << "the early run counts as the step";
}

TEST_F(PemmoJob, one_screen_job_runs_at_a_time) {
    script({stalling()});
    {
        // The speed test holds the same slot.
        auto held = try_take_screen_job_slot();
        ASSERT_TRUE(held);
        auto outcome = run(job(screen_pane(ScreenMode::DryRun, "beside the speed test")));
        ASSERT_TRUE(outcome && std::holds_alternative<PemmoFailed>(*outcome));
        EXPECT_EQ(std::get<PemmoFailed>(*outcome).error, kScreenJobBusyText);
        // Being refused for a busy slot counts as started, unlike a failure in the first call, so
        // the chat does not take over the task.
        EXPECT_TRUE(std::get<PemmoFailed>(*outcome).started);
    }

    const std::string first = screen_pane(ScreenMode::DryRun, "first");
    auto running = qv::testing::start_task(bare.runtime, run_pemmo_job(job(first)));
    // Once the first job has asked its model it surely holds the slot, so the second job is the
    // one refused.
    ASSERT_TRUE(eventually([&] { return turns().size() == 1; }));
    auto second = run(job(screen_pane(ScreenMode::DryRun, "second")));
    ASSERT_TRUE(second && std::holds_alternative<PemmoFailed>(*second));
    EXPECT_EQ(std::get<PemmoFailed>(*second).error, kScreenJobBusyText);
    EXPECT_TRUE(pane_has_session(first)) << "the refused job leaves the running one alone";
    (void)set_pane_screen(first, false, ScreenMode::DryRun);
    // The first job is stalled and would keep the slot, so it is ended by its switch and waited
    // for. The next refusal can then come only from the open session.
    ASSERT_TRUE(qv::testing::wait_for(running));

    // A chat that is answering keeps its session and gets no job.
    const std::string answering = screen_pane(ScreenMode::DryRun, "answering");
    // Opens a session by hand, as an answering chat would have. The job must be refused and must
    // leave that session uncancelled, and the test stops it itself at the end.
    auto live = open_tool_session(*bare.engines->files, answering, "/tmp", [](json::value) {});
    auto refused = run(job(answering));
    ASSERT_TRUE(refused && std::holds_alternative<PemmoFailed>(*refused));
    EXPECT_EQ(std::get<PemmoFailed>(*refused).error, kStillAnsweringJobText);
    EXPECT_FALSE(live->stop.is_cancelled());
    stop_pane_tools(*bare.engines->files, answering);
}

}  // namespace qv_persona_job_test
