// The input watch: which keys count as the user's, when one pass over two
// samples pauses or stops a run (on a clock the test sets), and the watch's
// loop over a scripted keyboard and mouse.
#include "screen/input_watch.h"

#include "support/strand_task.h"

#include <gtest/gtest.h>

#include <deque>
#include <mutex>
#include <thread>

namespace qv {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The keyboard and mouse the test scripts, one state per read; the last
// read ends the watch.
class ScriptedPlatform : public InputPlatform {
public:
    std::optional<std::string> why_not;
    std::deque<std::expected<KeyboardMouse, std::string>> states;
    std::shared_ptr<std::atomic<bool>> finished = std::make_shared<std::atomic<bool>>(false);

    std::optional<std::string> unavailable() override { return why_not; }
    std::expected<std::unique_ptr<ScreenInput>, std::string> open(OpenTargetCheck) override {
        return std::unexpected(std::string("not here"));
    }
    std::vector<ScreenWindow> list_windows() override { return {}; }
    std::expected<KeyboardMouse, std::string> read_keyboard_mouse() override {
        if (states.empty()) return std::unexpected(std::string("read past the script"));
        auto state = std::move(states.front());
        states.pop_front();
        if (states.empty()) *finished = true;
        return state;
    }
};

struct PlatformScope {
    explicit PlatformScope(std::shared_ptr<InputPlatform> platform) { set_input_platform(std::move(platform)); }
    ~PlatformScope() { set_input_platform(nullptr); }
};

KeyboardMouse at(std::int32_t x, std::int32_t y, std::vector<std::string> keys = {}, bool button = false) {
    return KeyboardMouse{.x = x, .y = y, .keys_down = std::move(keys), .button = button};
}

TEST(InputWatch, keys_the_run_does_not_hold_are_the_users) {
    struct Case {
        std::vector<std::string> down, held;
        bool escape, foreign;
    };
    const Case cases[] = {
        {{}, {}, false, false},
        {{"Escape"}, {}, true, false},
        {{"Escape", "a"}, {}, true, true},
        {{"Shift_L"}, {}, false, true},
        {{"Shift_L"}, {"shift"}, false, false},
        // A held right-hand name excuses either side, and the reverse.
        {{"Shift_L"}, {"rightshift"}, false, false},
        {{"Shift_R"}, {"shift"}, false, false},
        {{"Control_R"}, {"shift"}, false, true},
        {{"Control_L", "Shift_L"}, {"control", "shift"}, false, false},
        {{"Alt_L"}, {"option"}, false, false},
        {{"ISO_Level3_Shift"}, {"rightoption"}, false, false},
        {{"Super_L"}, {"cmd"}, false, false},
        {{"Hyper_L"}, {"rightcmd"}, false, false},
        {{"Meta_L"}, {"cmd"}, false, false},
        {{"Super_L"}, {"control"}, false, true},
        // Only modifiers are excused: a held "a" is still a key down.
        {{"a"}, {"a"}, false, true},
        {{"Shift_L", "a"}, {"shift"}, false, true},
        {{"Caps_Lock"}, {"shift"}, false, true},
    };
    for (const auto& c : cases) {
        const InputSample sample = input_sample_of(at(3, 4, c.down, true), c.held);
        EXPECT_EQ(sample, (InputSample{.x = 3, .y = 4, .escape = c.escape, .foreign_key = c.foreign, .button = true}))
            << ::testing::PrintToString(c.down) << " holding " << ::testing::PrintToString(c.held);
    }
}

TEST(InputWatch, the_state_is_read_from_the_platform_or_the_reason_it_cannot_be) {
    EXPECT_FALSE(read_input_state({}));

    auto platform = std::make_shared<ScriptedPlatform>();
    platform->states = {at(7, 8, {"Shift_L"}), std::unexpected(std::string("The X display went away"))};
    PlatformScope scope(platform);
    const std::vector<std::string> held{"shift"};
    EXPECT_EQ(read_input_state(held), (InputSample{.x = 7, .y = 8}));
    EXPECT_EQ(read_input_state(held), std::unexpected(std::string("The X display went away")));
}

TEST(InputWatch, the_users_moves_keys_and_buttons_pause_an_idle_run) {
    enum class Busy { No, Acting, Asking };
    struct Case {
        std::string name;
        Busy busy;
        KeyboardMouse before, now;
        std::vector<std::string> held;
        bool pause;
    };
    // The run expects the pointer at (100, 100).
    const Case cases[] = {
        {"6 points away", Busy::No, at(100, 100), at(106, 94), {}, false},
        {"7 points away", Busy::No, at(100, 100), at(107, 100), {}, true},
        {"7 points down", Busy::No, at(100, 100), at(100, 107), {}, true},
        {"the run's own move", Busy::Acting, at(100, 100), at(300, 300), {}, false},
        {"away but still", Busy::No, at(150, 150), at(150, 150), {}, false},
        {"away and still, then a key", Busy::No, at(150, 150), at(150, 150, {"a"}), {}, true},
        {"away and still, then a button", Busy::No, at(150, 150), at(150, 150, {}, true), {}, true},
        {"a key pressed", Busy::No, at(100, 100), at(100, 100, {"Return"}), {}, true},
        {"a key still down", Busy::No, at(100, 100, {"Return"}), at(100, 100, {"Return"}), {}, false},
        {"a key going up", Busy::No, at(100, 100, {"Return"}), at(100, 100), {}, false},
        {"a button pressed", Busy::No, at(100, 100), at(100, 100, {}, true), {}, true},
        {"a button at the question", Busy::Asking, at(100, 100), at(140, 100, {}, true), {}, false},
        {"Shift while the run holds it", Busy::No, at(100, 100), at(100, 100, {"Shift_L"}), {"shift"}, false},
        {"Shift while the run holds none", Busy::No, at(100, 100), at(100, 100, {"Shift_L"}), {}, true},
        // A run holding "a" leaves no new key edge, but the mouse still counts.
        {"another key while the run holds a", Busy::No, at(100, 100, {"a"}), at(100, 100, {"a", "b"}), {"a"}, false},
        {"the mouse while the run holds a", Busy::No, at(100, 100, {"a"}), at(120, 100, {"a"}), {"a"}, true},
    };
    for (const auto& c : cases) {
        RunControl control;
        control.expected_x = 100;
        control.expected_y = 100;
        control.acting = c.busy == Busy::Acting;
        control.asking = c.busy == Busy::Asking;
        WatchMemory memory;
        const WatchVerdict verdict = watch_step(input_sample_of(c.before, c.held), input_sample_of(c.now, c.held),
                                                Clock::time_point{}, control, memory);
        EXPECT_EQ(verdict.pause, c.pause) << c.name;
        EXPECT_EQ(control.paused.load(), c.pause) << c.name;
        EXPECT_FALSE(control.stop.load()) << c.name;
        // While the run acts or asks, the pointer it will find is where it is now.
        const bool follows = c.busy != Busy::No;
        EXPECT_EQ(control.expected_x.load(), follows ? c.now.x : 100) << c.name;
        EXPECT_EQ(control.expected_y.load(), follows ? c.now.y : 100) << c.name;
    }
}

// Right after the run typed, the server may still show its last key down.
TEST(InputWatch, a_key_right_after_the_run_acted_counts_only_if_it_stays_down) {
    struct Case {
        std::string name;
        std::vector<std::string> keys_then;  // 40 ms after the run acted
        std::vector<std::string> keys_later; // 140 ms after
        bool pause;
    };
    const Case cases[] = {
        {"the run's last key, gone by the next pass", {"q"}, {}, false},
        {"a key that stays down", {"q"}, {"q"}, true},
        {"a key pressed once the keys settled", {}, {"Return"}, true},
    };
    for (const auto& c : cases) {
        RunControl control;
        control.expected_x = 100;
        control.expected_y = 100;
        WatchMemory memory;
        const Clock::time_point t0{};
        control.acting = true;
        (void)watch_step(input_sample_of(at(100, 100), {}), input_sample_of(at(100, 100), {}), t0, control, memory);
        control.acting = false;
        const InputSample idle = input_sample_of(at(100, 100), {});
        const InputSample then = input_sample_of(at(100, 100, c.keys_then), {});
        const InputSample later = input_sample_of(at(100, 100, c.keys_later), {});
        const bool first = watch_step(idle, then, t0 + milliseconds(40), control, memory).pause;
        const bool second = watch_step(then, later, t0 + milliseconds(140), control, memory).pause;
        EXPECT_FALSE(first) << c.name;
        EXPECT_EQ(second, c.pause) << c.name;
        EXPECT_EQ(control.paused.load(), c.pause) << c.name;
    }
}

// The run's next line can end between the read of the keys and the verdict: what
// was read while it typed is its own, and counts only if it stays down.
TEST(InputWatch, keys_read_while_the_run_typed_are_its_own_even_when_it_stopped_since) {
    RunControl control;
    control.expected_x = 100;
    control.expected_y = 100;
    WatchMemory memory;
    const Clock::time_point t0{};
    const InputSample idle = input_sample_of(at(100, 100), {});
    InputSample typed = input_sample_of(at(100, 100, {"q"}), {});
    typed.run_busy = true;
    // Long after the run was last seen acting, so only the read itself excuses the key.
    EXPECT_FALSE(watch_step(idle, typed, t0 + milliseconds(500), control, memory).pause);
    EXPECT_FALSE(watch_step(typed, idle, t0 + milliseconds(525), control, memory).pause);
    const InputSample held = input_sample_of(at(100, 100, {"q"}), {});
    EXPECT_FALSE(watch_step(typed, held, t0 + milliseconds(550), control, memory).pause);
    EXPECT_TRUE(watch_step(held, held, t0 + milliseconds(700), control, memory).pause)
        << "a key that stays down once the keys settled is the user's";
    EXPECT_TRUE(control.paused.load());
}

TEST(InputWatch, escape_twice_within_a_second_stops_once) {
    enum class Busy { No, Acting, Typing, Asking };
    struct Press {
        int at_ms;
        Busy busy;
    };
    struct Case {
        std::string name;
        std::vector<Press> presses;
        std::vector<int> stops_at;  // indexes of the presses that stop
    };
    const Case cases[] = {
        {"half a second apart", {{0, Busy::No}, {500, Busy::No}}, {1}},
        {"exactly one second apart", {{0, Busy::No}, {1000, Busy::No}}, {1}},
        {"1.2 seconds apart", {{0, Busy::No}, {1200, Busy::No}}, {}},
        {"three quick presses", {{0, Busy::No}, {300, Busy::No}, {600, Busy::No}}, {1}},
        {"four quick presses", {{0, Busy::No}, {300, Busy::No}, {600, Busy::No}, {900, Busy::No}}, {1, 3}},
        {"a late second press starts again", {{0, Busy::No}, {1200, Busy::No}, {1500, Busy::No}}, {2}},
        {"the first while the run acts", {{0, Busy::Acting}, {300, Busy::No}, {600, Busy::No}}, {2}},
        {"both while the run acts", {{0, Busy::Acting}, {300, Busy::Acting}}, {}},
        {"both while a text is typed", {{0, Busy::Typing}, {300, Busy::Typing}}, {1}},
        {"both while a question is open", {{0, Busy::Asking}, {300, Busy::Asking}}, {1}},
    };
    for (const auto& c : cases) {
        RunControl control;
        WatchMemory memory;
        InputSample up{};
        InputSample down{.escape = true};
        std::vector<int> stops;
        for (std::size_t i = 0; i < c.presses.size(); ++i) {
            const auto& press = c.presses[i];
            control.acting = press.busy == Busy::Acting || press.busy == Busy::Typing;
            control.typing = press.busy == Busy::Typing;
            control.asking = press.busy == Busy::Asking;
            const auto when = Clock::time_point{} + milliseconds(press.at_ms);
            if (watch_step(up, down, when, control, memory).stop) stops.push_back(static_cast<int>(i));
            // Still down a little later is the same press.
            EXPECT_FALSE(watch_step(down, down, when + milliseconds(25), control, memory).stop) << c.name;
            (void)watch_step(down, up, when + milliseconds(50), control, memory);
        }
        EXPECT_EQ(stops, c.stops_at) << c.name;
        EXPECT_EQ(control.stop.load(), !c.stops_at.empty()) << c.name;
        // Escape is not a key that pauses.
        EXPECT_FALSE(control.paused.load()) << c.name;
    }
}

TEST(InputWatch, the_watch_stops_the_run_at_once_where_input_cannot_be_watched) {
    struct Case {
        std::string name;
        bool platform;
        std::optional<std::string> why_not;
        std::deque<std::expected<KeyboardMouse, std::string>> states;
    };
    const Case cases[] = {
        {"no platform", false, std::nullopt, {}},
        {"no X display", true, "There is no X display here.", {at(0, 0)}},
        {"the first read fails", true, std::nullopt, {std::unexpected(std::string("gone"))}},
        {"a later read fails", true, std::nullopt, {at(0, 0), std::unexpected(std::string("gone")), at(0, 0)}},
    };
    for (const auto& c : cases) {
        auto platform = std::make_shared<ScriptedPlatform>();
        platform->why_not = c.why_not;
        platform->states = c.states;
        PlatformScope scope(c.platform ? platform : nullptr);
        auto control = std::make_shared<RunControl>();
        int stops = 0;
        watch_user_input(control, std::make_shared<std::atomic<bool>>(false), [&stops] { ++stops; });
        EXPECT_TRUE(control->stop.load()) << c.name;
        EXPECT_EQ(stops, 1) << c.name;
    }
}

TEST(InputWatch, the_watch_pauses_on_the_users_move_and_stops_on_escape_twice) {
    auto platform = std::make_shared<ScriptedPlatform>();
    // The first state is where the watch starts expecting the pointer.
    platform->states = {at(500, 500),         at(503, 504), at(510, 500), at(510, 500, {"Escape"}),
                        at(510, 500),         at(510, 500, {"Escape"}), at(510, 500)};
    PlatformScope scope(platform);
    auto control = std::make_shared<RunControl>();
    int stops = 0;
    watch_user_input(control, platform->finished, [&stops] { ++stops; });
    EXPECT_TRUE(platform->states.empty());
    EXPECT_TRUE(control->paused.load());
    EXPECT_TRUE(control->stop.load());
    EXPECT_EQ(stops, 1);
    EXPECT_EQ(control->expected_x.load(), 500);
    EXPECT_EQ(control->expected_y.load(), 500);
}

TEST(InputWatch, keys_the_run_holds_are_read_under_its_lock_at_each_pass) {
    auto platform = std::make_shared<ScriptedPlatform>();
    platform->states = {at(0, 0), at(0, 0, {"Shift_L"}), at(0, 0, {"Shift_L", "Control_L"})};
    PlatformScope scope(platform);
    auto control = std::make_shared<RunControl>();
    control->held_keys = {"shift", "control"};
    watch_user_input(control, platform->finished, {});
    EXPECT_FALSE(control->paused.load());
    EXPECT_FALSE(control->stop.load());
}

// The keyboard the Escape watch reads: a script of reads, each whether
// Escape is down and whether a run presses its own keys then; past the
// script Escape is up. Counts what the watch asked.
class ScriptedEscape {
public:
    // Each script is read well within it; the test waits longer between scripts.
    static constexpr milliseconds kPair{400};
    struct Read {
        bool down = false;
        bool pressing = false;
    };
    void script(std::vector<Read> reads) {
        std::scoped_lock guard(m_lock);
        m_reads.assign(reads.begin(), reads.end());
    }
    void fail_reads(bool fail) {
        std::scoped_lock guard(m_lock);
        m_fail = fail;
    }
    EscapeWatchSetup setup() {
        return EscapeWatchSetup{
            .wanted = [this] { ++wanted_asked; return wanted.load(); },
            .escape_down = [this]() -> std::expected<bool, std::string> {
                std::scoped_lock guard(m_lock);
                ++reads;
                if (m_fail) return std::unexpected(std::string("the keyboard went away"));
                Read next = m_reads.empty() ? Read{} : m_reads.front();
                if (!m_reads.empty()) m_reads.pop_front();
                m_pressing = next.pressing;
                return next.down;
            },
            .run_pressing = [this] {
                std::scoped_lock guard(m_lock);
                return m_pressing;
            },
            .on_pair = [this] { ++pairs; },
            .every = milliseconds(2),
            .idle_look = milliseconds(5),
            .pair = kPair,
        };
    }
    bool script_done() {
        std::scoped_lock guard(m_lock);
        return m_reads.empty();
    }

