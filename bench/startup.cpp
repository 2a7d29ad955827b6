// Start-up: the time from starting the program until its main window shows
// (it shows once its page has loaded), the memory of the whole process tree
// then and the processor time the tree takes while nothing happens, beside a
// bare WebKitGTK window showing the same page files. Then what one more chat
// window costs: the program's own shell opens the main window and one, then
// two chat windows, as the program opens them.
#include "core/windows.h"
#include "platform/linux/gtk_shell.h"
#include "support/page_files.h"
#include "support/process_tree.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <signal.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using qv::bench::process_tree;

// Run without arguments, the program is the measuring side; with an argument it becomes one of the
// window programs it measures, started again from its own executable. For each round the measuring
// side starts a command with a fresh home folder, polls the X server until enough windows with the
// expected title are viewable, then reads memory and processor time from /proc and kills the
// process group. The rounds are reduced to least and median figures, from which main prints ratios
// and, for the shell, differences between window counts. The titles tie the two sides together: a
// window is found only by an exact match.
constexpr auto kShowLimit = std::chrono::seconds(60);
constexpr auto kSettle = std::chrono::milliseconds(500);
// Long enough for timers and animations of an idle page to show in the count.
constexpr auto kIdleSpan = std::chrono::seconds(3);
// With all five rounds measured, the median is the third value in order.
constexpr int kRounds = 5;
constexpr int kWindowRounds = 3;
constexpr const char* kBareTitle = "Quorvane bare page";
// All chat windows carry this one title, so counting its matches tells how many of them are up.
constexpr const char* kChatTitle = "Bench chat - Quorvane";

// The reference: one window with one web view showing index.html from the
// same embedded files, shown once the page has loaded.
int run_bare_page() {
    qv::bench::use_software_rendering_without_a_gpu();
    gtk_init(nullptr, nullptr);
    WebKitWebContext* context = qv::bench::page_files_context();
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), kBareTitle);
    gtk_window_set_default_size(GTK_WINDOW(window), 1280, 840);
    GtkWidget* view = webkit_web_view_new_with_context(context);
    gtk_container_add(GTK_CONTAINER(window), view);
    // Showing the window only at the end of the load makes "viewable" mean "loaded" for the
    // measuring side. The plus sign turns the lambda into the plain function pointer that
    // G_CALLBACK casts, and the window travels as user data.
    g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer window) {
                         if (event == WEBKIT_LOAD_FINISHED) gtk_widget_show_all(GTK_WIDGET(window));
                     }),
                     window);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "quorvane://app/index.html");
    // Nothing here quits the loop; the measuring process ends it with a kill.
    gtk_main();
    return 0;
}

// The program's shell with its main window and `chats` chat windows, opened
// with the options the program gives them; commands are refused, as no
// backend runs here.
int run_shell_windows(int chats) {
    // The process id gives each run an application id of its own.
    auto shell = qv::make_gtk_shell({.application_id = "com.orvel.quorvane.bench" + std::to_string(::getpid()),
                                     .test_run = true});
    if (!shell) return 1;
    shell->set_command_handler([](qv::CommandCall& call) {
        call.responder->reject("Not in the bench");
        return true;
    });
    // The hook refers to the local `shell`, which stays alive because run() is called from this
    // same function.
    shell->set_setup_hook([&shell, chats]() -> std::expected<void, std::string> {
        const qv::Rgba background = qv::kWindowBackground;
        auto made = shell->create_window({.label = "main", .title = "Quorvane", .width = 1280, .height = 840,
                                          .background = background, .show_when_loaded = true});
        // Stops at the first window that fails and returns that error. Labels count from 1 and the
        // keys in the start script from 0: the first chat window is labelled chat-1 and opens
        // chat-0.
        for (int i = 0; made && i < chats; ++i)
            made = shell->create_window(
                {.label = "chat-" + std::to_string(i + 1), .title = kChatTitle, .width = 760, .height = 840,
                 .background = background,
                 .start_script = R"(window.__ALONE = {"key":"chat-)" + std::to_string(i) +
                                 R"(","title":"Bench chat","open":{"chat":"chat-)" + std::to_string(i) + R"(","text":""}};)",
                 .show_when_loaded = true});
        return made;
    });
    return shell->run();
}

// Windows come and go while the list is read.
int ignore_x_errors(Display*, XErrorEvent*) {
    return 0;
}

