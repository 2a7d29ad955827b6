// The X11 input backend against real programs on a desktop of each test's
// own: zenity reads what it types, a GTK window of the test sees its clicks,
// xterm and openbox stand for other programs and a window manager, xdotool
// is the user's hand, and the accessibility bus tells of zenity's buttons.
#include "platform/linux/own_windows.h"
#include "platform/linux/x11_input.h"
#include "screen/action_runner.h"
#include "screen/input_watch.h"
#include "screen/step_grammar.h"
#include "support/temp_dir.h"
#include "support/test_desktop.h"

#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <csignal>
#include <atomic>
#include <functional>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

namespace qv {
namespace {

using testing::TempDir;
using testing::TestDesktop;

constexpr auto kWindowLimit = std::chrono::seconds(20);
constexpr auto kProgramLimit = std::chrono::seconds(20);
constexpr auto kPoll = std::chrono::milliseconds(10);
constexpr const char* kHelperDisplay = "QUORVANE_X11_HELPER_DISPLAY";
constexpr const char* kHelperFolder = "QUORVANE_X11_HELPER_FOLDER";

// Waits for `done`, running the GTK loop meanwhile; fails the test with `what` when it does not come.
bool wait_for(const std::function<bool()>& done, const std::string& what,
              std::chrono::milliseconds limit = kWindowLimit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            ADD_FAILURE() << "waited in vain for " << what;
            return false;
        }
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        std::this_thread::sleep_for(kPoll);
    }
    return true;
}

struct Rect {
    int x = 0, y = 0, width = 0, height = 0;
    int center_x() const { return x + width / 2; }
    int center_y() const { return y + height / 2; }
};

// A visible window of the desktop whose name or class is `word`, as xdotool finds it.
std::optional<std::pair<std::string, Rect>> find_window(const TestDesktop& desktop, const std::string& how,
                                                        const std::string& word) {
    std::optional<std::pair<std::string, Rect>> found;
    wait_for(
        [&] {
            auto search = desktop.start({"xdotool", "search", "--onlyvisible", how, word}, {}, true);
            auto [out, status] = search->output_and_exit(kProgramLimit);
            if (status != 0 || out.empty()) return false;
            const std::string id = out.substr(0, out.find('\n'));
            std::istringstream geometry(desktop.run({"xdotool", "getwindowgeometry", "--shell", id}));
            std::map<std::string, int> values;
            for (std::string line; std::getline(geometry, line);)
                if (auto eq = line.find('='); eq != std::string::npos)
                    values[line.substr(0, eq)] = std::atoi(line.c_str() + eq + 1);
            if (values["WIDTH"] <= 1) return false;
            found.emplace(id, Rect{values["X"], values["Y"], values["WIDTH"], values["HEIGHT"]});
            return true;
        },
        "a window " + how + " " + word);
    return found;
}

// The number of keycodes that give any symbol, as the server has them now.
int mapped_keycodes(const std::string& display_name) {
    Display* display = XOpenDisplay(display_name.c_str());
    if (!display) return -1;
    int min = 0, max = 0, per = 0;
    XDisplayKeycodes(display, &min, &max);
    KeySym* syms = XGetKeyboardMapping(display, static_cast<KeyCode>(min), max - min + 1, &per);
    int mapped = 0;
    for (int code = 0; code <= max - min; ++code)
        mapped += std::any_of(syms + code * per, syms + (code + 1) * per, [](KeySym s) { return s != NoSymbol; });
    XFree(syms);
    XCloseDisplay(display);
    return mapped;
}

// A GTK window of the test on the test's own display, registered as one of ours.
class OwnWindow {
public:
    // An unregistered window stands for one the shell does not know, such as a file dialog.
    OwnWindow(const std::string& display_name, Rect where, bool decorated = false, bool registered = true) {
        if (!gtk_init_check(nullptr, nullptr)) throw std::runtime_error("GTK did not start");
        m_display = gdk_display_open(display_name.c_str());
        if (!m_display) throw std::runtime_error("GTK could not open " + display_name);
        m_window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        g_object_ref_sink(m_window);
        gtk_window_set_screen(GTK_WINDOW(m_window), gdk_display_get_default_screen(m_display));
        gtk_window_set_title(GTK_WINDOW(m_window), "Quorvane own window");
        gtk_window_set_decorated(GTK_WINDOW(m_window), decorated);
        gtk_window_set_default_size(GTK_WINDOW(m_window), where.width, where.height);
        gtk_window_move(GTK_WINDOW(m_window), where.x, where.y);
        gtk_widget_add_events(m_window, GDK_BUTTON_PRESS_MASK | GDK_SCROLL_MASK);
        g_signal_connect(m_window, "button-press-event", G_CALLBACK(+[](GtkWidget*, GdkEventButton* event, gpointer me) {
                             static_cast<OwnWindow*>(me)->m_presses.push_back({event->type, event->time});
                             return FALSE;
                         }),
                         this);
        g_signal_connect(m_window, "scroll-event", G_CALLBACK(+[](GtkWidget*, GdkEventScroll* event, gpointer me) {
                             if (event->direction != GDK_SCROLL_SMOOTH)
                                 static_cast<OwnWindow*>(me)->m_scrolls.push_back(event->direction);
                             return FALSE;
                         }),
                         this);
        if (registered) watch_own_window(m_window);
        gtk_widget_show_all(m_window);
        wait_for([&] { return gtk_widget_get_mapped(m_window) && m_window_viewable(); }, "the GTK window to show");
    }
    ~OwnWindow() {
        gtk_widget_destroy(m_window);
        g_object_unref(m_window);
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        gdk_display_close(m_display);
    }

