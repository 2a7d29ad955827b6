#include "app/startup.h"

#include "agents/engine_state.h"
#include "answer/relay.h"
#include "app/capture_cover.h"
#include "app/window_events.h"
#include "apps/folder_commands.h"
#include "apps/rules.h"
#include "apps/skills_registry.h"
#include "browser/browser.h"
#include "browser/page_tools.h"
#include "commands/dispatch.h"
#include "core/app.h"
#include "core/windows.h"
#include "far/far.h"
#include "library/burn.h"
#include "library/mac_library.h"
#include "library/resume_in_app.h"
#include "models/router.h"
#include "models/tool_callbacks.h"
#include "remote/device_server.h"
#include "schedule/projects.h"
#include "screen/bar/bar_start.h"
#include "screen/pane_screen.h"
#include "screen/pemmo/talk_back.h"
#include "screen/screen_input.h"
#include "screen/screen_tools.h"
#include "screen/spoken_command.h"
#include "remote/tailscale.h"
#include "sync/apply.h"
#include "sync/rounds.h"
#include "sync/sync.h"
#include "team/copies.h"
#include "tools/start.h"
#include "util/json_list.h"
#include "util/runtime.h"
#include "util/scope_guard.h"
#include "voice/heard_speech.h"
#include "voice/listen_mode.h"
#include "voice/speech_queue.h"
#include "voice/whisper_helper.h"

#ifdef QUORVANE_TEST_BUILD
#include "app/test_harness.h"
#endif

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace qv {

namespace {

namespace fs = std::filesystem;

std::vector<std::string> split_path(std::string_view value) {
    std::vector<std::string> entries;
    if (value.empty()) return entries;
    std::size_t start = 0;
    for (;;) {
        auto colon = value.find(':', start);
        entries.emplace_back(value.substr(start, colon - start));
        if (colon == std::string_view::npos) break;
        start = colon + 1;
    }
    return entries;
}

// Paths compared component by component: trailing and doubled slashes do not count.
bool same_path_entry(std::string_view a, std::string_view b) {
    auto components = [](std::string_view p) {
        std::vector<std::string_view> parts;
        bool absolute = !p.empty() && p.front() == '/';
        std::size_t start = 0;
        while (start <= p.size()) {
            auto slash = p.find('/', start);
            std::string_view part = p.substr(start, slash == std::string_view::npos ? p.npos : slash - start);
            if (!part.empty()) parts.push_back(part);
            if (slash == std::string_view::npos) break;
            start = slash + 1;
        }
        return std::pair(absolute, parts);
    };
    return components(a) == components(b);
}

WindowOptions main_window_options(bool test_run) {
    return WindowOptions{
        .label = "main",
        .page = "index.html",
        .title = "Quorvane",
        .width = 1280,
        .height = 840,
        .min_width = 720,
        .min_height = 480,
        .background = kWindowBackground,
        .visible = !test_run,
        .show_when_loaded = !test_run,
    };
}

// Scheme and host of an address such as "quorvane://app/index.html".
std::pair<std::string_view, std::string_view> scheme_and_host(std::string_view address) {
    auto colon = address.find(':');
    if (colon == std::string_view::npos) return {};
    std::string_view scheme = address.substr(0, colon);
    std::string_view rest = address.substr(colon + 1);
    if (!rest.starts_with("//")) return {scheme, {}};
    rest.remove_prefix(2);
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    std::string_view host = authority.substr(0, authority.find(':'));
    return {scheme, host};
}

}  // namespace

std::optional<std::string> extended_path(const char* path, const char* home) {
    std::vector<std::string> entries = split_path(path ? path : "");
    std::vector<std::string> candidates;
    bool has_home = home && *home;
    if (has_home) candidates.push_back(std::string(home) + "/.local/bin");
    candidates.insert(candidates.end(), {"/opt/homebrew/bin", "/opt/homebrew/sbin", "/usr/local/bin"});
    if (has_home) candidates.push_back(std::string(home) + "/.npm-global/bin");
    for (const auto& candidate : candidates) {
        bool present = false;
        for (const auto& entry : entries) present = present || same_path_entry(entry, candidate);
        if (!present) entries.push_back(candidate);
    }
    std::string joined;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (entries[i].find(':') != std::string::npos) return std::nullopt;
        if (i > 0) joined += ':';
        joined += entries[i];
    }
    return joined;
}

