#include "screen/pemmo/talk_back.h"

#include "screen/pemmo/private_text.h"
#include "support/strand_task.h"
#include "support/temp_dir.h"
#include "util/runtime.h"
#include "util/text.h"
#include "support/test_run_scope.h"

#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <thread>

namespace qv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::eventually;
using testing::ScopedEnv;
using testing::TempDir;

constexpr std::string_view kPrivate = "I found it. It looks private, so I only wrote it in the chat.";

// A speech queue that keeps what it is given; `play` speaks its oldest
// waiting line as a worker would: a start caption, then an end.
class RecordingQueue final : public TalkQueue {
public:
    struct Queued {
        std::string line;
        TalkKind kind;
    };

    void queue(std::string_view line, TalkKind kind) override {
        std::lock_guard guard(m_lock);
        std::erase_if(m_waiting, [](const Queued& q) { return q.kind == TalkKind::Progress; });
        m_waiting.push_back({std::string(line), kind});
        m_all.push_back({std::string(line), kind});
    }
    void hush() override {
        std::lock_guard guard(m_lock);
        m_waiting.clear();
        ++m_hushes;
    }
    void start_worker() override { ++m_worker_starts; }
    void want_kokoro(bool wanted) override {
        std::lock_guard guard(m_lock);
        m_kokoro_wants.push_back(wanted);
    }
    bool kokoro_ready() override { return m_ready; }
    void set_captions(CaptionSink sink) override {
        std::lock_guard guard(m_lock);
        m_sink = std::move(sink);
    }

    // Starts the oldest waiting line; `end` ends it (cut or not).
    std::uint64_t start_next() {
        Queued line;
        CaptionSink sink;
        std::uint64_t id = 0;
        {
            std::lock_guard guard(m_lock);
            EXPECT_FALSE(m_waiting.empty());
            if (m_waiting.empty()) return 0;
            line = m_waiting.front();
            m_waiting.pop_front();
            sink = m_sink;
            id = ++m_next_id;
        }
        sink(SpeechStarted{id, line.line, {{"first", 0}, {"words", 400}}, 900});
        return id;
    }
    void end(std::uint64_t id, bool cut = false) {
        CaptionSink sink;
        {
            std::lock_guard guard(m_lock);
            sink = m_sink;
        }
        sink(SpeechEnded{id, cut});
    }

    // Every line ever queued, in order.
    std::vector<std::string> lines() {
        std::lock_guard guard(m_lock);
        std::vector<std::string> out;
        for (const auto& q : m_all) out.push_back(q.line);
        return out;
    }
    std::vector<std::string> waiting() {
        std::lock_guard guard(m_lock);
        std::vector<std::string> out;
        for (const auto& q : m_waiting) out.push_back(q.line);
        return out;
    }
    int hushes() {
        std::lock_guard guard(m_lock);
        return m_hushes;
    }
    std::vector<bool> kokoro_wants() {
        std::lock_guard guard(m_lock);
        return m_kokoro_wants;
    }

    std::atomic<int> m_worker_starts = 0;
    std::atomic<bool> m_ready = false;

private:
    std::mutex m_lock;
    std::deque<Queued> m_waiting;
    std::vector<Queued> m_all;
    int m_hushes = 0;
    std::vector<bool> m_kokoro_wants;
    CaptionSink m_sink;
    std::uint64_t m_next_id = 0;
};

struct Emitted {
    std::string window, event;
    json::value payload;
};

// What the setup's hooks share with the test; threads of talk-back may
// outlive a test's `Talk`, so they hold this rather than the test.
struct Outside {
    std::mutex lock;
    std::vector<Emitted> events;
    bool keyboard = true;
    std::deque<bool> presses;  // Escape down or up at each read; up once they run out
    int keyboard_reads = 0;
    std::atomic<bool> kokoro_installed = false;
    std::atomic<bool> screen_on = false;
};