    // Where the window is on the screen now.
    Rect rect() const {
        GdkWindow* window = gtk_widget_get_window(m_window);
        int x = 0, y = 0;
        gdk_window_get_origin(window, &x, &y);
        return {x, y, gdk_window_get_width(window), gdk_window_get_height(window)};
    }
    void present() { gtk_window_present(GTK_WINDOW(m_window)); }
    unsigned long xid() const { return GDK_WINDOW_XID(gtk_widget_get_window(m_window)); }
    struct Press {
        GdkEventType type;
        guint32 time;  // the X server's, in milliseconds
    };
    const std::vector<Press>& presses() const { return m_presses; }
    const std::vector<GdkScrollDirection>& scrolls() const { return m_scrolls; }

private:
    bool m_window_viewable() const {
        GdkWindow* window = gtk_widget_get_window(m_window);
        return window && gdk_window_is_viewable(window);
    }

    GdkDisplay* m_display = nullptr;
    GtkWidget* m_window = nullptr;
    std::vector<Press> m_presses;
    std::vector<GdkScrollDirection> m_scrolls;
};

class X11Input : public ::testing::Test {
protected:
    void SetUp() override {
        platform = make_x11_input_platform(desktop.display());
        ASSERT_EQ(platform->unavailable(), std::nullopt);
        auto opened = platform->open([](std::string_view target) -> std::optional<std::string> {
            if (target.starts_with("/")) return "a path cannot be opened";
            return std::nullopt;
        });
        ASSERT_TRUE(opened) << opened.error();
        input = std::move(*opened);
    }

    KeyboardMouse state() {
        auto read = platform->read_keyboard_mouse();
        EXPECT_TRUE(read) << read.error();
        return read ? *read : KeyboardMouse{};
    }

    bool key_down(std::string_view name) {
        auto keys = state().keys_down;
        return std::find(keys.begin(), keys.end(), name) != keys.end();
    }

    TestDesktop desktop;
    std::shared_ptr<InputPlatform> platform;
    std::unique_ptr<ScreenInput> input;
};

TEST(X11InputPlatform, refuses_without_an_x_display_and_in_a_wayland_session) {
    struct Case {
        const char* session_type;
        const char* wayland_display;
        const char* display;
        const char* says;
    };
    const Case cases[] = {
        {nullptr, nullptr, ":4711", "there is no X display to use"},
        {nullptr, "wayland-0", ":4711", "Wayland session"},
        {"wayland", nullptr, nullptr, "Wayland session"},
    };
    for (const auto& c : cases) {
        testing::ScopedEnv session("XDG_SESSION_TYPE", c.session_type);
        testing::ScopedEnv wayland("WAYLAND_DISPLAY", c.wayland_display);
        auto platform = make_x11_input_platform(c.display ? c.display : "");
        auto refused = platform->unavailable();
        ASSERT_TRUE(refused) << c.says;
        EXPECT_NE(refused->find(c.says), std::string::npos) << *refused;
        EXPECT_EQ(refused->find("Mac"), std::string::npos);
        EXPECT_EQ(refused->find("cmd"), std::string::npos);
        auto opened = platform->open(nullptr);
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error(), *refused);
    }
}

TEST_F(X11Input, text_with_characters_off_the_keymap_reaches_zenity_and_the_keymap_is_put_back) {
    const int mapped_before = mapped_keycodes(desktop.display());
    for (const std::string text : {"héllo ß", "Ωmega 中文 ✓ A+b"}) {
        auto zenity = desktop.start({"zenity", "--entry", "--title=Quorvane entry", "--text=Type here"}, {}, true);
        auto window = find_window(desktop, "--name", "Quorvane entry");
        ASSERT_TRUE(window);
        // Without a window manager the keyboard follows the pointer.
        ASSERT_TRUE(input->move_mouse(window->second.center_x(), window->second.center_y()));
        ASSERT_TRUE(input->type_text(text + "\n"));
        auto [out, status] = zenity->output_and_exit(kProgramLimit);
        EXPECT_EQ(out, text + "\n");
        EXPECT_EQ(status, 0);
        EXPECT_EQ(mapped_keycodes(desktop.display()), mapped_before) << "a spare keycode was left mapped";
    }
}