void prepare_environment() {
    const char* home = std::getenv("HOME");
    if (!std::getenv("USERPROFILE")) ::setenv("USERPROFILE", home ? home : "", 1);
    if (auto path = extended_path(std::getenv("PATH"), home)) ::setenv("PATH", path->c_str(), 1);
}

bool is_test_run() {
    return std::getenv("QUORVANE_HIDDEN") != nullptr;
}

bool allow_navigation(AppContext& app, std::string_view address) {
    auto [scheme, host] = scheme_and_host(address);
    // Both must be the program's own: an outside page never gets the command channel.
    if (scheme == kPageScheme && host == kPageHost) return true;
    if ((scheme == "https" || scheme == "http") && !app.test_run()) {
        // A link a page followed has nobody waiting for an answer: the opener's reason is logged.
        if (auto opened = app.shell().open_in_browser(address); !opened)
            std::fprintf(stderr, "quorvane: the browser could not be started (%s)\n", opened.error().c_str());
    }
    return false;
}

void focus_main_window(AppContext& app) {
    Shell& shell = app.shell();
    if (!shell.has_window("main")) return;
    // The window is there; a step the desktop refuses leaves it as it was.
    (void)shell.unminimize_window("main");
    (void)shell.show_window("main");
    (void)shell.focus_window("main");
}

namespace {

// The chat commands' shared state around the started tool endpoint, with
// the hooks through which the tools reach skills, folder commands and rules.
std::shared_ptr<App> make_app_state(StoreRef store, std::shared_ptr<FilesState> tools,
                                    const std::shared_ptr<SkillsState>& skills) {
    auto state = std::make_shared<App>(store);
    state->files_state = std::move(tools);
    state->engine_state = std::make_shared<EngineState>(store, state->files_state);
    hand_side_calls_to_tools(*state->files_state, state->engine_state);
    connect_linked_turns(*state->engine_state);
    state->picked_folder = [store](const std::optional<std::string>& folder) {
        return check_picked_folder(*store, folder);
    };
    state->burn_cache = std::make_shared<BurnCache>();
    hand_registry_to_tools(skills, *state->files_state);
    state->skill_for_agent = skill_loader(skills);
    hand_commands_to_tools(state->files_state);
    hand_rules_to_tools(*state->files_state, store->folder());
    // The screen tools, listed and routed while a pane's screen switch is on.
    hand_screen_to_tools(*state->files_state);
    return state;
}

// The in-app browser, whose tools are in place before any agent can call one.
std::shared_ptr<Browser> add_browser(AppContext& app, const App& state, const fs::path& data, StoreRef store) {
    auto browser = make_browser(app, data / "browser", state.files_state, store);
    // Only start-up sets these slots, once, so each set is the first.
    (void)state.files_state->browser_tool.set(browser_tool_callback(browser));
    (void)state.files_state->site_cards.set([weak = std::weak_ptr<Browser>(browser)](std::string_view id,
                                                                                       CardAnswer answer) {
        auto shared = weak.lock();
        return shared && answer_site_card(*shared, id, answer);
    });
    return browser;
}

}  // namespace