// Talk-back over two recording queues, a data folder of the test's own,
// and a keyboard whose Escape key the test presses.
struct Talk {
    explicit Talk(TalkLimits limits = {.defer_every = 2ms, .defer_looks = 5000, .escape_every = 1ms,
                                       .escape_quiet_reads = 20, .escape_pair = 1000ms}) {
        state = make_talk_state(TalkSetup{
            .audible = audible,
            .silent = silent,
            .emit =
                [outside = outside](std::string_view window, std::string_view event, const json::value& payload) {
                    std::lock_guard guard(outside->lock);
                    outside->events.push_back({std::string(window), std::string(event), payload});
                },
            .store = store,
            .kokoro_installed = [outside = outside] { return outside->kokoro_installed.load(); },
            .any_screen_on = [outside = outside] { return outside->screen_on.load(); },
            .escape_down = [outside = outside]() -> std::expected<bool, std::string> {
                std::lock_guard guard(outside->lock);
                ++outside->keyboard_reads;
                if (!outside->keyboard) return std::unexpected("no keyboard");
                if (outside->presses.empty()) return false;
                const bool down = outside->presses.front();
                outside->presses.pop_front();
                return down;
            },
            .limits = limits,
        });
    }
    ~Talk() { EXPECT_TRUE(eventually([&] { return !state->escape_watch_running.load(); })); }

    void set(bool talk, bool captions) {
        std::lock_guard guard(state->lock);
        state->talk = talk;
        state->captions = captions;
    }
    void say(std::string_view text, TalkKind kind, std::string_view pane = "p1") {
        speak_pemmo_answer(state, pane, text, kind);
    }
    std::vector<Emitted> emitted(std::string_view event) {
        std::lock_guard guard(outside->lock);
        std::vector<Emitted> found;
        for (const auto& e : outside->events)
            if (e.event == event) found.push_back(e);
        return found;
    }
    std::string settings_file() {
        std::ifstream file(data.path() / "settings.json");
        return std::string(std::istreambuf_iterator<char>(file), {});
    }

    TempDir data;
    StoreRef store = open_store(data.path());
    std::shared_ptr<RecordingQueue> audible = std::make_shared<RecordingQueue>();
    std::shared_ptr<RecordingQueue> silent = std::make_shared<RecordingQueue>();
    std::shared_ptr<Outside> outside = std::make_shared<Outside>();
    std::shared_ptr<TalkState> state;
};

std::string words(std::size_t count, std::string_view word = "word") {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) {
        if (i > 0) out += ' ';
        out += word;
    }
    return out;
}

std::string sentence(std::size_t count, std::string_view word = "word") { return words(count, word) + "."; }

TEST(TalkBack, long_texts_are_cut_by_their_kind) {
    struct Case {
        const char* what;
        std::string text;
        TalkKind kind;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"a 20-word progress sentence keeps its first 18 words", sentence(20), TalkKind::Progress, {words(18)}},
        {"progress sentences of 10 and 12 words give the first alone", sentence(10, "ten") + " " + sentence(12),
         TalkKind::Progress, {sentence(10, "ten")}},
        {"short progress sentences join in one line", "Found it.   Opening Settings now.", TalkKind::Progress,
         {"Found it. Opening Settings now."}},
        {"four 25-word answer sentences give two and the rest line",
         sentence(25, "one") + " " + sentence(25, "two") + " " + sentence(25, "three") + " " + sentence(25, "four"),
         TalkKind::Answer,
         {sentence(25, "one"), sentence(25, "two"), "The rest is in the chat."}},
        {"one 90-word answer sentence is spoken whole", sentence(90), TalkKind::Answer, {sentence(90)}},
        {"an answer of exactly 70 words is spoken whole", sentence(30, "a") + " " + sentence(40, "b"),
         TalkKind::Answer, {sentence(30, "a"), sentence(40, "b")}},
        {"markdown is spoken as plain text", "**Done.** The file is `big`.", TalkKind::Answer,
         {"Done.", "The file is big."}},
    };
    for (const auto& c : cases) {
        Talk talk;
        talk.set(true, false);
        talkback_begin(*talk.state, "p1");
        talk.say(c.text, c.kind);
        EXPECT_EQ(talk.audible->lines(), c.lines) << c.what;
    }
}

