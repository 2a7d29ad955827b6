// Start-up: the time from starting the program until its main window shows
// (it shows once its page has loaded) and the memory of the whole process
// tree then, beside a bare WebKitGTK window showing the same page files.
#include "support/page_files.h"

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

constexpr auto kShowLimit = std::chrono::seconds(60);
constexpr int kRounds = 5;
constexpr const char* kBareTitle = "Quorvane bare page";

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
    g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer window) {
                         if (event == WEBKIT_LOAD_FINISHED) gtk_widget_show_all(GTK_WIDGET(window));
                     }),
                     window);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "quorvane://app/index.html");
    gtk_main();
    return 0;
}

// Windows come and go while the list is read.
int ignore_x_errors(Display*, XErrorEvent*) {
    return 0;
}

// Whether a viewable top-level window with `title` exists on the display.
bool window_shown(Display* display, const std::string& title) {
    Window root = DefaultRootWindow(display), parent = 0, *children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(display, root, &root, &parent, &children, &count)) return false;
    bool found = false;
    for (unsigned i = 0; i < count && !found; ++i) {
        XWindowAttributes attributes;
        if (!XGetWindowAttributes(display, children[i], &attributes) || attributes.map_state != IsViewable) continue;
        char* name = nullptr;
        if (XFetchName(display, children[i], &name) && name) {
            found = title == name;
            XFree(name);
        }
    }
    if (children) XFree(children);
    return found;
}

// Resident memory of `pid` and all its descendants, in KiB.
long tree_memory_kib(pid_t pid) {
    long total = 0;
    std::vector<pid_t> pending{pid};
    while (!pending.empty()) {
        pid_t current = pending.back();
        pending.pop_back();
        std::ifstream status("/proc/" + std::to_string(current) + "/status");
        for (std::string line; std::getline(status, line);)
            if (line.starts_with("VmRSS:")) total += std::atol(line.c_str() + 6);
        std::ifstream children("/proc/" + std::to_string(current) + "/task/" + std::to_string(current) + "/children");
        for (pid_t child; children >> child;) pending.push_back(child);
    }
    return total;
}

struct Measure {
    double seconds = 0;
    long memory_kib = 0;
};

std::optional<Measure> measure(const std::vector<std::string>& command, const std::string& title, const fs::path& home) {
    Display* display = XOpenDisplay(nullptr);
    if (!display) return std::nullopt;
    XSetErrorHandler(ignore_x_errors);
    auto start = Clock::now();
    pid_t pid = ::fork();
    if (pid == 0) {
        ::setenv("HOME", home.c_str(), 1);
        ::setenv("QUORVANE_HOME", (home / "data").c_str(), 1);
        ::setpgid(0, 0);
        std::vector<char*> argv;
        for (const auto& a : command) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    std::optional<Measure> result;
    while (Clock::now() - start < kShowLimit) {
        if (window_shown(display, title)) {
            Measure m;
            m.seconds = std::chrono::duration<double>(Clock::now() - start).count();
            std::this_thread::sleep_for(std::chrono::milliseconds(500));  // let the page settle
            m.memory_kib = tree_memory_kib(pid);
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

Measure median_of(const std::vector<std::string>& command, const std::string& title) {
    std::vector<Measure> runs;
    for (int i = 0; i < kRounds; ++i) {
        char pattern[] = "/tmp/quorvane-startup-XXXXXX";
        fs::path home = ::mkdtemp(pattern);
        if (auto m = measure(command, title, home)) runs.push_back(*m);
        fs::remove_all(home);
    }
    if (runs.empty()) return {};
    std::sort(runs.begin(), runs.end(), [](auto& a, auto& b) { return a.seconds < b.seconds; });
    Measure median = runs[runs.size() / 2];
    std::sort(runs.begin(), runs.end(), [](auto& a, auto& b) { return a.memory_kib < b.memory_kib; });
    median.memory_kib = runs[runs.size() / 2].memory_kib;
    return median;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "--bare-page") == 0) return run_bare_page();
    if (!std::getenv("DISPLAY")) {
        std::puts("startup: no display; skipped (run under Xvfb or a desktop)");
        return 0;
    }
    fs::path self = fs::canonical("/proc/self/exe");
    fs::path program = self.parent_path().parent_path() / "quorvane";
    if (!fs::exists(program)) {
        std::printf("startup: %s is missing; build the program first\n", program.c_str());
        return 0;
    }
    Measure quorvane = median_of({program.string()}, "Quorvane");
    Measure bare = median_of({self.string(), "--bare-page"}, kBareTitle);
    std::printf("startup: quorvane %.3f s to a shown main window, %ld KiB in its process tree\n", quorvane.seconds,
                quorvane.memory_kib);
    std::printf("startup: bare WebKitGTK window %.3f s, %ld KiB\n", bare.seconds, bare.memory_kib);
    if (bare.seconds > 0 && bare.memory_kib > 0)
        std::printf("ratio time = %.2f, ratio memory = %.2f\n", quorvane.seconds / bare.seconds,
                    static_cast<double>(quorvane.memory_kib) / static_cast<double>(bare.memory_kib));
    return 0;
}