// How many viewable top-level windows have `title`.
int windows_shown(Display* display, const std::string& title) {
    // XQueryTree lists only the direct children of the root, so windows nested deeper are not
    // looked at.
    Window root = DefaultRootWindow(display), parent = 0, *children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(display, root, &root, &parent, &children, &count)) return 0;
    int found = 0;
    for (unsigned i = 0; i < count; ++i) {
        XWindowAttributes attributes;
        // The order matters: when the attributes can't be read, for instance because the window
        // has just gone, `attributes` is unset and its map state must not be looked at.
        if (!XGetWindowAttributes(display, children[i], &attributes) || attributes.map_state != IsViewable) continue;
        char* name = nullptr;
        // The name is allocated by Xlib and has to be given back with XFree; a window without a
        // name leaves it null.
        if (XFetchName(display, children[i], &name) && name) {
            found += title == name ? 1 : 0;
            XFree(name);
        }
    }
    if (children) XFree(children);
    return found;
}

// Resident memory of the processes, in KiB.
long tree_memory_kib(const std::vector<pid_t>& tree) {
    long total = 0;
    for (pid_t pid : tree) {
        std::ifstream status("/proc/" + std::to_string(pid) + "/status");
        // A line such as "VmRSS:   1234 kB" adds 1234: atol skips the white space after the six
        // characters of the label and stops before the unit. A process that has ended has no
        // status file and adds nothing. Pages shared between processes count once for each of
        // them.
        for (std::string line; std::getline(status, line);)
            if (line.starts_with("VmRSS:")) total += std::atol(line.c_str() + 6);
    }
    return total;
}

// Processor time the processes' threads have used, in nanoseconds (the
// first figure of each thread's schedstat).
long long tree_cpu_ns(const std::vector<pid_t>& tree) {
    long long total = 0;
    for (pid_t pid : tree)
        qv::bench::for_each_thread(pid, [&](const std::string& thread) {
            std::ifstream schedstat(thread + "/schedstat");
            long long ns = 0;
            // A thread that has ended since it was listed can't be read and adds nothing.
            if (schedstat >> ns) total += ns;
        });
    return total;
}

// The same, by the processes' names, to show which process the idle time goes to.
std::map<std::string, long long> tree_cpu_ns_by_name(const std::vector<pid_t>& tree) {
    std::map<std::string, long long> by_name;
    // Adds up rather than assigns, as several processes of the tree can have the same name.
    for (pid_t pid : tree) by_name[qv::bench::process_name(pid)] += tree_cpu_ns({pid});
    return by_name;
}

// The figures of one run, or in a Summary one chosen value per figure. The idle share is measured
// against a single core, so a tree busy on several cores can exceed 100.
struct Measure {
    double seconds = 0;
    long memory_kib = 0;
    double idle_percent = 0;  // of one core
    std::map<std::string, double> idle_by_process;
};