    std::atomic<bool> wanted = false;
    std::atomic<int> wanted_asked = 0, reads = 0, pairs = 0;

private:
    std::mutex m_lock;
    std::deque<Read> m_reads;
    bool m_pressing = false;
    bool m_fail = false;
};

TEST(InputWatch, escape_twice_stops_screen_work_whenever_it_may_go_on_and_never_the_runs_own_escape) {
    using Read = ScriptedEscape::Read;
    ScriptedEscape keys;
    EscapeWatch watch(keys.setup());
    // Nothing is read while no chat is in Guide or Drive and no persona job runs.
    ASSERT_TRUE(testing::eventually([&] { return keys.wanted_asked >= 3; }));
    EXPECT_EQ(keys.reads.load(), 0);
    EXPECT_FALSE(watch.watching());

    struct Case {
        const char* what;
        std::vector<Read> reads;
        int pairs;
    };
    const Read up{}, down{.down = true}, own{.down = true, .pressing = true};
    const Case cases[] = {
        {"two presses", {up, down, up, down, up}, 1},
        {"a press held over many reads counts once", {up, down, down, down, up, up}, 0},
        {"the run's own Escape neither counts nor starts a pair", {up, own, up, down, up}, 0},
        {"four presses are two pairs", {up, down, up, down, up, down, up, down, up}, 2},
    };
    keys.wanted = true;
    watch.changed();
    ASSERT_TRUE(testing::eventually([&] { return watch.watching(); }));
    for (const auto& c : cases) {
        // A press left over from the case before has no pair any more.
        std::this_thread::sleep_for(ScriptedEscape::kPair + milliseconds(100));
        const int before = keys.pairs;
        keys.script(c.reads);
        ASSERT_TRUE(testing::eventually([&] { return keys.script_done(); })) << c.what;
        // The last read of the script has been judged once the next one is taken.
        const int reads = keys.reads;
        ASSERT_TRUE(testing::eventually([&] { return keys.reads > reads; })) << c.what;
        EXPECT_EQ(keys.pairs - before, c.pairs) << c.what;
    }

    // A keyboard that cannot be read is left alone and tried again later.
    keys.fail_reads(true);
    ASSERT_TRUE(testing::eventually([&] { return !watch.watching(); }));
    keys.fail_reads(false);
    ASSERT_TRUE(testing::eventually([&] { return watch.watching(); }));

    // Once the screen work is over the keyboard is no longer read.
    keys.wanted = false;
    watch.changed();
    ASSERT_TRUE(testing::eventually([&] { return !watch.watching(); }));
    const int reads = keys.reads;
    const int asked = keys.wanted_asked;
    ASSERT_TRUE(testing::eventually([&] { return keys.wanted_asked >= asked + 3; }));
    EXPECT_EQ(keys.reads.load(), reads);
    watch.shut_down();
    watch.shut_down();
}

}  // namespace
}  // namespace qv
