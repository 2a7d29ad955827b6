#include "platform/linux/gtk_shell.h"

#include "platform/linux/gtk_shell_impl.h"
#include "platform/linux/main_thread.h"
#include "platform/linux/page_context.h"
#include "platform/linux/restart.h"

#include <glib-unix.h>
#include <pthread.h>

#include <csignal>
#include <cstdio>
#include <exception>
#include <utility>

namespace qv {

std::unique_ptr<Shell> make_gtk_shell(const GtkShellOptions& options) {
    gtk::remember_main_thread();
    gtk::prepare_webkit_environment();
    return std::make_unique<gtk::GtkShell>(options);
}

}  // namespace qv

namespace qv::gtk {

namespace {

void on_activate(GApplication*, gpointer shell) { static_cast<GtkShell*>(shell)->activated(); }

// Any request for the network process starts it; a name the resolver
// answers itself sends nothing out.
void start_network_process(WebKitWebContext* context) { webkit_web_context_prefetch_dns(context, "localhost"); }

// The signals with which the system asks the program to end.
constexpr int kQuitSignals[] = {SIGTERM, SIGINT, SIGHUP};

sigset_t quit_signal_set() {
    sigset_t set;
    sigemptyset(&set);
    for (int signal : kQuitSignals) sigaddset(&set, signal);
    return set;
}

gboolean on_quit_signal(gpointer shell) {
    static_cast<GtkShell*>(shell)->quit_requested();
    return G_SOURCE_CONTINUE;
}

}  // namespace

std::string no_window_called(std::string_view label) {
    return "There is no window called " + std::string(label) + ".";
}

GtkShell::GtkShell(const GtkShellOptions& options)
    : m_options(options), m_self(std::make_shared<GtkShell*>(this)) {
    for (int i = 0; i < options.argc && options.argv; ++i)
        if (options.argv[i]) m_arguments.emplace_back(options.argv[i]);
    if (m_arguments.empty()) m_arguments = own_command_line();
    // An update moves this folder aside and puts the new version at this path.
    m_program = own_program_path();
    ask_gtk_for_the_dark_theme(launch_name());
}

GtkShell::~GtkShell() {
    m_self.reset();
    destroy_all_windows();
}

void GtkShell::set_command_handler(CommandHandler handler) { m_command_handler = std::move(handler); }
void GtkShell::set_window_event_handler(WindowEventHandler handler) { m_window_event_handler = std::move(handler); }
void GtkShell::set_setup_hook(SetupHook hook) { m_setup_hook = std::move(hook); }
void GtkShell::set_exit_hook(ExitHook hook) { m_exit_hook = std::move(hook); }
void GtkShell::set_single_instance(SecondLaunchHook hook) { m_second_launch_hook = std::move(hook); }
void GtkShell::set_quit_request_hook(QuitRequestHook hook) { m_quit_request_hook = std::move(hook); }
void GtkShell::set_navigation_policy(NavigationPolicy policy) { m_navigation_policy = std::move(policy); }

// The windows share one web context, made when the loop starts (or with the
// first window); a folder set after that has no effect.
void GtkShell::set_web_data_folder(std::filesystem::path folder) { m_web_data_folder = std::move(folder); }

int GtkShell::run() {
    if (m_state != LoopState::NotStarted) {
        std::fputs("Quorvane's event loop can run only once.\n", stderr);
        return 1;
    }
    if (m_quit_before_run) return m_exit_code;
    const bool single = m_second_launch_hook && !m_options.test_run;
    m_application = GObjectRef<GtkApplication>::adopt(gtk_application_new(
        m_options.application_id.c_str(), single ? G_APPLICATION_DEFAULT_FLAGS : G_APPLICATION_NON_UNIQUE));
    g_signal_connect(m_application.get(), "activate", G_CALLBACK(on_activate), this);

    // Our own arguments are not GApplication's to parse: it would refuse the
    // ones it does not know.
    std::string program = launch_name();
    char* argv[] = {program.data(), nullptr};
    // GTK has read the theme request once its start is done, before the first child.
    g_signal_connect(m_application.get(), "startup",
                     G_CALLBACK(+[](GApplication*, gpointer) { take_back_the_dark_theme_request(); }), nullptr);
    m_state = LoopState::Running;
    take_quit_signals();
    const int status = g_application_run(G_APPLICATION(m_application.get()), 1, argv);
    m_state = LoopState::Ended;

    // A second launch only woke the first instance, and a failed start never
    // reached the setup: neither has anything to end.
    if (!m_activated) {
        let_go_of_quit_signals();
        m_application.reset();
        return status;
    }
    if (m_exit_hook) m_exit_hook();
    // The children are ended; from here a signal ends the program at once,
    // so that a tear-down that stalls cannot keep it.
    let_go_of_quit_signals();
    destroy_all_windows();
    m_context.reset();
    g_signal_handlers_disconnect_by_data(m_application.get(), this);
    m_application.reset();
    if (m_restart_requested) {
        std::fprintf(stderr, "%s\n", start_program_again(m_program, m_arguments).c_str());
        return 1;
    }
    return m_exit_code;
}

void GtkShell::activated() {
    if (m_activated) {
        if (m_second_launch_hook && *m_second_launch_hook) (*m_second_launch_hook)();
        return;
    }
    m_activated = true;
    // The program decides when it ends, not the count of open windows.
    g_application_hold(G_APPLICATION(m_application.get()));
    // The pages' context and its network process start beside GTK's theme
    // work, not inside the first window's load. A context that cannot be
    // made fails that window, as before.
    if (m_setup_hook)
        if (auto context = page_context()) start_network_process(*context);
    m_caret.start();
    give_gtk_windows_the_dark_look();
    if (!m_setup_hook) return;
    std::expected<void, std::string> ready;
    // An exception must not unwind through GLib's C frames.
    try {
        ready = m_setup_hook();
    } catch (const std::exception& error) {
        ready = std::unexpected(std::string("Quorvane could not start: ") + error.what());
    }
    if (!ready) {
        std::fprintf(stderr, "%s\n", ready.error().c_str());
        quit(1);
    }
}

void GtkShell::quit(int code) {
    m_exit_code = code;
    if (on_main_thread()) stop_loop();
    else run_on_main([](GtkShell& shell) { shell.stop_loop(); });
}

void GtkShell::quit_requested() {
    if (!m_quit_request_hook) {
        stop_loop();
        return;
    }
    // An exception must not unwind through GLib's C frames, nor keep the
    // program from ending.
    try {
        m_quit_request_hook();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        stop_loop();
    }
}

// GLib's own handler only notes a signal; the request is handled as an
// event of the main loop, never inside the handler. The main thread keeps
// the signals blocked, so the web processes it starts inherit them blocked:
// a signal to the whole process group (Ctrl+C or a closed terminal) must not
// end the pages before they have saved. The program's threads started
// before the loop (the run time's) take them for GLib's handler.
void GtkShell::take_quit_signals() {
    for (int signal : kQuitSignals)
        m_quit_signal_sources.push_back(g_unix_signal_add(signal, on_quit_signal, this));
    const sigset_t signals = quit_signal_set();
    ::pthread_sigmask(SIG_BLOCK, &signals, nullptr);
}

// With its last source gone, GLib gives a signal its default action back.
void GtkShell::let_go_of_quit_signals() {
    for (guint source : std::exchange(m_quit_signal_sources, {})) g_source_remove(source);
    const sigset_t signals = quit_signal_set();
    ::pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
}

std::string GtkShell::launch_name() const { return m_arguments.empty() ? std::string("quorvane") : m_arguments.front(); }

void GtkShell::stop_loop() {
    if (m_state == LoopState::NotStarted) m_quit_before_run = true;
    else if (m_state == LoopState::Running && m_application) g_application_quit(G_APPLICATION(m_application.get()));
}

// Only a running loop can end in a restart; before run() or after the end
// there is nothing to start again from.
bool GtkShell::request_restart() {
    if (m_state != LoopState::Running) return false;
    m_restart_requested = true;
    quit(0);
    return true;
}

void GtkShell::post_to_main(std::function<void()> task) { post_to_main_loop(std::move(task)); }

void GtkShell::run_on_main(std::function<void(GtkShell&)> task) {
    post_to_main_loop([self = std::weak_ptr<GtkShell*>(m_self), task = std::move(task)] {
        if (auto shell = self.lock()) task(**shell);
    });
}

void GtkShell::set_activation_policy(ActivationPolicy policy) {
    m_activation_policy = policy;
    for (const auto& window : m_windows)
        gtk_window_set_skip_taskbar_hint(window->gtk_window(), policy == ActivationPolicy::Accessory);
}

std::expected<void, std::string> GtkShell::open_in_browser(std::string_view address) {
    const std::string text(address);
    g_autoptr(GUri) uri = g_uri_parse(text.c_str(), G_URI_FLAGS_NONE, nullptr);
    const std::string_view scheme = uri ? g_uri_get_scheme(uri) : "";
    if (scheme != "http" && scheme != "https") return std::unexpected(std::string("That is not a web address"));
    // GIO starts the browser directly with the address as one argument; no
    // shell ever reads it. The browser must not inherit the main thread's
    // blocked signals.
    const sigset_t signals = quit_signal_set();
    sigset_t before;
    ::pthread_sigmask(SIG_UNBLOCK, &signals, &before);
    g_autoptr(GError) error = nullptr;
    const bool started = g_app_info_launch_default_for_uri(text.c_str(), nullptr, &error);
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    if (!started) return std::unexpected(std::string(error && error->message ? error->message : "no program opens it"));
    return {};
}

std::expected<WebKitWebContext*, std::string> GtkShell::page_context() {
    if (m_context) return m_context.get();
    PageLookup lookup = [](std::string_view path) { return find_page(path); };
#ifdef QUORVANE_TEST_BUILD
    if (m_options.extra_pages)
        lookup = [extra = m_options.extra_pages](std::string_view path) {
            if (auto page = extra(path)) return page;
            return find_page(path);
        };
#endif
    auto context = make_page_context(m_web_data_folder, std::move(lookup));
    if (!context) return std::unexpected(context.error());
    m_context = std::move(*context);
    return m_context.get();
}

}  // namespace qv::gtk