// Starts `command` and measures it once at least `windows` viewable windows have `title`. The
// result is empty if the display can't be opened or the windows don't show within kShowLimit.
std::optional<Measure> measure(const std::vector<std::string>& command, const std::string& title, int windows,
                               const fs::path& home) {
    Display* display = XOpenDisplay(nullptr);
    if (!display) return std::nullopt;
    // Xlib's default handler ends the program on an error such as a window destroyed between
    // listing and reading it. With this one the failing call just returns zero and windows_shown
    // skips that window.
    XSetErrorHandler(ignore_x_errors);
    // Taken before the fork, so starting the process counts as part of the start-up time.
    auto start = Clock::now();
    pid_t pid = ::fork();
    // The child gets the fresh home folder and a process group of its own, which lets the kill
    // below reach its helpers without hitting this process. If the command can't be executed the
    // child exits with 127, and the parent, which looks only for windows, waits until the limit.
    if (pid == 0) {
        ::setenv("HOME", home.c_str(), 1);
        ::setenv("QUORVANE_HOME", (home / "data").c_str(), 1);
        ::setpgid(0, 0);
        // execv wants an array that ends in a null pointer. The entries point into the strings of
        // `command`, which outlive the call.
        std::vector<char*> argv;
        for (const auto& a : command) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    std::optional<Measure> result;
    while (Clock::now() - start < kShowLimit) {
        // Several windows appear one after another, so the time runs until the last one needed is
        // up. The pause of 5 ms between looks limits how finely it is measured.
        if (windows_shown(display, title) >= windows) {
            Measure m;
            m.seconds = std::chrono::duration<double>(Clock::now() - start).count();
            std::this_thread::sleep_for(kSettle);  // let the page settle
            // The process list is read once and used for both counts, so the difference compares
            // the same processes. A process started during the idle span is left out.
            auto tree = process_tree(pid);
            m.memory_kib = tree_memory_kib(tree);
            const long long before = tree_cpu_ns(tree);
            const auto before_by_name = tree_cpu_ns_by_name(tree);
            const auto idle_start = Clock::now();
            std::this_thread::sleep_for(kIdleSpan);
            // Uses the time that really passed, since a sleep may last longer than asked. As an
            // example, 60,000,000 ns used over 3 s is 0.06 s of work, or 2 percent of a core.
            const double span = std::chrono::duration<double>(Clock::now() - idle_start).count();
            m.idle_percent = 100.0 * static_cast<double>(tree_cpu_ns(tree) - before) / 1e9 / span;
            for (const auto& [name, ns] : tree_cpu_ns_by_name(tree)) {
                const auto was = before_by_name.find(name);
                // A name that was not there before the span counts from zero.
                const long long used = ns - (was == before_by_name.end() ? 0 : was->second);
                m.idle_by_process[name] = 100.0 * static_cast<double>(used) / 1e9 / span;
            }
            // Leaves the loop instead of returning, so that the kill, the wait and the closing of
            // the display below happen with and without a result.
            result = m;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ::kill(-pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    XCloseDisplay(display);
    return result;
}

// Each figure is chosen on its own, so the seconds and the memory in one Measure may come from
// different runs. `runs` counts the rounds that gave a measurement, and the shares by process are
// filled in for the median only.
struct Summary {
    Measure fastest;  // the least of each figure
    Measure median;   // the median of each figure
    int runs = 0;
};

// The median of each process's idle share, over the runs that had it.
std::map<std::string, double> median_by_process(const std::vector<Measure>& runs) {
    std::map<std::string, std::vector<double>> shares;
    for (const auto& run : runs)
        for (const auto& [name, percent] : run.idle_by_process) shares[name].push_back(percent);
    std::map<std::string, double> medians;
    for (auto& [name, list] : shares) {
        std::sort(list.begin(), list.end());
        // With an even number of values this takes the upper of the middle two. A run without the
        // process is left out rather than counted as zero.
        medians[name] = list[list.size() / 2];
    }
    return medians;
}

// Sorts the runs by one figure and takes the first and the middle value: 1.2, 0.9, 1.0, 1.4 and
// 1.1 s give 0.9 fastest and 1.1 median. It reorders the caller's list, so no later step may rely
// on the order of the rounds, and the list must not be empty.
template <class Field>
void summarise(std::vector<Measure>& runs, Field field, Summary& summary) {
    std::sort(runs.begin(), runs.end(), [&](const Measure& a, const Measure& b) { return a.*field < b.*field; });
    summary.fastest.*field = runs.front().*field;
    summary.median.*field = runs[runs.size() / 2].*field;
}

Summary rounds_of(const std::vector<std::string>& command, const std::string& title, int windows, int rounds) {
    std::vector<Measure> runs;
    for (int i = 0; i < rounds; ++i) {
        // mkdtemp writes the chosen name over the X characters, so the pattern has to be a
        // writable array made anew in each round.
        char pattern[] = "/tmp/quorvane-startup-XXXXXX";
        fs::path home = ::mkdtemp(pattern);
        if (auto m = measure(command, title, windows, home)) runs.push_back(*m);
        // Comes after measure has killed the process group that was using the folder. A round
        // without a result is cleaned up too.
        fs::remove_all(home);
    }
    Summary summary;
    summary.runs = static_cast<int>(runs.size());
    // summarise needs at least one run, so without any the caller gets zeros and checks `runs`
    // before using them.
    if (runs.empty()) return summary;
    summary.median.idle_by_process = median_by_process(runs);
    summarise(runs, &Measure::seconds, summary);
    summarise(runs, &Measure::memory_kib, summary);
    summarise(runs, &Measure::idle_percent, summary);
    return summary;
}

// A zero reference, such as a page that used no measurable idle time, gives 0 instead of a
// division by zero.
double ratio(double a, double b) { return b > 0 ? a / b : 0; }

}  // namespace

int main(int argc, char** argv) {
    // The window roles come before the display and program checks, which only the measuring side
    // needs.
    if (argc > 1 && std::strcmp(argv[1], "--bare-page") == 0) return run_bare_page();
    if (argc > 2 && std::strcmp(argv[1], "--shell-windows") == 0) return run_shell_windows(std::atoi(argv[2]));
    if (!std::getenv("DISPLAY")) {
        std::fputs("bench_startup: there is no display; run it under Xvfb or a desktop (make bench does)\n", stderr);
        return 1;
    }
    // The real path of this executable finds the program whatever the working directory is:
    // /build/bench/bench_startup leads to /build/quorvane. It also serves to start this executable
    // again in its other roles.
    fs::path self = fs::canonical("/proc/self/exe");
    fs::path program = self.parent_path().parent_path() / "quorvane";
    if (!fs::exists(program)) {
        std::fprintf(stderr, "bench_startup: %s is missing; build the program first\n", program.c_str());
        return 1;
    }
    const Summary quorvane = rounds_of({program.string()}, "Quorvane", 1, kRounds);
    const Summary bare = rounds_of({self.string(), "--bare-page"}, kBareTitle, 1, kRounds);
    if (quorvane.runs == 0 || bare.runs == 0) {
        std::fprintf(stderr, "bench_startup: %s never showed its window, so there is no ratio\n",
                     quorvane.runs == 0 ? "the program" : "the bare page");
        return 1;
    }
    for (const auto& [name, s] : {std::pair{"quorvane", &quorvane}, std::pair{"bare WebKitGTK window", &bare}})
        std::printf("startup: %s %.3f s fastest, %.3f s median to a shown main window; %ld KiB median in its "
                    "process tree; idle %.2f%% of a core median (%d runs)\n",
                    name, s->fastest.seconds, s->median.seconds, s->median.memory_kib, s->median.idle_percent, s->runs);
    for (const auto& [name, s] : {std::pair{"quorvane", &quorvane}, std::pair{"bare WebKitGTK window", &bare}}) {
        std::printf("idle by process: %s", name);
        for (const auto& [process, percent] : s->median.idle_by_process) std::printf(" %s %.2f%%", process.c_str(), percent);
        std::printf(" of a core (medians)\n");
    }
    std::printf("ratio time = %.2f fastest, %.2f median\n", ratio(quorvane.fastest.seconds, bare.fastest.seconds),
                ratio(quorvane.median.seconds, bare.median.seconds));
    std::printf("ratio memory = %.2f fastest, %.2f median\n",
                ratio(static_cast<double>(quorvane.fastest.memory_kib), static_cast<double>(bare.fastest.memory_kib)),
                ratio(static_cast<double>(quorvane.median.memory_kib), static_cast<double>(bare.median.memory_kib)));
    std::printf("ratio idle processor time = %.2f fastest, %.2f median (%.2f%% against %.2f%% of a core)\n",
                ratio(quorvane.fastest.idle_percent, bare.fastest.idle_percent),
                ratio(quorvane.median.idle_percent, bare.median.idle_percent), quorvane.median.idle_percent,
                bare.median.idle_percent);

    // Windows of the shell: the main one alone, then with one and two chat windows.
    const auto shell = [&](int chats) {
        return rounds_of({self.string(), "--shell-windows", std::to_string(chats)},
                         chats == 0 ? "Quorvane" : kChatTitle, chats == 0 ? 1 : chats, kWindowRounds);
    };
    const Summary alone = shell(0), one = shell(1), two = shell(2);
    if (alone.runs == 0 || one.runs == 0 || two.runs == 0) {
        std::fputs("bench_startup: the shell's chat windows never showed\n", stderr);
        return 1;
    }
    // Differences of medians give the cost of a window: 300,000, 340,000 and 365,000 KiB would
    // print as +40000 for the first chat window and +25000 for the second.
    std::printf("windows: the main window alone %ld KiB; with a chat window %+ld KiB; one more chat window "
                "beside it %+ld KiB (medians of %d runs)\n",
                alone.median.memory_kib, one.median.memory_kib - alone.median.memory_kib,
                two.median.memory_kib - one.median.memory_kib, kWindowRounds);
    return 0;
}
