// "open" on the desktop: links and home folders through xdg-open, apps only
// through the menu entries the desktop shows, started by GIO. A program that
// is merely on PATH is never started, and the target is never an option.
// Before X11's headers, whose macros clash with names of the JSON library.
#include "platform/proc.h"

#include "platform/linux/x11_backend.h"

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <pthread.h>


namespace qv::x11 {

namespace {

// xdg-open hands the target over and returns; a launcher that keeps running
// longer than this is taken as stuck.
constexpr auto kLauncherLimit = std::chrono::seconds(60);

struct HomeFolder {
    std::string_view word;      // lowercased
    std::string_view name;      // the folder inside the home folder
    std::string_view xdg_key;   // its line in user-dirs.dirs, when it has one
};

constexpr HomeFolder kHomeFolders[] = {
    {"desktop", "Desktop", "XDG_DESKTOP_DIR"},       {"documents", "Documents", "XDG_DOCUMENTS_DIR"},
    {"downloads", "Downloads", "XDG_DOWNLOAD_DIR"},  {"music", "Music", "XDG_MUSIC_DIR"},
    {"pictures", "Pictures", "XDG_PICTURES_DIR"},    {"videos", "Videos", "XDG_VIDEOS_DIR"},
    {"movies", "Movies", ""},
};

std::string lowercase(std::string_view text) {
    std::string lower(text);
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return lower;
}

std::string_view trim(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n\f\v");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t\r\n\f\v");
    return text.substr(first, last - first + 1);
}

bool is_folder(const std::filesystem::path& path) {
    std::error_code ec;
    return std::filesystem::is_directory(path, ec);
}

// The folder user-dirs.dirs gives for `key` ("$HOME/..." or an absolute path).
std::optional<std::filesystem::path> xdg_user_dir(std::string_view key, const std::filesystem::path& home) {
    if (key.empty()) return std::nullopt;
    const char* config = std::getenv("XDG_CONFIG_HOME");
    const std::filesystem::path file =
        (config && *config ? std::filesystem::path(config) : home / ".config") / "user-dirs.dirs";
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        std::string_view rest = trim(line);
        if (!rest.starts_with(key) || rest.substr(key.size()).find('=') != 0) continue;
        rest = trim(rest.substr(key.size() + 1));
        if (rest.size() < 2 || rest.front() != '"' || rest.back() != '"') continue;
        rest = rest.substr(1, rest.size() - 2);
        if (rest.starts_with("$HOME")) return home / std::filesystem::path(std::string(rest.substr(5))).relative_path();
        if (rest.starts_with("/")) return std::filesystem::path(std::string(rest));
    }
    return std::nullopt;
}

std::optional<std::filesystem::path> home_folder(std::string_view target) {
    const char* home_text = std::getenv("HOME");
    if (!home_text || !*home_text) return std::nullopt;
    const std::filesystem::path home(home_text);
    const std::string lower = lowercase(target);
    for (const auto& folder : kHomeFolders) {
        if (folder.word != lower) continue;
        if (auto xdg = xdg_user_dir(folder.xdg_key, home); xdg && *xdg != home && is_folder(*xdg)) return xdg;
        if (is_folder(home / folder.name)) return home / folder.name;
    }
    return std::nullopt;
}

// The program's threads keep the quit signals blocked; an app GIO starts
// must not inherit that, or it could not be ended.
class SignalsOpen {
public:
    SignalsOpen() {
        sigset_t none;
        sigemptyset(&none);
        ::pthread_sigmask(SIG_SETMASK, &none, &m_before);
    }
    ~SignalsOpen() { ::pthread_sigmask(SIG_SETMASK, &m_before, nullptr); }
    SignalsOpen(const SignalsOpen&) = delete;
    SignalsOpen& operator=(const SignalsOpen&) = delete;

private:
    sigset_t m_before{};
};

// Runs xdg-open with the one argument and waits for it; the system's or
// the launcher's reason on failure.
std::optional<std::string> open_with_launcher(const std::string& argument) {
    auto ran = run_launcher("xdg-open", {argument}, kLauncherLimit);
    if (!ran) return "xdg-open could not be started: " + ran.error();
    if (ran->outcome == ShellOutcome::TimedOut) return std::string("xdg-open did not finish within a minute");
    if (ran->exit_code == 0) return std::nullopt;
    if (ran->exit_code < 0) return std::string("xdg-open was ended by a signal");
    return "xdg-open ended with status " + std::to_string(ran->exit_code);
}