TEST_F(X11Input, keys_and_texts_it_cannot_press_are_refused_before_anything_is_pressed) {
    struct Case {
        std::function<InputResult()> act;
        const char* message;
    };
    const Case cases[] = {
        {[&] { return input->key_action("fn", true); }, "The key fn cannot be pressed here"},
        {[&] { return input->key_action("pgup", true); }, "The key pgup cannot be pressed here"},
        {[&] { return input->key_action("hyper", false); }, "The key hyper cannot be pressed here"},
        {[&] { return input->type_text("ok\x07no"); }, "U+0007"},
        {[&] { return input->type_text("ok\rno"); }, "U+000D"},
    };
    for (const auto& c : cases) {
        auto result = c.act();
        ASSERT_FALSE(result) << c.message;
        EXPECT_NE(result.error().find(c.message), std::string::npos) << result.error();
    }
    EXPECT_TRUE(state().keys_down.empty());
    // Both command keys press Super, held until let go.
    for (const char* name : {"cmd", "rightcmd"}) {
        ASSERT_TRUE(input->key_action(name, true));
        EXPECT_TRUE(key_down("Super_L")) << name;
        ASSERT_TRUE(input->key_action(name, false));
        EXPECT_FALSE(key_down("Super_L")) << name;
    }
    // A held character off the keymap keeps its keycode until it is let go.
    const int mapped_before = mapped_keycodes(desktop.display());
    ASSERT_TRUE(input->key_action("ß", true));
    EXPECT_EQ(mapped_keycodes(desktop.display()), mapped_before + 1);
    ASSERT_TRUE(input->key_action("ß", false));
    EXPECT_EQ(mapped_keycodes(desktop.display()), mapped_before);
}

TEST_F(X11Input, a_gtk_window_sees_a_double_click_and_the_scroll_notches_in_order) {
    OwnWindow window(desktop.display(), {100, 100, 300, 200});
    const Rect where = window.rect();
    ASSERT_TRUE(input->move_mouse(where.center_x(), where.center_y()));
    ASSERT_TRUE(input->click_button(MouseButton::Left, 0));
    ASSERT_TRUE(input->click_button(MouseButton::Left, 2));
    auto count = [&](GdkEventType type) {
        return std::count_if(window.presses().begin(), window.presses().end(),
                             [&](const OwnWindow::Press& press) { return press.type == type; });
    };
    wait_for([&] { return count(GDK_2BUTTON_PRESS) > 0; }, "the double click");
    // GTK may hand one press over twice (once per input device); the times tell the clicks apart.
    std::set<guint32> click_times;
    for (const auto& press : window.presses())
        if (press.type == GDK_BUTTON_PRESS) click_times.insert(press.time);
    ASSERT_EQ(click_times.size(), 2u);
    EXPECT_GE(*click_times.rbegin() - *click_times.begin(), 40u);
    EXPECT_EQ(count(GDK_2BUTTON_PRESS), 1);
    EXPECT_EQ(count(GDK_3BUTTON_PRESS), 0);

    ASSERT_TRUE(input->scroll_wheel(0, 0));
    ASSERT_TRUE(input->scroll_wheel(2, -3));
    wait_for([&] { return window.scrolls().size() >= 5; }, "five scroll notches");
    EXPECT_EQ(window.scrolls(), (std::vector<GdkScrollDirection>{GDK_SCROLL_UP, GDK_SCROLL_UP, GDK_SCROLL_UP,
                                                                 GDK_SCROLL_RIGHT, GDK_SCROLL_RIGHT}));
    const auto cursor = input->cursor_position();
    ASSERT_TRUE(cursor);
    EXPECT_EQ(*cursor, std::make_pair(where.center_x(), where.center_y()));
}

TEST_F(X11Input, a_long_scroll_stops_between_notches_once_the_stop_is_set) {
    OwnWindow window(desktop.display(), {100, 100, 300, 200});
    const Rect where = window.rect();
    ASSERT_TRUE(input->move_mouse(where.center_x(), where.center_y()));
    const auto downs = [&] { return std::count(window.scrolls().begin(), window.scrolls().end(), GDK_SCROLL_DOWN); };
    // A notch the other way, sent after the others, arrives after them.
    const auto all_arrived = [&](std::int32_t dx, GdkScrollDirection marker) {
        ASSERT_TRUE(input->scroll_wheel(dx, 0));
        wait_for([&] { return std::find(window.scrolls().begin(), window.scrolls().end(), marker) !=
                              window.scrolls().end(); },
                 "the marking notch");
    };

    std::atomic<bool> stop{true};
    ASSERT_TRUE(input->scroll_wheel(0, kMaxScrollNotches, &stop));
    all_arrived(1, GDK_SCROLL_RIGHT);
    EXPECT_EQ(downs(), 0) << "notches were sent after the stop";

    stop = false;
    InputResult scrolled;
    std::thread wheel([&] { scrolled = input->scroll_wheel(0, kMaxScrollNotches, &stop); });
    wait_for([&] { return downs() > 0; }, "the first notch");
    stop = true;
    wheel.join();
    EXPECT_TRUE(scrolled) << scrolled.error();
    all_arrived(-1, GDK_SCROLL_LEFT);
    EXPECT_GE(downs(), 1);
    EXPECT_LT(downs(), kMaxScrollNotches) << "the wheel turned on after the stop";
}