TEST(TalkBack, only_the_remembered_pane_is_spoken_for_on_the_queue_its_settings_pick) {
    struct Case {
        const char* what;
        bool talk, captions;
        const char* begun;    // the pane talkback_begin was given, or none
        const char* forgot;   // the pane talkback_forget was given, or none
        const char* speaker;  // "audible", "silent" or "none"
    };
    const Case cases[] = {
        {"talk on", true, false, "p1", nullptr, "audible"},
        {"talk and captions on", true, true, "p1", nullptr, "audible"},
        {"captions alone", false, true, "p1", nullptr, "silent"},
        {"both off", false, false, "p1", nullptr, "none"},
        {"another pane", true, true, "p2", nullptr, "none"},
        {"nothing begun", true, true, nullptr, nullptr, "none"},
        {"the pane forgot", true, true, "p1", "p1", "none"},
        {"another pane forgot", true, true, "p1", "p2", "audible"},
    };
    for (const auto& c : cases) {
        Talk talk;
        talk.set(c.talk, c.captions);
        if (c.begun) talkback_begin(*talk.state, c.begun);
        if (c.forgot) talkback_forget(*talk.state, c.forgot);
        talk.say("Opening Settings", TalkKind::Progress);
        talk.say("The file is 3 GB.", TalkKind::Answer);
        const std::vector<std::string> both = {"Opening Settings", "The file is 3 GB."};
        const std::string_view speaker = c.speaker;
        EXPECT_EQ(talk.audible->lines(), speaker == "audible" ? both : std::vector<std::string>{}) << c.what;
        EXPECT_EQ(talk.silent->lines(), speaker == "silent" ? both : std::vector<std::string>{}) << c.what;
        EXPECT_EQ(talkback_speaks_pane(*talk.state, "p1"), speaker == "audible") << c.what;
    }
}

TEST(TalkBack, a_text_that_looks_private_is_never_spoken) {
    struct Case {
        const char* what;
        const char* text;
        std::vector<std::string> typed;
    };
    const Case cases[] = {
        {"a card number", "Your card is 4111 1111 1111 1111, saved.", {}},
        {"a password value", "The password is hunter2.", {}},
        {"a word typed into a secret field", "I typed Blue Horse into the box.", {"blue horse"}},
        {"a token", "Use ghp_abcdefghij1234 to sign in.", {}},
    };
    for (const auto& c : cases) {
        Talk talk;
        talk.set(true, true);
        talkback_begin(*talk.state, "p1");
        talk.state->typed_secrets = c.typed;
        talk.say(c.text, TalkKind::Progress);
        EXPECT_TRUE(talk.audible->lines().empty()) << c.what;
        talk.say(c.text, TalkKind::Answer);
        EXPECT_EQ(talk.audible->lines(), std::vector<std::string>{std::string(kPrivate)}) << c.what;
    }
}

TEST(TalkBack, a_line_just_said_is_not_said_again) {
    Talk talk;
    talk.set(true, false);
    talkback_begin(*talk.state, "p1");
    talk.say("Clicking Save", TalkKind::Progress);
    talk.say("clicking   SAVE!", TalkKind::Progress);
    EXPECT_EQ(talk.audible->lines(), std::vector<std::string>{"Clicking Save"});

    // An answer that repeats the caption being spoken now is not said; another one is.
    const auto id = talk.audible->start_next();
    talk.say("Clicking save.", TalkKind::Answer);
    EXPECT_EQ(talk.audible->lines().size(), 1u);
    talk.audible->end(id);
    talk.say("Saved it.", TalkKind::Answer);
    EXPECT_EQ(talk.audible->lines(), (std::vector<std::string>{"Clicking Save", "Saved it."}));

    // A new job forgets what was said.
    talkback_begin(*talk.state, "p1");
    talk.say("Clicking Save", TalkKind::Progress);
    EXPECT_EQ(talk.audible->lines().size(), 3u);
    // Nothing with letters or digits says nothing.
    talk.say(" ... ", TalkKind::Answer);
    EXPECT_EQ(talk.audible->lines().size(), 3u);
}

