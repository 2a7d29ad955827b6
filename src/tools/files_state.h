// `FilesState`: the tool server's one shared record for the whole run, with
// the endpoint sessions behind the tool URLs, each pane's approval mode and
// live answer, and the callbacks through which the tools reach the services
// of other parts of the program.
#pragma once

#include "core/news.h"
#include "core/store.h"
#include "core/tool_servers.h"
#include "platform/trash.h"
#include "tools/card_answer.h"
#include "util/cancel.h"
#include "util/json.h"
#include "util/oneshot.h"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv {

class Runtime;
class HttpServer;
struct FilesState;

namespace asio = boost::asio;

// What the pane's approve text chose: every change waits for the user (Ask),
// the reviewer decides (Auto) or nothing waits (Full).
enum class ApproveMode : std::uint8_t { Ask = 0, Auto = 1, Full = 2 };

// One agent's endpoint session behind a tool URL. Only the ticket counter
// changes after creation.
struct ToolSession {
    std::string pane;
    std::string folder;
    // "claude", "draw", "gemini", "local" or the Codex driver's engine word.
    std::string kind;
    std::atomic<std::uint64_t> next_ticket = 0;
    bool has_folder = true;  // false only for the kind "draw"
};

// What a tool task gives: a text for the agent, marked when it is an error.
struct ToolAnswer {
    bool error = false;
    std::string text;
    bool operator==(const ToolAnswer&) const = default;
};

// Answers that several tools give.
inline constexpr std::string_view kNoSuchToolText = "There is no such tool";
inline constexpr std::string_view kToolStoppedText = "The file tool stopped";
inline constexpr std::string_view kGivePathText = "Give a path";
inline constexpr std::string_view kGiveTextText = "Give the text";
inline constexpr std::string_view kToolsClosedText =
    "The user is not waiting for an answer right now, so file tools are closed.";
// The answer to an agent whose call was stopped before it wrote anything.
inline constexpr std::string_view kStoppedNothingWritten = "The user stopped this answer. Nothing was written.";
inline constexpr std::string_view kBrowserNotReadyText = "The browser is not ready";

// A tool task that runs on while its caller waits, or while a ticket holds it.
struct ToolTask {
    OneshotReceiver<ToolAnswer> result;  // none when the task ended without one
    CancelToken call_stop;               // the task's own stop, apart from the pane's
};

// A pane's running answer as the tools see it.
struct LiveAnswer {
    std::string folder;
    std::string last_user_text;
    NewsSink tell;
    // The answer's news order, which `tell` feeds and each call is counted in; may be null.
    std::shared_ptr<NewsOrder> order;
    CancelToken stop;
    std::mutex tickets_lock;
    std::map<std::uint64_t, std::shared_ptr<ToolTask>> tickets;
    std::atomic<std::uint32_t> refusals = 0;
    ApproveMode mode = ApproveMode::Ask;
    std::atomic<bool> allow_all = false;
};

// A change card waiting for the user's answer; the sender carries yes or no.
struct WaitingApproval {
    std::shared_ptr<LiveAnswer> live;
    OneshotSender<bool> answer;
    // Only the answer "all" on a file change card lets later file changes
    // of the answer through; on a command's or an app's card it is a yes.
    bool file_change = false;
};

// The change tools' lock of one file for one pane (tools/change_tools.h).
class ChangeLock;

// A slot set once (the first set wins) and read without a lock after that.
template <class T>
class SetOnce {
public:
    bool set(T value) {
        std::shared_ptr<const T> none;
        return m_value.compare_exchange_strong(none, std::make_shared<const T>(std::move(value)));
    }
    // Null until set.
    [[nodiscard]] std::shared_ptr<const T> get() const { return m_value.load(); }

private:
    std::atomic<std::shared_ptr<const T>> m_value;
};

// Content items of a tool result ({type "text", text} or {type "image",
// data, mimeType}), or the error text.
using ContentResult = std::expected<json::array, std::string>;