TEST_F(X11Input, own_windows_are_told_from_other_programs_with_and_without_a_window_manager) {
    for (const bool managed : {false, true}) {
        SCOPED_TRACE(managed ? "under openbox" : "without a window manager");
        std::unique_ptr<testing::DesktopChild> openbox;
        if (managed) openbox = desktop.start_window_manager();
        OwnWindow own(desktop.display(), {40, 60, 320, 240}, managed);
        OwnWindow dialog(desktop.display(), {40, 420, 200, 120}, managed, false);
        auto xterm_child = desktop.start({"xterm", "-title", "other program", "-geometry", "40x12+600+60"});
        auto other = find_window(desktop, "--name", "other program");
        ASSERT_TRUE(other);
        wait_for([&] { return own.rect().width > 1; }, "the own window's size");
        const Rect mine = own.rect();

        EXPECT_TRUE(input->is_own_window_at(mine.center_x(), mine.center_y()));
        EXPECT_TRUE(input->is_own_window_at(mine.x, mine.y));
        EXPECT_FALSE(input->is_own_window_at(other->second.center_x(), other->second.center_y()));
        EXPECT_FALSE(input->is_own_window_at(desktop.width() - 5, desktop.height() - 5));
        const Rect unregistered = dialog.rect();
        EXPECT_TRUE(input->is_own_window_at(unregistered.center_x(), unregistered.center_y()));

        const auto windows = platform->list_windows();
        EXPECT_EQ(std::count_if(windows.begin(), windows.end(), [](const ScreenWindow& w) { return w.own; }), 2);
        EXPECT_TRUE(std::any_of(windows.begin(), windows.end(), [](const ScreenWindow& w) {
            return !w.own && w.layer == 0;
        }));

        if (managed) {
            // The window manager says which window is active.
            own.present();
            EXPECT_TRUE(wait_for([&] { return input->is_own_app_focused(); }, "our window to be active"));
            desktop.run({"xdotool", "windowactivate", other->first});
            EXPECT_TRUE(wait_for([&] { return !input->is_own_app_focused(); }, "the other window to be active"));
            // Raised over ours, the other program's window wins where both are.
            desktop.run({"xdotool", "windowmove", other->first, std::to_string(mine.x), std::to_string(mine.y)});
            EXPECT_TRUE(wait_for([&] { return !input->is_own_window_at(mine.x + 5, mine.y + 5); },
                                 "the other window over ours"));
        }
    }
    // The shell's windows are registered while they have an X window.
    unsigned long gone = 0;
    {
        OwnWindow registered(desktop.display(), {40, 60, 100, 100});
        OwnWindow unregistered(desktop.display(), {300, 60, 100, 100}, false, false);
        gone = registered.xid();
        EXPECT_TRUE(x11::is_own_window(desktop.display(), registered.xid()));
        EXPECT_FALSE(x11::is_own_window(desktop.display(), unregistered.xid()));
    }
    EXPECT_FALSE(x11::is_own_window(desktop.display(), gone));
}

