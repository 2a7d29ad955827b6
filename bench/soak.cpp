// A soak of many asks: the program, started as a user starts it in a fresh
// home with the stand-in Claude Code, gets its asks typed into its main
// window from the keyboard, as a user sends them, with a new chat every
// 50 asks. After a warm-up it prints, every 100 asks, the anonymous resident
// memory of the program's own process and of its web process (the pages'
// scripts and drawing live there), then the growth of each per 100 asks,
// beside the growth of what the chats hold (chats.json). There is no other
// program to compare with: what the chats hold is the reference.
#include "support/process_tree.h"
#include "support/source_root.h"
#include "util/json.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <signal.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kAsks = 1000;
constexpr int kWarmUp = 200;
constexpr int kSampleEvery = 100;
constexpr int kAsksPerChat = 50;
constexpr auto kShowLimit = 60s;
// The page lists the agent's models shortly after it shows; a first ask
// before that would go to the automatic pick.
constexpr auto kPageSettle = 3s;
constexpr auto kTurnLimit = 20s;
// Enter while the page still ends the last answer stops that answer instead
// of sending, and the text stays in the box: it is pressed again then.
constexpr auto kResendAfter = 1500ms;
constexpr auto kAfterAnswer = 50ms;
constexpr auto kSaveSettle = 2s;
constexpr const char* kTitle = "Quorvane";

// Windows come and go while the list is read.
int ignore_x_errors(Display*, XErrorEvent*) {
    return 0;
}

// The viewable top-level window called `title`, if there is one.
std::optional<Window> viewable_window(Display* display, const std::string& title) {
    Window root = DefaultRootWindow(display), parent = 0, *children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(display, root, &root, &parent, &children, &count)) return std::nullopt;
    std::optional<Window> found;
    for (unsigned i = 0; i < count && !found; ++i) {
        XWindowAttributes attributes;
        if (!XGetWindowAttributes(display, children[i], &attributes) || attributes.map_state != IsViewable) continue;
        char* name = nullptr;
        if (XFetchName(display, children[i], &name) && name) {
            if (title == name) found = children[i];
            XFree(name);
        }
    }
    if (children) XFree(children);
    return found;
}

// Synthetic keys, as the user's keyboard sends them, to the window that has the focus.
class Keyboard {
public:
    explicit Keyboard(Display* display) : m_display(display) {}

    void press(KeySym symbol, KeySym held = NoSymbol) {
        const KeyCode modifier = held == NoSymbol ? 0 : XKeysymToKeycode(m_display, held);
        const KeyCode key = XKeysymToKeycode(m_display, symbol);
        if (modifier) XTestFakeKeyEvent(m_display, modifier, True, CurrentTime);
        XTestFakeKeyEvent(m_display, key, True, CurrentTime);
        XTestFakeKeyEvent(m_display, key, False, CurrentTime);
        if (modifier) XTestFakeKeyEvent(m_display, modifier, False, CurrentTime);
        XSync(m_display, False);
    }

    // Lower-case letters, digits and spaces.
    void type(const std::string& text) {
        for (char c : text) press(c == ' ' ? XK_space : XStringToKeysym(std::string(1, c).c_str()));
    }

private:
    Display* m_display;
};

// The lines the stand-in records, read as they come.
class Record {
public:
    explicit Record(fs::path path) : m_path(std::move(path)) {}

    // Whether a line with `marker` came since the last line that had one.
    bool saw(const std::string& marker) {
        std::ifstream in(m_path);
        in.seekg(m_read);
        for (std::string line; std::getline(in, line);) {
            if (in.eof()) break;  // a line still being written
            m_read += static_cast<std::streamoff>(line.size() + 1);
            if (line.find(marker) != std::string::npos) return true;
        }
        return false;
    }

private:
    fs::path m_path;
    std::streamoff m_read = 0;
};

struct Sample {
    int asks = 0;
    long program_kib = 0;
    long web_kib = 0;
    std::uintmax_t chats_bytes = 0;
};