// (pane id, prompt, picture paths, the pane's news sink) -> the made picture's path.
using PictureMaker = std::function<asio::awaitable<std::expected<std::string, std::string>>(
    std::string pane, std::string prompt, std::vector<std::string> pictures, NewsSink tell)>;
// (prompt) -> the reviewer model's answer.
using Reviewer = std::function<asio::awaitable<std::expected<std::string, std::string>>(std::string prompt)>;
// (pane id, tool name, arguments, the pane's news sink) -> the browser tool's result.
using BrowserTool = std::function<asio::awaitable<ContentResult>(std::string pane, std::string tool,
                                                                 json::value arguments, NewsSink tell)>;

// The screen assistant's part: whether a pane has screen help on, the
// screen picture of `look_at_screen` (blocking; run on the blocking pool),
// the run of `screen_do` and the picture a Gemini turn carries.
struct ScreenHooks {
    std::function<bool(std::string_view pane)> screen_on;
    std::function<ContentResult(const json::value& arguments, FilesState& files, const ToolSession& session)>
        look_at_screen;
    // (files, pane, the pane's live answer, the call's stop, arguments) -> the tool's answer.
    std::function<asio::awaitable<ToolAnswer>(std::shared_ptr<FilesState> files, std::string pane,
                                              std::shared_ptr<LiveAnswer> live, CancelToken call_stop,
                                              json::value arguments)>
        screen_do;
    // (pane) -> a new picture of the screen as JPEG bytes, or why not. Blocking.
    std::function<std::expected<std::string, std::string>(std::string_view pane)> screenshot;
};

// What the catalogue and the prompts need of the skills registry. Before
// the registry's first load it is not `ready`, and then counts as empty.
struct SkillsSummary {
    bool ready = false;
    bool has_skills = false;   // at least one switched-on skill
    bool has_servers = false;  // at least one configured MCP server
    std::string prompt;        // the system-prompt text about skills and servers
};

// What `mcp_tools` and `mcp_call` need of the user's own MCP servers.
struct AppServers {
    // Where `tools_ok`, the tools the user allowed for good, is kept.
    StoreRef store;
    // The usable, switched-on servers now.
    std::function<std::vector<McpServer>()> configured;
    // (server name) -> the server's tools, or the error text.
    std::function<asio::awaitable<std::expected<json::array, std::string>>(std::string server)> tools;
    // (server name, tool name, arguments, stop) -> the tool's answer; a stop
    // gives the call up at once and tells the server so.
    std::function<asio::awaitable<ToolCallText>(std::string server, std::string tool, json::value arguments,
                                                 CancelToken stop)>
        call;
};

// "There is no server called {name} that is switched on".
[[nodiscard]] inline std::string no_server_text(std::string_view name) {
    return "There is no server called " + std::string(name) + " that is switched on";
}

// What `use_skill` and `skill_file` need of the user's skills. Blocking
// (they read files); each gives the text for the agent or its error.
struct SkillTexts {
    // (skill name) -> the skill's instructions and the list of its files.
    std::function<std::expected<std::string, std::string>(const std::string& name)> open;
    // (skill name, path inside the skill) -> that file's text.
    std::function<std::expected<std::string, std::string>(const std::string& name, const std::string& path)> file;
};

// One of a folder's saved commands, as commands.json keeps it.
struct NamedCommand {
    std::string name;
    std::string run;  // the command text
    bool on = false;
    // The fingerprint of the command as the user last allowed it.
    std::optional<std::string> ok;
};

// What the runner needs of the folders' saved commands. The functions are
// blocking (they read and write files) and run on the blocking pool.
struct CommandBook {
    // The folder's switched-on commands, in their stored order; empty when
    // the file cannot be read.
    std::function<std::vector<NamedCommand>(const std::filesystem::path& commands_file, const std::string& folder)>
        commands_for_tools;
    // Covers the command text and the files it names; compared as texts.
    std::function<std::string(const std::string& folder, const std::string& run)> fingerprint;
    // Stores `fingerprint` as the command's `ok`. Called under the commands lock.
    std::function<std::expected<void, std::string>(const std::filesystem::path& commands_file,
                                                   const std::string& folder, const std::string& name,
                                                   const std::string& fingerprint)>
        allow;
};