std::string casefold(const char* text) {
    if (!text) return {};
    g_autofree char* folded = g_utf8_casefold(text, -1);
    return folded ? folded : "";
}

// The menu entry whose name or id is `target`, without regard to case.
GAppInfo* find_app(std::string_view target) {
    const std::string wanted = casefold(std::string(target).c_str());
    if (wanted.empty()) return nullptr;
    GList* all = g_app_info_get_all();
    GAppInfo* found = nullptr;
    for (GList* item = all; item && !found; item = item->next) {
        auto* info = static_cast<GAppInfo*>(item->data);
        if (!g_app_info_should_show(info)) continue;
        std::string id = casefold(g_app_info_get_id(info));
        std::string id_stem = id.ends_with(".desktop") ? id.substr(0, id.size() - 8) : id;
        for (const std::string& name : {casefold(g_app_info_get_name(info)),
                                        casefold(g_app_info_get_display_name(info)), id, id_stem})
            if (!name.empty() && name == wanted) {
                found = G_APP_INFO(g_object_ref(info));
                break;
            }
    }
    g_list_free_full(all, g_object_unref);
    return found;
}

// A menu entry of a terminal emulator, or of an app that runs in one.
bool is_terminal_entry(GAppInfo* app) {
    if (!G_IS_DESKTOP_APP_INFO(app)) return false;
    auto* entry = G_DESKTOP_APP_INFO(app);
    if (g_desktop_app_info_get_boolean(entry, "Terminal")) return true;
    const char* categories = g_desktop_app_info_get_categories(entry);
    for (std::string_view rest = categories ? categories : ""; !rest.empty();) {
        const auto end = rest.find(';');
        if (rest.substr(0, end) == "TerminalEmulator") return true;
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    }
    return false;
}

}  // namespace

bool opens_terminal(std::string_view target) {
    GAppInfo* app = find_app(trim(target));
    if (!app) return false;
    const bool terminal = is_terminal_entry(app);
    g_object_unref(app);
    return terminal;
}

bool is_terminal_class(std::string_view instance, std::string_view class_name) {
    const std::string names[] = {casefold(std::string(instance).c_str()), casefold(std::string(class_name).c_str())};
    GList* all = g_app_info_get_all();
    bool terminal = false;
    for (GList* item = all; item && !terminal; item = item->next) {
        auto* info = static_cast<GAppInfo*>(item->data);
        if (!G_IS_DESKTOP_APP_INFO(info)) continue;
        // An entry names its windows' class, or its id stem is the class in lower case.
        std::string id = casefold(g_app_info_get_id(info));
        if (id.ends_with(".desktop")) id.resize(id.size() - 8);
        const std::string wm_class = casefold(g_desktop_app_info_get_startup_wm_class(G_DESKTOP_APP_INFO(info)));
        for (const std::string& name : names)
            if (!name.empty() && (name == wm_class || name == id)) terminal = terminal || is_terminal_entry(info);
    }
    g_list_free_full(all, g_object_unref);
    return terminal;
}

InputResult open_on_desktop(std::string_view raw) {
    const std::string target(trim(raw));
    const std::string lower = lowercase(target);
    if ((lower.size() > 5 && (lower.starts_with("https:") || lower.starts_with("http:"))) ||
        lower.starts_with("mailto:")) {
        if (auto failure = open_with_launcher(target)) return std::unexpected("The link did not open: " + *failure);
        return {};
    }
    if (auto folder = home_folder(target)) {
        if (auto failure = open_with_launcher(folder->string()))
            return std::unexpected("The folder did not open: " + *failure);
        return {};
    }
    GAppInfo* app = find_app(target);
    if (!app) return std::unexpected(target + " did not open: no app of that name is installed");
    GAppLaunchContext* context = g_app_launch_context_new();
    for (const auto& name : hidden_env_names()) g_app_launch_context_unsetenv(context, name.c_str());
    GError* error = nullptr;
    bool launched = false;
    {
        const SignalsOpen open;
        launched = g_app_info_launch(app, nullptr, context, &error);
    }
    g_object_unref(context);
    g_object_unref(app);
    if (!launched) {
        std::string why = error ? error->message : "the system gave no reason";
        if (error) g_error_free(error);
        return std::unexpected(target + " did not open: " + why);
    }
    return {};
}

}  // namespace qv::x11