TEST_F(X11Input, the_backend_sees_the_users_hand_and_long_typing_stops_between_characters) {
    ASSERT_TRUE(input->move_mouse(200, 150));
    EXPECT_EQ(state().x, 200);
    desktop.run({"xdotool", "mousemove_relative", "--", "7", "0"});
    EXPECT_EQ(state().x, 207);
    EXPECT_EQ(state().y, 150);
    EXPECT_FALSE(state().button);
    desktop.run({"xdotool", "mousedown", "1"});
    EXPECT_TRUE(state().button);
    desktop.run({"xdotool", "mouseup", "1"});
    EXPECT_FALSE(state().button);

    // The user presses Escape twice while a long text is typed; the test
    // counts the presses as the watch would, and stops the typing.
    TempDir folder;
    const auto typed = folder / "typed";
    auto xterm_child = desktop.start({"xterm", "-title", "typing target", "-geometry", "80x24+0+0", "-e", "sh", "-c",
                                      "stty raw -echo; cat > '" + typed.string() + "'"});
    auto target = find_window(desktop, "--name", "typing target");
    ASSERT_TRUE(target);
    ASSERT_TRUE(input->move_mouse(target->second.center_x(), target->second.center_y()));
    const std::string text(200000, 'q');
    std::atomic<bool> stop{false};
    std::atomic<bool> done{false};
    InputResult typing;
    std::thread typist([&] {
        typing = input->type_text(text, &stop);
        done = true;
    });
    auto hand = desktop.start({"xdotool", "keydown", "Escape", "sleep", "0.1", "keyup", "Escape", "sleep", "0.1",
                               "keydown", "Escape", "sleep", "0.1", "keyup", "Escape"});
    int presses = 0;
    bool was_down = false;
    const auto deadline = std::chrono::steady_clock::now() + kProgramLimit;
    while (presses < 2 && std::chrono::steady_clock::now() < deadline) {
        const bool down = key_down("Escape");
        if (down && !was_down) ++presses;
        was_down = down;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_EQ(presses, 2);
    const bool still_typing = !done;
    stop = true;
    typist.join();
    EXPECT_TRUE(typing) << typing.error();
    EXPECT_TRUE(still_typing) << "the text was typed before Escape came twice";
    EXPECT_EQ(hand->wait(kProgramLimit), 0);
}

// A Drive run on this desktop with its watch, the user's hand being xdotool.
class X11Run : public X11Input {
protected:
    void SetUp() override {
        X11Input::SetUp();
        set_input_platform(platform);
    }
    void TearDown() override { set_input_platform(nullptr); }

    // Runs `lines` in Drive with a watch while `hand` acts as the user.
    RunReport run_watched(const std::string& lines, const std::vector<std::string>& hand, bool& stopped_all) {
        auto control = std::make_shared<RunControl>();
        auto finished = std::make_shared<std::atomic<bool>>(false);
        std::atomic<bool> stop_called{false};
        std::thread watch(watch_user_input, control, finished, [&] { stop_called = true; });
        // The watch takes its first sample before the hand moves.
        std::this_thread::sleep_for(kWatchEvery * 4);
        auto user = desktop.start(hand);
        const PictureGeometry geometry{.width = static_cast<std::uint32_t>(desktop.width()),
                                       .height = static_cast<std::uint32_t>(desktop.height()),
                                       .display = {.x = 0, .y = 0, .w = static_cast<std::uint32_t>(desktop.width()),
                                                   .h = static_cast<std::uint32_t>(desktop.height())}};
        const auto parsed = parse_action_lines(lines, PictureSize{geometry.width, geometry.height});
        const RunSetup setup{.goal = "look around", .geometry = geometry, .control = control, .mode = ScreenMode::Drive};
        RunReport report = run_action_lines(
            setup, parsed, *input, [](std::string_view, std::string_view) { return true; },
            [](std::string_view, const LineOutcome&) {});
        *finished = true;
        watch.join();
        EXPECT_EQ(user->wait(kProgramLimit), 0);
        stopped_all = stop_called;
        return report;
    }
};

TEST_F(X11Run, the_users_mouse_pauses_a_run_and_escape_twice_stops_long_typing) {
    bool stopped_all = false;
    auto paused = run_watched("move 100 100\nwait 8000\nmove 300 300",
                              {"sh", "-c", "sleep 0.5; xdotool mousemove_relative -- 7 0"}, stopped_all);
    ASSERT_TRUE(paused.stop);
    EXPECT_EQ(*paused.stop, StopReason::Paused);
    ASSERT_EQ(paused.lines.size(), 3u);
    EXPECT_EQ(paused.lines[0].outcome.kind, LineOutcome::Kind::Performed);
    EXPECT_EQ(paused.lines[2].outcome.kind, LineOutcome::Kind::NotRun);
    EXPECT_FALSE(stopped_all);

    std::string typing;
    // Far more than a quiet X server types before the hand comes; each press outlasts the
    // moment after the run's own keys in which the watch waits for a key to settle.
    for (int i = 0; i < 200; ++i) typing += "type \"" + std::string(2000, 'q') + "\"\n";
    auto stopped = run_watched(typing,
                               {"xdotool", "sleep", "0.3", "keydown", "Escape", "sleep", "0.2", "keyup", "Escape",
                                "sleep", "0.1", "keydown", "Escape", "sleep", "0.2", "keyup", "Escape"},
                               stopped_all);
    ASSERT_TRUE(stopped.stop);
    EXPECT_EQ(*stopped.stop, StopReason::Stopped);
    EXPECT_TRUE(stopped_all);
    EXPECT_EQ(stopped.lines.back().outcome.kind, LineOutcome::Kind::NotRun) << "the typing ran to its end";
}

// One Drive run on this desktop without a watch; each question is noted and answered.
RunReport drive(std::uint32_t width, std::uint32_t height, ScreenInput& input, const std::string& lines, bool answer,
                std::vector<std::string>& asked) {
    const PictureGeometry geometry{
        .width = width, .height = height, .display = {.x = 0, .y = 0, .w = width, .h = height}};
    const auto parsed = parse_action_lines(lines, PictureSize{geometry.width, geometry.height});
    const RunSetup setup{.goal = "tidy the folder",
                         .geometry = geometry,
                         .control = std::make_shared<RunControl>(),
                         .mode = ScreenMode::Drive};
    return run_action_lines(
        setup, parsed, input,
        [&](std::string_view, std::string_view reason) {
            asked.emplace_back(reason);
            return answer;
        },
        [](std::string_view, const LineOutcome&) {});
}

TEST_F(X11Input, nothing_typed_into_a_terminal_runs_before_the_user_says_yes) {
    TempDir folder;
    std::filesystem::create_directories(folder / "victim");
    auto xterm_child = desktop.start({"xterm", "-title", "shell target", "-geometry", "80x24+0+0", "-e", "sh", "-c",
                                      "cd '" + folder.path().string() + "' && exec bash --norc --noprofile"});
    auto shell = find_window(desktop, "--name", "shell target");
    ASSERT_TRUE(shell);
    // Without a window manager the window under the pointer has the keyboard.
    ASSERT_TRUE(input->move_mouse(shell->second.center_x(), shell->second.center_y()));
    ASSERT_TRUE(wait_for([&] { return input->keyboard_terminal().has_value(); }, "the terminal to have the keyboard"));

    const auto width = static_cast<std::uint32_t>(desktop.width());
    const auto height = static_cast<std::uint32_t>(desktop.height());
    const auto runs = [](std::string_view command) {
        return "it runs \"" + std::string(command) + "\" in the terminal";
    };
    struct Case {
        std::string lines;
        std::vector<std::string> asked;
        StopReason stop;
    };
    const Case cases[] = {
        {"type \"touch made-1\"\npress ctrl+j", {runs("touch made-1")}, StopReason::Refused},
        {"type \"touch made-2\"\npress ctrl+o", {runs("touch made-2")}, StopReason::Refused},
        {"type \"touch made-3\"\nhold control\ntype \"j\"\nrelease control", {runs("touch made-3")},
         StopReason::Refused},
        {"type \"touch made-4\"\npress ctrl+m", {runs("touch made-4")}, StopReason::Refused},
        {"type \"touch made-5\"\npress shift+return", {runs("touch made-5")}, StopReason::Refused},
        {"type \"touch made-6\\n\"", {runs("touch made-6")}, StopReason::Refused},
        {"type \"rm -r \"\ntype \"-f victim\"", {}, StopReason::Denied},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lines);
        std::vector<std::string> asked;
        // Control-u empties the shell's line that the case before left.
        const RunReport report = drive(width, height, *input, "press ctrl+u\n" + c.lines, false, asked);
        EXPECT_EQ(asked, c.asked);
        ASSERT_TRUE(report.stop);
        EXPECT_EQ(*report.stop, c.stop);
    }
    EXPECT_FALSE(key_down("Control_L")) << "the run left control held";

    // The shell runs lines in order: once the allowed one has run, the refused ones never will.
    std::vector<std::string> asked;
    const RunReport allowed =
        drive(width, height, *input, "press ctrl+u\ntype \"touch allowed\"\npress return", true, asked);
    EXPECT_EQ(asked, std::vector<std::string>{runs("touch allowed")});
    EXPECT_FALSE(allowed.stop);
    EXPECT_TRUE(wait_for([&] { return std::filesystem::exists(folder / "allowed"); }, "the allowed line to run"));
    for (int i = 1; i <= 6; ++i)
        EXPECT_FALSE(std::filesystem::exists(folder / ("made-" + std::to_string(i)))) << i;
    EXPECT_TRUE(std::filesystem::is_directory(folder / "victim"));

    // A window without a pty or a terminal's menu entry is no terminal.
    OwnWindow window(desktop.display(), {700, 100, 200, 200}, false, false);
    const Rect other = window.rect();
    ASSERT_TRUE(input->move_mouse(other.center_x(), other.center_y()));
    EXPECT_TRUE(wait_for([&] { return !input->keyboard_terminal(); }, "the keyboard to leave the terminal"));
}