// The program's process and its web process, in anonymous memory.
Sample sample(pid_t program, int asks, const fs::path& chats) {
    Sample s{.asks = asks, .program_kib = qv::bench::anonymous_memory_kib(program)};
    for (pid_t pid : qv::bench::process_tree(program))
        if (qv::bench::process_name(pid).starts_with("WebKitWebProces"))
            s.web_kib += qv::bench::anonymous_memory_kib(pid);
    std::error_code ec;
    s.chats_bytes = fs::file_size(chats, ec);
    if (ec) s.chats_bytes = 0;
    return s;
}

// Growth per 100 asks: the least-squares slope through the samples.
template <class Field>
double growth_per_100(const std::vector<Sample>& samples, Field field) {
    double n = static_cast<double>(samples.size()), sx = 0, sy = 0, sxx = 0, sxy = 0;
    for (const auto& s : samples) {
        const double x = s.asks, y = static_cast<double>(s.*field);
        sx += x;
        sy += y;
        sxx += x * x;
        sxy += x * y;
    }
    const double d = n * sxx - sx * sx;
    return d > 0 ? 100.0 * (n * sxy - sx * sy) / d : 0;
}

// Answers in the saved chat list that are the stand-in's whole text.
int whole_answers(const fs::path& chats) {
    std::ifstream in(chats);
    std::stringstream text;
    text << in.rdbuf();
    auto list = qv::parse_json(text.str());
    if (!list || !list->is_array()) return 0;
    int whole = 0;
    for (const auto& chat : list->as_array()) {
        const auto* panes = chat.is_object() ? chat.as_object().if_contains("panes") : nullptr;
        if (!panes || !panes->is_array()) continue;
        for (const auto& pane : panes->as_array()) {
            const auto* messages = pane.is_object() ? pane.as_object().if_contains("messages") : nullptr;
            if (!messages || !messages->is_array()) continue;
            for (const auto& m : messages->as_array()) {
                if (!m.is_object()) continue;
                const auto& o = m.as_object();
                const auto *role = o.if_contains("role"), *said = o.if_contains("text");
                whole += role && *role == "assistant" && said && *said == "Hello" && !o.contains("error") ? 1 : 0;
            }
        }
    }
    return whole;
}