// How the notes part of an agent's instructions starts, so that what comes
// before it can be told apart from the notes.
inline constexpr std::string_view kProjectPartStart = "\n\nThis chat is in the project \"";

// What the tools and the agents need of the projects: the pane's project,
// the notes part of an agent's instructions, and the edit of the stored
// list under the projects lock (`edit` answers whether to save).
struct ProjectHooks {
    std::function<std::optional<json::object>(std::string_view pane)> project_of_pane;
    std::function<std::string(std::string_view pane)> notes_prompt;
    std::function<void(std::string_view pane, std::string_view prompt)> notes_seen;
    std::function<void(std::string_view pane, std::string& message)> notes_change;
    std::function<std::expected<void, std::string>(
        const std::function<std::expected<bool, std::string>(json::array& list)>& edit)>
        edit_list;
};

struct FilesState {
    explicit FilesState(Runtime& runtime_) : runtime(runtime_) {}
    FilesState(const FilesState&) = delete;
    FilesState& operator=(const FilesState&) = delete;

    Runtime& runtime;
    std::filesystem::path pictures_dir;
    std::filesystem::path undo_dir;
    std::filesystem::path commands_file;
    // Held by every read-modify-write of commands.json; guards no data.
    std::mutex commands_lock;
    TrashRoutine move_to_trash;

    SetOnce<PictureMaker> picture_maker;
    SetOnce<Reviewer> reviewer;
    SetOnce<BrowserTool> browser_tool;
    // The browser's waiting site cards: answers the card (true) or says it has none.
    SetOnce<std::function<bool(std::string_view id, CardAnswer answer)>> site_cards;
    // Slots of the services that other subsystems bring; unset ones answer
    // as "nothing there" (no screen help, no skills, no commands, no project).
    SetOnce<ScreenHooks> screen;
    SetOnce<std::function<SkillsSummary()>> skills;
    SetOnce<AppServers> app_servers;
    SetOnce<SkillTexts> skill_texts;
    SetOnce<std::function<std::string(const std::optional<std::string>& folder)>> saved_rules_prompt;
    SetOnce<std::function<std::vector<std::string>(const std::string& folder)>> folder_commands;
    SetOnce<CommandBook> command_book;
    SetOnce<std::function<bool(std::string_view pane)>> pane_in_project;
    SetOnce<ProjectHooks> projects;

    std::mutex pane_modes_lock;
    std::map<std::string, std::pair<ApproveMode, std::string>, std::less<>> pane_modes;

    // Numbers every step item of the tool server as "file{}".
    std::atomic<std::uint64_t> step_counter = 0;

    // Keyed by the SHA-256 of the session key, so that a lookup's timing
    // tells nothing about the key; the key itself is compared in constant time.
    struct SessionEntry {
        std::string key;
        std::shared_ptr<ToolSession> session;
    };
    std::mutex sessions_lock;
    std::map<std::string, SessionEntry> sessions;

    std::mutex live_lock;
    std::map<std::string, std::shared_ptr<LiveAnswer>, std::less<>> live;

    // Cards waiting for the user's answer, under the card id.
    std::mutex waiting_lock;
    std::map<std::string, WaitingApproval, std::less<>> waiting;
    // One change at a time of one file per pane: (pane id, real path).
    std::mutex change_locks_lock;
    std::map<std::pair<std::string, std::string>, std::shared_ptr<ChangeLock>> change_locks;
    std::mutex always_allowed_lock;
    std::set<std::string> always_allowed;

    std::uint16_t port = 0;
    std::shared_ptr<HttpServer> server;
};

}  // namespace qv