// The report of the helper test `name`, run on `desktop` with the menu
// entries of `folder`'s data folder alone and `more` in its environment.
std::string helper_report(const TestDesktop& desktop, const TempDir& folder, const std::string& name,
                          testing::EnvList more) {
    more.insert(more.end(), {{"XDG_DATA_HOME", (folder / "data").string()},
                             {"XDG_DATA_DIRS", (folder / "none").string()},
                             {kHelperDisplay, desktop.display()},
                             {kHelperFolder, folder.path().string()}});
    auto helper = desktop.start_helper_test(name, more);
    EXPECT_EQ(helper->wait(std::chrono::seconds(60)), 0) << name << " failed";
    return testing::read_text(folder / "report");
}

// Runs the helper below in a fresh process of this binary: GIO reads the
// folders of menu entries once a process, so the test's own must be in the
// environment before it starts.
TEST_F(X11Input, links_and_home_folders_open_with_the_launcher_and_apps_only_as_menu_entries) {
    TempDir folder;
    const auto data = folder / "data";
    const auto bin = folder / "bin";
    std::filesystem::create_directories(data / "applications");
    std::filesystem::create_directories(bin);
    // What a started program sees: the keys must not reach it, nor the blocked quit signals.
    const std::string sees = "{ echo \"key:${OPENAI_API_KEY-}\"; grep SigBlk /proc/self/status; }";
    testing::write_program(folder / "marker-entry", "#!/bin/sh\n" + sees + " > '" + (folder / "entry-ran").string() + "'\n");
    testing::write_bytes(data / "applications" / "quorvane-marker.desktop",
                         "[Desktop Entry]\nType=Application\nName=Marker Maker\nExec=" +
                             (folder / "marker-entry").string() + "\n");
    testing::write_bytes(data / "applications" / "quorvane-hidden.desktop",
                         "[Desktop Entry]\nType=Application\nName=Hidden Maker\nNoDisplay=true\nExec=sh -c 'echo "
                         "opened > \"" +
                             (folder / "hidden-ran").string() + "\"'\n");
    for (const char* program : {"shutdown", "Hidden Maker"})
        testing::write_program(bin / program, "#!/bin/sh\necho ran > '" + (folder / "path-ran").string() + "'\n");
    // The desktop's launcher, standing in for xdg-open: it notes its arguments.
    testing::write_program(bin / "xdg-open", "#!/bin/sh\necho \"$#:$1\" >> '" + (folder / "launched").string() +
                                                 "'\n" + sees + " > '" + (folder / "launcher-saw").string() +
                                                 "'\ncase \"$1\" in *fail*) exit 3;; esac\n");
    const auto home = folder / "home";
    std::filesystem::create_directories(home / "Downloads");
    std::filesystem::create_directories(home / "Tunes");
    std::filesystem::create_directories(home / "Music");
    testing::write_bytes(home / ".config" / "user-dirs.dirs", "XDG_MUSIC_DIR=\"$HOME/Tunes\"\n");
    const std::string path = bin.string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "");
    EXPECT_EQ(helper_report(desktop, folder, "X11InputApps.DISABLED_helper_opens_the_targets",
                            {{"HOME", home.string()},
                             {"XDG_CONFIG_HOME", ""},
                             {"PATH", path},
                             {"OPENAI_API_KEY", "sk-not-for-children"}}),
              "Marker Maker: ok\n"
              "marker maker: ok\n"
              "quorvane-marker: ok\n"
              "shutdown: shutdown did not open: no app of that name is installed\n"
              "Hidden Maker: Hidden Maker did not open: no app of that name is installed\n"
              "-n: -n did not open: no app of that name is installed\n"
              "/usr/bin/true: a path cannot be opened\n"
              "https://example.com/page: ok\n"
              "HTTPS://example.com/fail: The link did not open: xdg-open ended with status 3\n"
              "mailto:someone@example.com: ok\n"
              "downloads: ok\n"
              "Music: ok\n"
              "Videos: Videos did not open: no app of that name is installed\n");
    // One argument each: xdg-open takes no "--".
    EXPECT_EQ(testing::read_text(folder / "launched"), "1:https://example.com/page\n1:HTTPS://example.com/fail\n1:mailto:someone@example.com\n1:" +
                                  (home / "Downloads").string() + "\n1:" + (home / "Tunes").string() + "\n");
    const auto text_of = [&](const char* file) { return testing::read_text(folder / file); };
    EXPECT_TRUE(wait_for([&] { return text_of("entry-ran").ends_with("\n") && text_of("entry-ran").find("SigBlk") != std::string::npos; },
                         "the entry's program"));
    EXPECT_FALSE(std::filesystem::exists(folder / "path-ran"));
    EXPECT_FALSE(std::filesystem::exists(folder / "hidden-ran"));
    for (const char* file : {"entry-ran", "launcher-saw"})
        EXPECT_EQ(text_of(file), "key:\nSigBlk:\t0000000000000000\n") << file;
}