TEST(TalkBack, while_quiet_a_progress_line_is_dropped_and_an_answer_waits_for_the_quiet_to_end) {
    struct Case {
        const char* what;
        std::function<void(Talk&)> quiet;
        std::function<void(Talk&)> then;  // after the lines were given
        bool answer_spoken;
    };
    const Case cases[] = {
        {"the bar's typing ends", [](Talk& t) { talkback_quiet_for(*t.state, 60'000); },
         [](Talk& t) { talkback_quiet_for(*t.state, 0); }, true},
        {"a short quiet runs out", [](Talk& t) { talkback_quiet_for(*t.state, 500); }, [](Talk&) {}, true},
        {"the user stops speaking", [](Talk& t) { set_user_speaking(*t.state, true); },
         [](Talk& t) { set_user_speaking(*t.state, false); }, true},
        {"the user said a sentence first", [](Talk& t) { set_user_speaking(*t.state, true); },
         [](Talk& t) {
             note_user_words(*t.state);
             set_user_speaking(*t.state, false);
         },
         false},
        {"talk-back was cut first", [](Talk& t) { set_user_speaking(*t.state, true); },
         [](Talk& t) {
             cut_talk(*t.state);
             set_user_speaking(*t.state, false);
         },
         false},
    };
    for (const auto& c : cases) {
        Talk talk;
        talk.set(true, false);
        talkback_begin(*talk.state, "p1");
        const int hushes = talk.audible->hushes();
        c.quiet(talk);
        EXPECT_EQ(talk.audible->hushes(), hushes + 1) << c.what;
        talk.say("Clicking Save", TalkKind::Progress);
        talk.say("Saved.", TalkKind::Answer);
        EXPECT_TRUE(talk.audible->lines().empty()) << c.what;
        c.then(talk);
        if (c.answer_spoken) {
            EXPECT_TRUE(eventually([&] { return !talk.audible->lines().empty(); })) << c.what;
            EXPECT_EQ(talk.audible->lines(), std::vector<std::string>{"Saved."}) << c.what;
        } else {
            // The waiting line looks every 2 ms; by far later it has gone.
            std::this_thread::sleep_for(100ms);
            EXPECT_TRUE(talk.audible->lines().empty()) << c.what;
        }
    }
}

TEST(TalkBack, a_waiting_answer_is_dropped_after_its_looks_run_out) {
    Talk talk({.defer_every = 1ms, .defer_looks = 3});
    talk.set(true, false);
    talkback_begin(*talk.state, "p1");
    set_user_speaking(*talk.state, true);
    talk.say("Saved.", TalkKind::Answer);
    // Three looks of 1 ms each are long over by then.
    std::this_thread::sleep_for(300ms);
    set_user_speaking(*talk.state, false);
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(talk.audible->lines().empty());
}

TEST(TalkBack, quiet_hushes_only_when_there_is_something_to_hush) {
    Talk talk;
    talk.set(true, false);
    talkback_begin(*talk.state, "p1");
    const int hushes = talk.audible->hushes();
    talkback_quiet_for(*talk.state, 60'000);
    EXPECT_EQ(talk.audible->hushes(), hushes + 1);
    // Already quiet and silent: nothing to cut.
    talkback_quiet_for(*talk.state, 60'000);
    EXPECT_EQ(talk.audible->hushes(), hushes + 1);
    // Already quiet but speaking (a line that waited got through): it is cut.
    talk.state->speaking = true;
    talkback_quiet_for(*talk.state, 60'000);
    EXPECT_EQ(talk.audible->hushes(), hushes + 2);
    EXPECT_EQ(talk.silent->hushes(), talk.audible->hushes());
}

TEST(TalkBack, captions_of_both_queues_go_to_the_overlay_and_the_answer) {
    for (const bool audible : {true, false}) {
        Talk talk;
        talk.set(audible, true);
        talkback_begin(*talk.state, "p1");
        talk.say("Opening Notes", TalkKind::Progress);
        RecordingQueue& queue = audible ? *talk.audible : *talk.silent;
        const auto id = queue.start_next();
        EXPECT_EQ(talk_speaking(*talk.state), audible);
        const std::string started = R"({"id":1,"text":"Opening Notes","words":[["first",0],["words",400]],"ms":900})";
        auto answer = talk_settings_answer(*talk.state);
        EXPECT_EQ(write_json(answer.at("caption")), started);
        EXPECT_EQ(answer.at("speaking"), audible);
        queue.end(id, true);
        EXPECT_FALSE(talk_speaking(*talk.state));

        const auto captions = talk.emitted("caption");
        ASSERT_EQ(captions.size(), 2u);
        EXPECT_EQ(captions[0].window, "pemmobubble");
        EXPECT_EQ(write_json(captions[0].payload), started);
        EXPECT_EQ(write_json(captions[1].payload), R"({"id":1,"end":true,"cut":true})");
        EXPECT_EQ(write_json(talk_settings_answer(*talk.state).at("caption")), R"({"id":1,"end":true,"cut":true})");
    }
}

TEST(TalkBack, escape_presses_pair_within_a_second) {
    struct Case {
        const char* what;
        std::vector<std::pair<int, bool>> reads;  // ms since the first read, Escape down
        std::vector<int> cuts;                    // the ms of the reads that complete a pair
    };
    const Case cases[] = {
        {"two presses 300 ms apart", {{0, true}, {30, false}, {300, true}}, {300}},
        {"two presses exactly a second apart", {{0, true}, {30, false}, {1000, true}}, {1000}},
        {"two presses 1.5 seconds apart", {{0, true}, {30, false}, {1500, true}}, {}},
        {"a key held down is one press", {{0, true}, {30, true}, {60, true}, {90, false}}, {}},
        {"a third press starts a new pair", {{0, true}, {30, false}, {60, true}, {90, false}, {120, true}}, {60}},
        {"a late first press pairs with the next", {{0, true}, {30, false}, {1500, true}, {1530, false}, {1800, true}},
         {1800}},
    };
    for (const auto& c : cases) {
        const auto start = std::chrono::steady_clock::time_point{} + 1h;
        EscapeMemory memory;
        std::vector<int> cuts;
        for (const auto& [ms, down] : c.reads)
            if (escape_pair_step(memory, down, start + std::chrono::milliseconds(ms), 1000ms)) cuts.push_back(ms);
        EXPECT_EQ(cuts, c.cuts) << c.what;
    }
}

TEST(TalkBack, the_escape_watch_runs_while_talk_back_speaks_and_cuts_it_on_a_pair) {
    Talk talk;
    talk.set(true, false);
    talkback_begin(*talk.state, "p1");
    talk.say("A long answer.", TalkKind::Answer);
    {
        std::lock_guard guard(talk.outside->lock);
        talk.outside->presses = {false, true, false, true};
    }
    const std::uint64_t generation = talk.state->generation;
    const int hushes = talk.audible->hushes();
    const auto id = talk.audible->start_next();
    ASSERT_TRUE(eventually([&] { return talk.audible->hushes() == hushes + 1; }));
    EXPECT_EQ(talk.state->generation, generation + 1);
    EXPECT_TRUE(talk.state->escape_watch_running.load());

    // It ends once speech has been silent for a while, and the next line starts it again.
    talk.audible->end(id, true);
    ASSERT_TRUE(eventually([&] { return !talk.state->escape_watch_running.load(); }));
    talk.say("Another answer.", TalkKind::Answer);
    const auto next = talk.audible->start_next();
    EXPECT_TRUE(talk.state->escape_watch_running.load());
    talk.audible->end(next);
    ASSERT_TRUE(eventually([&] { return !talk.state->escape_watch_running.load(); }));
}

TEST(TalkBack, the_escape_watch_does_not_run_without_a_keyboard_in_a_test_run_or_for_captions_alone) {
    struct Case {
        const char* what;
        bool keyboard, hidden, audible;
    };
    const Case cases[] = {
        {"no keyboard", false, false, true},
        {"a test run", true, true, true},
        {"captions alone", true, false, false},
    };
    for (const auto& c : cases) {
        testing::TestRunScope hidden(c.hidden);
        Talk talk;
        talk.outside->keyboard = c.keyboard;
        talk.set(c.audible, true);
        talkback_begin(*talk.state, "p1");
        talk.say("An answer.", TalkKind::Answer);
        (void)(c.audible ? talk.audible : talk.silent)->start_next();
        ASSERT_TRUE(eventually([&] { return !talk.state->escape_watch_running.load(); })) << c.what;
        std::lock_guard guard(talk.outside->lock);
        EXPECT_EQ(talk.outside->keyboard_reads, c.keyboard ? 0 : 1) << c.what;
    }
}

TEST(TalkBack, settings_are_saved_announced_and_read_back_at_start) {
    Talk talk;
    auto answer = set_talk_settings(*talk.state, TalkChange{.talk = true, .voice = "kokoro"});
    ASSERT_TRUE(answer) << answer.error();
    // The second voice is not on this computer, so the system voice stays.
    EXPECT_EQ(write_json(*answer),
              R"({"talk":true,"captions":false,"voice":"windows","second":false,"speaking":false,"caption":null})");
    EXPECT_EQ(talk.settings_file(), R"({"pemmo_talk":{"talk":true,"captions":false,"voice":"windows"}})");
    auto told = talk.emitted("pemmo-talk");
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].window, "");
    EXPECT_EQ(told[0].payload, json::value(*answer));
    // Turning talk on cuts whatever was being said.
    EXPECT_EQ(talk.audible->hushes(), 1);

    talk.outside->kokoro_installed = true;
    talk.outside->screen_on = true;
    answer = set_talk_settings(*talk.state, TalkChange{.captions = true, .voice = "kokoro"});
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->at("voice"), "kokoro");
    EXPECT_EQ(answer->at("second"), true);
    EXPECT_EQ(talk.settings_file(), R"({"pemmo_talk":{"talk":true,"captions":true,"voice":"kokoro"}})");
    // Captions given as true cut nothing; the Kokoro voice is readied for the switched-on screen.
    EXPECT_EQ(talk.audible->hushes(), 1);
    EXPECT_EQ(talk.audible->kokoro_wants(), (std::vector<bool>{false, true}));
    talk.audible->m_ready = true;
    EXPECT_EQ(talk_get_answer(*talk.state).at("ready"), true);

    // Another record of the same data folder reads them at start-up.
    Talk restarted;
    fs::copy_file(talk.data.path() / "settings.json", restarted.data.path() / "settings.json");
    restarted.outside->kokoro_installed = true;
    load_talk_settings(*restarted.state);
    EXPECT_EQ(write_json(talk_settings_answer(*restarted.state)),
              R"({"talk":true,"captions":true,"voice":"kokoro","second":true,"speaking":false,"caption":null})");
}

TEST(TalkBack, settings_that_cannot_be_saved_fail_but_are_kept) {
    Talk talk;
    fs::create_directory(talk.data.path() / "settings.json");
    auto answer = set_talk_settings(*talk.state, TalkChange{.talk = true});
    ASSERT_FALSE(answer);
    EXPECT_TRUE(answer.error().starts_with("Could not save: ")) << answer.error();
    EXPECT_TRUE(talk_on(*talk.state));
    EXPECT_TRUE(talk.emitted("pemmo-talk").empty());
}

TEST(TalkBack, odd_stored_settings_read_as_off_with_the_system_voice) {
    for (const char* stored : {R"({"pemmo_talk":{"talk":"yes","captions":1,"voice":"Kokoro"}})",
                               R"({"pemmo_talk":[true]})", R"({"other":1})", "not json"}) {
        Talk talk;
        testing::write_bytes(talk.data.path() / "settings.json", stored);
        talk.outside->kokoro_installed = true;
        load_talk_settings(*talk.state);
        EXPECT_EQ(write_json(talk_settings_answer(*talk.state)),
                  R"({"talk":false,"captions":false,"voice":"windows","second":true,"speaking":false,"caption":null})")
            << stored;
    }
}

TEST(TalkBack, a_first_command_is_described_in_drive_and_in_dry_run) {
    struct Case {
        const char* first_line;
        std::optional<std::string> say;
        const char* drive;  // "" when nothing is said
        const char* dry;
    };
    const Case cases[] = {
        {R"(click 410 220 "Save")", std::nullopt, "Clicking Save", "I would click Save"},
        {R"(double 410 220 " Report ")", std::nullopt, "Clicking Report", "I would click Report"},
        {"click 410 220", std::nullopt, "", ""},
        {"open https://example.com/a", std::nullopt, "Opening the page", "I would open the page"},
        {"open Notes", std::nullopt, "Opening Notes", "I would open Notes"},
        {"scroll 100 200 0 240", std::nullopt, "Scrolling", "I would scroll"},
        {R"(type "hello")", std::nullopt, "Typing it in", "I would type it in"},
        {"press cmd+s", std::nullopt, "", ""},
        {R"(done "Clicked OK")", std::string("All done"), "", ""},
        {"not a command at all", std::string("Hello"), "", ""},
        {R"(click 410 220 "Save")", std::string("Saving your file"), "Saving your file", "Saving your file"},
    };
    for (const auto& c : cases) {
        for (const bool acts : {true, false}) {
            Talk talk;
            talk.set(true, false);
            talkback_begin(*talk.state, "p1");
            describe_first_action(talk.state, "p1", "save the file", acts)(c.say, c.first_line);
            const std::string_view expected = acts ? c.drive : c.dry;
            EXPECT_EQ(talk.audible->lines(),
                      expected.empty() ? std::vector<std::string>{} : std::vector<std::string>{std::string(expected)})
                << c.first_line << (acts ? " in Drive" : " in Dry run");
        }
    }
}

TEST(TalkBack, a_text_typed_into_a_secret_field_is_never_read_out_later_in_the_job) {
    struct Case {
        const char* what;
        const char* before;  // the step before the typing, or none
        const char* task;
        const char* typed;
    };
    const Case cases[] = {
        {"after a click on a password field", R"(click 10 20 "Password")", "sign me in", "Blue Horse"},
        {"a text that looks secret itself", nullptr, "fill in the form", "sk-abcdef123456"},
        {"a task that speaks of a secret", nullptr, "type my passcode", "Blue Horse"},
    };
    for (const auto& c : cases) {
        Talk talk;
        talk.set(true, false);
        talkback_begin(*talk.state, "p1");
        auto describe = [&](const std::string& line, std::optional<std::string> say = std::nullopt) {
            describe_first_action(talk.state, "p1", c.task, true)(std::move(say), line);
        };
        if (c.before) describe(c.before);
        describe(std::string("type \"") + c.typed + "\"", std::string("Typing Blue Horse"));
        EXPECT_EQ(talk.audible->lines().back(), "Filling it in") << c.what;
        EXPECT_EQ(talk.state->typed_secrets, std::vector<std::string>{to_lower(c.typed)}) << c.what;

        const std::size_t said = talk.audible->lines().size();
        describe(R"(click 30 40 "Next")", std::string("I typed ") + c.typed + " in");
        EXPECT_EQ(talk.audible->lines().size(), said) << c.what;
        talk.say(std::string("Signed in with ") + to_lower(c.typed) + ".", TalkKind::Answer);
        EXPECT_EQ(talk.audible->lines().back(), kPrivate) << c.what;
    }

    // A click on something ordinary ends the secret field: the next typing is spoken.
    Talk talk;
    talk.set(true, false);
    talkback_begin(*talk.state, "p1");
    describe_first_action(talk.state, "p1", "log in", false)(std::nullopt, R"(click 10 20 "PIN")");
    describe_first_action(talk.state, "p1", "log in", false)(std::nullopt, R"(click 10 20 "Name")");
    describe_first_action(talk.state, "p1", "log in", false)(std::nullopt, R"(type "Ada")");
    EXPECT_EQ(talk.audible->lines(), (std::vector<std::string>{"I would click PIN", "I would click Name",
                                                               "I would type it in"}));
    EXPECT_TRUE(talk.state->typed_secrets.empty());
}

TEST(TalkBack, steps_are_neither_described_nor_remembered_with_talk_and_captions_off) {
    Talk talk;
    talkback_begin(*talk.state, "p1");
    describe_first_action(talk.state, "p1", "sign in", true)(std::nullopt, R"(click 10 20 "Password")");
    describe_first_action(talk.state, "p1", "sign in", true)(std::nullopt, R"(type "Blue Horse")");
    EXPECT_FALSE(talk.state->clicked_secret);
    EXPECT_TRUE(talk.state->typed_secrets.empty());
    EXPECT_TRUE(talk.audible->lines().empty());
    EXPECT_TRUE(talk.silent->lines().empty());
}

TEST(TalkBack, on_the_programs_speech_an_answer_keeps_its_lines_and_drops_waiting_progress_lines) {
    Runtime runtime;
    auto speech = std::make_shared<Speech>(true);
    // No worker takes the lines, so they stay in the queue to be looked at.
    speech->worker_started.store(true);
    auto queue = speech_talk_queue(speech, runtime);
    queue->queue("Clicking Save", TalkKind::Progress);
    queue->queue("Saved it.", TalkKind::Answer);
    queue_speech(speech, "a chat's own line", false);
    queue->queue("It is in Documents.", TalkKind::Answer);
    queue->queue("Scrolling", TalkKind::Progress);
    queue->queue("Opening Notes", TalkKind::Progress);
    std::vector<std::string> waiting;
    {
        std::lock_guard guard(speech->queue_lock);
        for (const auto& line : speech->queue) waiting.push_back(line.text + (line.persona ? " (persona)" : ""));
    }
    EXPECT_EQ(waiting, (std::vector<std::string>{"Saved it. (persona)", "a chat's own line",
                                                 "It is in Documents. (persona)", "Opening Notes (persona)"}));
    queue->hush();
    EXPECT_FALSE(is_speaking(*speech));
    EXPECT_FALSE(queue->kokoro_ready());
    runtime.stop();
}

TEST(TalkBack, looks_private_finds_secrets_and_lets_ordinary_sentences_through) {
    struct Case {
        const char* text;
        bool is_private;
    };
    const Case cases[] = {
        // Values after a secret's name.
        {"The password is wrong.", false},
        {"The password is Tr0ub4dor.", true},
        {"The password is swordfish.", true},
        {"Your PIN is set", false},
        {"Passwords are stored in the keyring.", false},
        {"password: hunter", true},
        {"The API key = 'abcDEF'", true},
        {"Your token is “Zebra”", true},
        {"The recovery phrase was already saved", false},
        // A secret's name beside a number or a code word.
        {"Enter the code", false},
        {"Enter the code 123456", true},
        {"The code is in your mail: 4821", true},
        {"Type the key abc12 in the box", true},
        {"Open the key 12 settings", false},
        {"Opening report 2024", false},
        // Cards anywhere.
        {"4111 1111 1111 1111", true},
        {"Number 4111-1111-1111-1111 was used", true},
        {"Call 555 1234", false},
        // Tokens by their published prefixes.
        {"sk_live_abcdef", true},
        {"pk-123456", true},
        {"sk-12", false},
        {"ghp_abc123XYZ", true},
        {"ghx_abc123XYZ", false},
        {"github_pat_", true},
        {"xoxb-", true},
        {"AKIAABCDEFGH", true},
        {"AKIAabcdefgh", false},
        {"AIzaSyA-12345", true},
        {"eyJhbGciOiJI", true},
        {"-----BEGIN RSA PRIVATE KEY-----", true},
        {"a private key", false},
        // Words that switch between letters and digits.
        {"a1b2c3d4e5", true},
        {"abcdefghij12345", false},
        {"x9y8z7", false},
        {"Clicking Save", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(looks_private(c.text, {}), c.is_private) << c.text;

    const std::vector<std::string> typed = {"", "blue horse"};
    EXPECT_TRUE(looks_private("I typed BLUE Horse.", typed));
    EXPECT_FALSE(looks_private("I typed blue.", typed));
}

TEST(TalkBack, mixed_code_words_are_longer_than_four_bytes_with_a_digit_and_a_letter) {
    struct Case {
        const char* word;
        bool mixed;
    };
    const Case cases[] = {
        {"ab12", false}, {"abc12", true}, {"12345", false}, {"abcde", false}, {"é1234", true}, {"ключ1", true},
        {"1-2-3", false},
    };
    for (const auto& c : cases) EXPECT_EQ(mixed_code_word(c.word), c.mixed) << c.word;
}

}  // namespace
}  // namespace qv