class Soak {
public:
    Soak(fs::path program, fs::path stand_in) {
        char pattern[] = "/tmp/quorvane-soak-XXXXXX";
        m_home = ::mkdtemp(pattern);
        fs::create_directories(m_home / ".local/bin");
        fs::copy_file(stand_in, m_home / ".local/bin/claude");
        m_record = m_home / "record.jsonl";
        m_chats = m_home / "data" / "chats.json";
        m_pid = ::fork();
        if (m_pid == 0) {
            ::setenv("HOME", m_home.c_str(), 1);
            ::setenv("QUORVANE_HOME", (m_home / "data").c_str(), 1);
            ::setenv("FAKE_CLAUDE_RECORD", m_record.c_str(), 1);
            ::unsetenv("USERPROFILE");
            ::setpgid(0, 0);
            ::execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
    }
    ~Soak() {
        ::kill(-m_pid, SIGKILL);
        ::waitpid(m_pid, nullptr, 0);
        fs::remove_all(m_home);
    }

    // Runs the asks; false, with the reason printed, when the soak could not run.
    bool run(Display* display) {
        const auto start = Clock::now();
        std::optional<Window> window;
        while (!(window = viewable_window(display, kTitle)) && Clock::now() - start < kShowLimit)
            std::this_thread::sleep_for(20ms);
        if (!window) return fail("the program's main window never showed");
        std::this_thread::sleep_for(kPageSettle);
        XSetInputFocus(display, *window, RevertToPointerRoot, CurrentTime);
        XSync(display, False);
        Keyboard keys(display);
        Record record(m_record);
        const auto asks_start = Clock::now();
        auto answered = Clock::now();
        for (int ask = 0; ask < kAsks; ++ask) {
            if (ask % kAsksPerChat == 0) keys.press(XK_n, XK_Control_L);
            // Short, since every key is drawn; the stand-in records it between quotes.
            const std::string text = "soak " + std::to_string(ask);
            const std::string marker = "\"" + text + "\"";
            keys.type(text);
            std::this_thread::sleep_until(answered + kAfterAnswer);
            const auto sent = Clock::now();
            auto pressed = sent;
            keys.press(XK_Return);
            while (!record.saw(marker)) {
                if (Clock::now() - sent > kTurnLimit) return fail("the stand-in never got the ask " + text);
                if (Clock::now() - pressed > kResendAfter) {
                    keys.press(XK_Return);
                    pressed = Clock::now();
                    ++m_resent;
                }
                std::this_thread::sleep_for(2ms);
            }
            answered = Clock::now();
            const int asked = ask + 1;
            if (asked >= kWarmUp && asked % kSampleEvery == 0) m_samples.push_back(sample(m_pid, asked, m_chats));
        }
        m_seconds = std::chrono::duration<double>(Clock::now() - asks_start).count();
        std::this_thread::sleep_for(kSaveSettle);
        m_whole = whole_answers(m_chats);
        return true;
    }

    void print() const {
        std::printf("soak: %d asks in %.1f s, a new chat every %d; %d answers saved whole; Enter pressed again %d "
                    "times\n",
                    kAsks, m_seconds, kAsksPerChat, m_whole, m_resent);
        std::printf("soak: anonymous resident memory after the %d asks of warm-up, then every %d asks:\n", kWarmUp,
                    kSampleEvery);
        std::printf("   asks    program   web process   chats.json\n");
        for (const auto& s : m_samples)
            std::printf("  %5d  %6.1f MB    %6.1f MB    %6.1f KB\n", s.asks, s.program_kib / 1024.0, s.web_kib / 1024.0,
                        static_cast<double>(s.chats_bytes) / 1024.0);
        std::printf("soak: growth per 100 asks after warm-up: program %+.2f MB, web process %+.2f MB; what the chats "
                    "hold (chats.json) %+.1f KB\n",
                    growth_per_100(m_samples, &Sample::program_kib) / 1024.0,
                    growth_per_100(m_samples, &Sample::web_kib) / 1024.0,
                    growth_per_100(m_samples, &Sample::chats_bytes) / 1024.0);
    }

private:
    static bool fail(const std::string& why) {
        std::fprintf(stderr, "bench_soak: %s, so there are no figures\n", why.c_str());
        return false;
    }

    fs::path m_home, m_record, m_chats;
    pid_t m_pid = -1;
    std::vector<Sample> m_samples;
    double m_seconds = 0;
    int m_whole = 0;
    int m_resent = 0;
};

}  // namespace

int main() {
    if (!std::getenv("DISPLAY")) {
        std::fputs("bench_soak: there is no display; run it under Xvfb or a desktop (make bench does)\n", stderr);
        return 1;
    }
    const fs::path program = fs::canonical("/proc/self/exe").parent_path().parent_path() / "quorvane";
    if (!fs::exists(program)) {
        std::fprintf(stderr, "bench_soak: %s is missing; build the program first\n", program.c_str());
        return 1;
    }
    const fs::path stand_in = qv::bench::source_root(__FILE__) / "tests" / "fakes" / "claude";
    if (!fs::exists(stand_in)) {
        std::fprintf(stderr, "bench_soak: the stand-in Claude Code %s is missing\n", stand_in.c_str());
        return 1;
    }
    Display* display = XOpenDisplay(nullptr);
    int event_base = 0, error_base = 0, major = 0, minor = 0;
    if (!display || !XTestQueryExtension(display, &event_base, &error_base, &major, &minor)) {
        std::fputs("bench_soak: the display cannot be opened or has no XTEST to type with\n", stderr);
        if (display) XCloseDisplay(display);
        return 1;
    }
    XSetErrorHandler(ignore_x_errors);
    int code = 1;
    {
        Soak soak(program, stand_in);
        if (soak.run(display)) {
            soak.print();
            code = 0;
        }
    }
    XCloseDisplay(display);
    return code;
}