// Not a test of its own: the test above runs it with its folders set.
TEST(X11InputApps, DISABLED_helper_opens_the_targets) {
    const char* display = std::getenv(kHelperDisplay);
    const char* folder = std::getenv(kHelperFolder);
    ASSERT_TRUE(display && folder) << "run by links_and_home_folders_open_with_the_launcher_and_apps_only_as_menu_entries";
    // As on the program's own threads.
    sigset_t quit_signals;
    sigemptyset(&quit_signals);
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&quit_signals, signal);
    ::pthread_sigmask(SIG_BLOCK, &quit_signals, nullptr);
    auto opened = make_x11_input_platform(display)->open([](std::string_view target) -> std::optional<std::string> {
        if (target.starts_with("/")) return "a path cannot be opened";
        return std::nullopt;
    });
    ASSERT_TRUE(opened) << opened.error();
    std::ofstream report(std::filesystem::path(folder) / "report");
    for (const char* target :
         {"Marker Maker", "marker maker", "quorvane-marker", "shutdown", "Hidden Maker", "-n", "/usr/bin/true",
          "https://example.com/page", "HTTPS://example.com/fail", "mailto:someone@example.com", "downloads", "Music",
          "Videos"}) {
        auto result = (*opened)->open_target(target);
        report << target << ": " << (result ? "ok" : result.error()) << "\n";
    }
}

constexpr const char* kHelperWindows = "QUORVANE_X11_HELPER_WINDOWS";