std::expected<void, std::string> setup_app(AppContext& app) {
    Shell& shell = app.shell();
    if (app.test_run()) shell.set_activation_policy(ActivationPolicy::Accessory);
    // The window's web process starts while the rest is set up; its page's
    // first commands are handled only once this returns. A failed setup
    // leaves no window.
    if (auto made = shell.create_window(main_window_options(app.test_run())); !made) return made;
    bool set_up = false;
    ScopeGuard drop_window([&] {
        if (!set_up) (void)shell.destroy_window("main");  // start-up fails with its own reason
    });

    fs::path data = data_folder();
    if (auto made = make_private_folders(data / "pictures"); !made) return made;
    StoreRef store = open_store(data);

    // The user's skills and MCP servers are known before any agent starts.
    auto skills = std::make_shared<SkillsState>(store, app.runtime());
    scan_skills(*skills);
    app.states().put(skills);

    auto sync = load_sync_state(data, store, app.test_run());
    (void)sync->set_app_handle(&app);  // a fresh Sync: the first and only set
    app.states().put(sync);
    // Chats that work on another computer, and the runs other computers start here.
    app.states().put(std::make_shared<Far>(&app, sync));
    // A skill received from a paired computer reaches the registry, as a
    // rescan from the skills page would (on the thread that placed the file).
    set_received_file_hook([skills = std::weak_ptr<SkillsState>(skills)](std::string_view root, std::string_view rel) {
        if (!is_skill_file(root, rel)) return;
        if (auto registry = skills.lock()) scan_skills(*registry);
    });

    // Agents need their tool endpoint before any chat can run.
    auto tools = start_file_tool_server_and_wait(app.runtime(), data);
    if (!tools) return std::unexpected(std::move(tools.error()));
    auto state = make_app_state(store, std::move(*tools), skills);
    app.states().put(state);

    auto projects = std::make_shared<Projects>(data);
    connect_projects(*state->files_state, projects);
    app.states().put(projects);
    app.states().put(add_browser(app, *state, data, store));
    // Speech output, logged instead of played in a test run; no captions until the persona's overlay shows them.
    auto speech = make_program_speech(app.test_run(), {});
    app.states().put(speech);
    // Voice mode holds the program's speech; a test run's feed stands in for the microphone.
    std::shared_ptr<TestFeed> test_feed;
#ifdef QUORVANE_TEST_BUILD
    if (app.test_run()) test_feed = std::make_shared<TestFeed>();
#endif
    auto mode = std::make_shared<Mode>(speech, std::move(test_feed));
    // What voice mode hears becomes words for the page, or a spoken screen command.
    mode->heard = heard_speech_tasks(
        {.screen_on = [](std::string_view pane) { return pane_screen_on(pane); },
         .run_screen_command = [](std::string_view pane, std::string_view sentence) {
             return run_spoken_screen_command(pane, sentence);
         }});
    app.states().put(mode);
    auto voice = std::make_shared<Voice>(app.runtime());
    app.states().put(voice);
    // Talk-back speaks the persona on voice mode's queue and keeps quiet while the user talks or types.
    auto talk = start_talk_back(app, store, mode, *voice, program_bar_hooks());
    app.states().put(talk);
    // The persona's bar and overlay, which screen runs, talk-back and the bar's microphone reach.
    app.states().put(start_persona_bar(app, store, talk, mode, voice));

    // Remote access: its record, and the keeper of the device server.
    auto remote = make_remote_state(app, sync);
    app.states().put(remote);
    app.runtime().spawn("device server keeper", remote_server_keeper(remote));
    // Sync with the paired computers while the device server serves.
    set_tailscale_check([] { return tailscale_ip().has_value(); });
    start_sync_task(app.runtime(), sync);
    app.states().put(std::make_shared<BuildStamp>(read_build_stamp()));
    auto updates = std::make_shared<UpdateState>(shell, app.runtime(), store, build_update_settings());
    app.states().put(updates);
    app.runtime().spawn("update timer", [updates]() -> asio::awaitable<void> { co_await updates->timer(); });
    app.states().put(std::make_shared<Windows>());

    start_router_warm_up(state->engine_state);
    set_up = true;
    return {};
}

int run_program(Shell& shell, bool test_run) {
    Runtime runtime;
    AppContext app(shell, runtime, test_run);
    // The rooms that work without the app context hear whether this is a test run once, here.
    set_screen_test_run(app.test_run());
    set_macs_test_run(app.test_run());

    shell.set_command_handler([&app](CommandCall& call) { return dispatch_command(app, call); });
    shell.set_window_event_handler([&app](const WindowEvent& event) { return on_window_event(app, event); });
    shell.set_setup_hook([&app] { return setup_app(app); });
    shell.set_exit_hook([&app] { on_app_exit(app); });
    shell.set_quit_request_hook(quit_request_handler(app));
    if (!test_run) shell.set_single_instance([&app] { focus_main_window(app); });
    shell.set_navigation_policy([&app](std::string_view address) { return allow_navigation(app, address); });
    shell.set_web_data_folder(data_folder() / "webview");
    // Pemmo's own windows leave the screen while it is pictured.
    install_capture_cover(shell);
    const ScopeGuard uncover([] { set_capture_cover(nullptr); });

#ifdef QUORVANE_TEST_BUILD
    auto harness = start_test_harness(app);
#endif

    int code = shell.run();
    runtime.stop();
    stop_list_checkers();
    return code;
}

}  // namespace qv