// GIO reads the menu entries once a process: the helper below runs with the
// test's own.
TEST_F(X11Input, apps_whose_menu_entry_is_a_terminal_ask_before_they_open_and_their_windows_count_as_terminals) {
    TempDir folder;
    const auto data = folder / "data";
    std::filesystem::create_directories(data / "applications");
    testing::write_program(folder / "marker", "#!/bin/sh\necho ran > '" + (folder / "ran").string() + "'\n");
    const std::string exec = "Exec=" + (folder / "marker").string() + "\n";
    testing::write_bytes(data / "applications" / "quorvane-shell.desktop",
                         "[Desktop Entry]\nType=Application\nName=Shell Window\n" + exec +
                             "Categories=System;TerminalEmulator;\nStartupWMClass=QuorvaneShell\n");
    testing::write_bytes(data / "applications" / "quorvane-inside.desktop",
                         "[Desktop Entry]\nType=Application\nName=Runs Inside\n" + exec + "Terminal=true\n");
    testing::write_bytes(data / "applications" / "quorvane-notes.desktop",
                         "[Desktop Entry]\nType=Application\nName=Plain Notes\n" + exec +
                             "Categories=Utility;\nStartupWMClass=QuorvaneNotes\n");
    // Two windows without a pty: one of the terminal's class, one of another.
    auto classed = desktop.start({"zenity", "--info", "--class=QuorvaneShell", "--title=Quorvane classed"});
    auto plain = desktop.start({"zenity", "--info", "--class=QuorvaneNotes", "--title=Quorvane plain"});
    auto classed_window = find_window(desktop, "--name", "Quorvane classed");
    auto plain_window = find_window(desktop, "--name", "Quorvane plain");
    ASSERT_TRUE(classed_window && plain_window);
    const std::string windows = classed_window->first + " " + plain_window->first;

    EXPECT_EQ(helper_report(desktop, folder, "X11InputApps.DISABLED_helper_judges_terminal_apps",
                            {{kHelperWindows, windows}}),
              "Shell Window: terminal\n"
              "shell window: terminal\n"
              "quorvane-shell: terminal\n"
              "Runs Inside: terminal\n"
              "Plain Notes: no\n"
              "Missing: no\n"
              "open \"Shell Window\": asked it opens a terminal, refused\n"
              "window of the terminal's class: terminal\n"
              "window of another class: no\n");
    EXPECT_FALSE(std::filesystem::exists(folder / "ran")) << "the terminal opened though the user said no";
}

// Not a test of its own: the test above runs it with its folders set.
TEST(X11InputApps, DISABLED_helper_judges_terminal_apps) {
    const char* display = std::getenv(kHelperDisplay);
    const char* folder = std::getenv(kHelperFolder);
    const char* windows = std::getenv(kHelperWindows);
    ASSERT_TRUE(display && folder && windows) << "run by apps_whose_menu_entry_is_a_terminal_ask_before_they_open";
    auto opened = make_x11_input_platform(display)->open(nullptr);
    ASSERT_TRUE(opened) << opened.error();
    ScreenInput& input = **opened;
    std::ofstream report(std::filesystem::path(folder) / "report");
    for (const char* target : {"Shell Window", "shell window", "quorvane-shell", "Runs Inside", "Plain Notes", "Missing"})
        report << target << ": " << (input.opens_terminal(target) ? "terminal" : "no") << "\n";
    std::vector<std::string> asked;
    const RunReport run = drive(1280, 800, input, "open \"Shell Window\"", false, asked);
    report << "open \"Shell Window\": asked " << (asked.empty() ? "nothing" : asked.front()) << ", "
           << (run.stop ? stop_reason_code(*run.stop) : std::string_view("ran")) << "\n";
    // The test gives each window the keyboard, as a window manager would.
    Display* hand = XOpenDisplay(display);
    ASSERT_TRUE(hand);
    std::istringstream ids(windows);
    for (const char* which : {"window of the terminal's class", "window of another class"}) {
        unsigned long id = 0;
        ids >> id;
        XSetInputFocus(hand, id, RevertToPointerRoot, CurrentTime);
        XSync(hand, False);
        report << which << ": " << (input.keyboard_terminal() ? "terminal" : "no") << "\n";
    }
    XCloseDisplay(hand);
}

TEST_F(X11Input, the_accessibility_bus_names_zenitys_buttons_and_knows_its_hidden_entry) {
    // The accessibility bus runs before zenity starts, so that zenity joins it at once.
    (void)desktop.accessibility_bus();
    testing::ScopedEnv outer_bus("AT_SPI_BUS_ADDRESS", nullptr);

    auto question = desktop.start({"zenity", "--question", "--title=Quorvane question", "--text=Keep the draft?",
                                   "--ok-label=Keep it", "--cancel-label=Throw away"});
    auto window = find_window(desktop, "--name", "Quorvane question");
    ASSERT_TRUE(window);
    std::set<std::string> names;
    bool password_seen = false;
    const Rect r = window->second;
    // The buttons are somewhere in the dialog: ask over a grid of points.
    wait_for(
        [&] {
            for (int y = r.y + 4; y < r.y + r.height; y += 8)
                for (int x = r.x + 4; x < r.x + r.width; x += 12)
                    if (auto element = input->element_at(x, y)) {
                        names.insert(element->name);
                        password_seen = password_seen || element->password;
                    }
            return names.contains("Keep it") && names.contains("Throw away");
        },
        "zenity's buttons on the accessibility bus");
    EXPECT_FALSE(password_seen);
    EXPECT_EQ(input->element_at(desktop.width() - 2, desktop.height() - 2), std::nullopt);
    question.reset();

    auto password = desktop.start({"zenity", "--password", "--title=Quorvane password"});
    auto hidden = find_window(desktop, "--name", "Quorvane password");
    ASSERT_TRUE(hidden);
    ASSERT_TRUE(input->move_mouse(hidden->second.center_x(), hidden->second.center_y()));
    EXPECT_TRUE(wait_for(
        [&] {
            auto focused = input->focused_element();
            return focused && focused->password;
        },
        "the focused password entry"));
}

}  // namespace
}  // namespace qv
