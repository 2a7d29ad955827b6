/*
 * Turns a chat's settings into a running Claude Code child and decides when an existing child can
 * serve again. start_claude_chat builds the instructions, derives a setup key from them, and
 * either hands back the pane's child or stops it and starts another through spawn_claude_cli. That
 * function builds the command line and environment and wires the child's output to the line
 * handlers. The reader callbacks and the returned process share one ClaudeShared, which holds the
 * current run and the cost reported so far. The table of children and the record of which turn
 * holds which child are used under claude_lock, and turns_lock is only ever taken inside it.
 */
#include "agents/claude_launch.h"

#include "agents/claude_events.h"
#include "agents/claude_turns.h"
#include "agents/engine_state.h"
#include "agents/prompt_texts.h"
#include "platform/temp_folder.h"
#include "tools/catalogue.h"
#include "tools/note_tool.h"
#include "tools/prompts.h"
#include "tools/sessions.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace qv {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPictureSentence =
    "Only when the user asks, make a new picture or change one they added, with your picture tool, never code. One "
    "picture unless asked for more. The app shows it by itself: write no address or file name for it, only one short "
    "line on what you made. It cannot go in a folder from here: the user opens it and presses Save.";
constexpr std::string_view kChecklistSentence =
    "For a job with 3 or more real steps, keep a short checklist with your checklist or plan tool, a few plain words "
    "per step, marked as you go. The user sees it. Never for a quick question or a single picture.";
// The address stays a placeholder here and is filled from the QUORVANE_DOOR variable that
// spawn_claude_cli sets, so it does not appear in the argument list. The server name must match
// the "mcp__quorvane" entry in the allowed tools.
constexpr std::string_view kMcpConfig = R"({"mcpServers":{"quorvane":{"type":"http","url":"${QUORVANE_DOOR}"}}})";
// The smallest amount that four decimals can still show as more than zero.
constexpr double kLeastBudget = 0.0001;
// How far a child's own spending allowance may stray from the month's.
constexpr double kBudgetBelowSlack = 0.01;
// Added to twice the need, so that a small need does not rule out a child with a little more left.
constexpr double kBudgetAboveSlack = 1.0;

// Formats dollars for the command line. An allowance of 2.5 gives "2.5000", while zero, a negative
// amount or 0.00004 is raised to "0.0001", so the flag never carries zero or less.
std::string budget_text(double budget) {
    char text[64];
    std::snprintf(text, sizeof text, "%.4f", std::max(budget, kLeastBudget));
    return text;
}

// The pane's engine turn in progress, if any. Called under the Claude table's lock.
std::optional<CancelToken> running_turn(EngineState& engines, std::string_view pane) {
    // Taken while the Claude table's lock is held. Code that took the two locks in the opposite
    // order could deadlock with this.
    std::lock_guard turns(engines.turns_lock);
    if (auto found = engines.turns.find(pane); found != engines.turns.end()) return found->second;
    return std::nullopt;
}

// A child handed to a turn is that turn's until it ends, though its run
// starts only once the turn has built its first line.
void hand_out(EngineState& engines, const std::string& pane, const std::optional<CancelToken>& turn) {
    // Without a turn the old entry has to go, or the child could still look held on behalf of an
    // earlier one.
    if (turn) engines.claude_handed_to.insert_or_assign(pane, *turn);
    else engines.claude_handed_to.erase(pane);
}

// Compares the turn recorded at hand-out with the one running now. An entry left from a finished
// turn therefore holds nothing, even when the pane has since begun another turn.
bool held_by_running_turn(EngineState& engines, const std::string& pane) {
    auto handed = engines.claude_handed_to.find(pane);
    if (handed == engines.claude_handed_to.end()) return false;
    auto turn = running_turn(engines, pane);
    return turn && *turn == handed->second;
}

// The chat child's instructions without the project part: the folder's
// tools or a plain chat, skills, saved rules and the screen note.
std::string chat_prompt(FilesState& files, const ClaudeChatRequest& request) {
    // The setup key is made from this text, so a change in the folder's commands, skills, saved
    // rules or screen note leads to a new child at the next start.
    std::string prompt;
    if (request.folder) {
        auto commands = folder_commands(files, *request.folder);
        prompt = tools_system_prompt(*request.folder, commands);
    } else {
        prompt = std::string(kPlainChatPrompt);
    }
    prompt += skills_summary(files).prompt;
    if (auto rules = files.saved_rules_prompt.get()) prompt += (*rules)(request.folder);
    if (pane_screen_on(files, request.pane)) {
        prompt += ' ';
        prompt += screen_help_text(false);
    }
    return prompt;
}

// The pane's tool endpoint: on the chat's folder, or a picture-only one on
// the neutral work folder.
std::expected<std::string, std::string> tool_door(FilesState& files, const ClaudeChatRequest& request) {
    if (request.folder) return tool_url_for_pane(files, request.pane, *request.folder, "claude");
    auto work = chat_work_folder();
    if (!work) return std::unexpected(work.error());
    return tool_url_for_pane(files, request.pane, work->string(), "draw");
}

// Keeps the idle children of other panes to a few, the least recently used
// going first; a busy child is never killed to make room. Called under the
// Claude table's lock; the evicted children are let go after it.
std::vector<ClaudeRef> evict_idle_children(EngineState& engines, const std::string& kept_pane) {
    struct Idle {
        std::chrono::steady_clock::time_point used;
        std::string pane;
    };
    std::vector<Idle> idle;
    // Both tests are needed: a child can be between runs and still belong to a turn that is
    // preparing its first line.
    for (const auto& [pane, child] : engines.claude)
        if (pane != kept_pane && !claude_run_in_progress(*child) && !held_by_running_turn(engines, pane))
            idle.push_back({child->last_used(), pane});
    // Equal times fall back to the pane name, which keeps the order of eviction fixed.
    std::sort(idle.begin(), idle.end(),
              [](const Idle& a, const Idle& b) { return a.used != b.used ? a.used < b.used : a.pane < b.pane; });
    std::vector<ClaudeRef> evicted;
    for (const auto& entry : idle) {
        // The size counts busy children and the kept pane too, so the table may stay above the
        // limit once the idle ones run out.
        if (engines.claude.size() <= kKeptChatChildren) break;
        auto found = engines.claude.find(entry.pane);
        kill_child_group(*found->second->child);
        // The reference is moved out before the erase, so the process object outlives its table
        // entry and is not destroyed under the lock.
        evicted.push_back(std::move(found->second));
        engines.claude.erase(found);
        engines.claude_handed_to.erase(entry.pane);
    }
    return evicted;
}

}  // namespace

// Builds the whole command line from the spawn settings without touching any shared state. A tool
// endpoint brings its own server, settings and extra prompt sentences; a child without one runs in
// safe mode instead.
std::vector<std::string> claude_arguments(const ClaudeSpawn& spawn, bool thinking_display) {
    std::vector<std::string> args{"-p", "--model", spawn.pick.model, "--tools", spawn.tools_on ? "WebSearch" : "",
                                  "--strict-mcp-config"};
    // A resumed child names its saved session; any other child is told not to save one.
    if (spawn.resume) {
        args.push_back("--resume");
        args.push_back(spawn.resume->session_id);
    } else {
        args.push_back("--no-session-persistence");
    }
    for (const char* arg : {"--verbose", "--input-format", "stream-json", "--output-format", "stream-json",
                            "--include-partial-messages", "--system-prompt"})
        args.push_back(arg);
    // These sentences are added after the setup key's text is settled, so they play no part in
    // deciding whether a child can be reused.
    std::string prompt = spawn.system_prompt;
    if (spawn.door_url) {
        prompt += ' ';
        prompt += kPictureSentence;
        prompt += ' ';
        prompt += kChecklistSentence;
    }
    args.push_back(std::move(prompt));
    if (spawn.door_url) {
        for (std::string_view arg : {std::string_view("--mcp-config"), kMcpConfig, std::string_view("--setting-sources"),
                                     std::string_view(""), std::string_view("--disable-slash-commands"),
                                     std::string_view("--no-chrome")})
            args.emplace_back(arg);
    } else {
        args.push_back("--safe-mode");
    }
    if (spawn.tools_on) {
        args.push_back("--allowedTools");
        args.push_back(spawn.door_url ? "WebSearch,mcp__quorvane" : "WebSearch");
        if (thinking_display) {
            args.push_back("--thinking-display");
            args.push_back("summarized");
        }
    }
    if (spawn.pick.level) {
        args.push_back("--effort");
        args.push_back(*spawn.pick.level);
    }
    // Only a child on a key gets a spending limit; one without a key is started with none.
    if (spawn.key) {
        args.push_back("--max-budget-usd");
        args.push_back(budget_text(spawn.key->dollars_left));
    }
    // Stays empty for a child with neither an endpoint nor fast mode, and the flag is then left
    // out.
    json::object settings;
    if (spawn.door_url) {
        settings["disableAllHooks"] = true;
        settings["autoMemoryEnabled"] = false;
    }
    if (spawn.pick.fast) settings["fastMode"] = true;
    if (!settings.empty()) {
        args.push_back("--settings");
        args.push_back(write_json(settings));
    }
    return args;
}

// Joins what must stay equal for a child to be reused. Model "m", level "high", no fast mode,
// folder "/w" and prompt "P" give "m|high|false|/w|P", and resuming session "s1" adds
// "|resume:s1". The prompt is cut at the project marker, so changed project notes alone do not
// replace a child; without the marker the whole prompt counts.
std::string claude_setup_key(const Pick& pick, const std::optional<std::string>& folder, std::string_view system_prompt,
                             const std::optional<ClaudeResume>& resume) {
    auto head = system_prompt.substr(0, system_prompt.find(kProjectPartStart));
    std::string key = pick.model + "|" + pick.level.value_or("") + "|" + (pick.fast ? "true" : "false") + "|" +
                      folder.value_or("") + "|" + std::string(head);
    if (resume) key += "|resume:" + resume->session_id;
    return key;
}

// Starts one child and returns it with its initialize request already made. It neither reads nor
// changes the table of children, so registering the result is up to the caller.
std::expected<ClaudeRef, std::string> spawn_claude_cli(Runtime& runtime, ClaudeSpawn spawn) {
    auto program = find_agent_cli("claude");
    if (!program) return std::unexpected(agent_missing_text("claude"));
    auto args = claude_arguments(spawn, thinking_display_on());
    // Linux refuses a longer argument outright; say what to change instead.
    for (const auto& arg : args)
        if (arg.size() >= kMaxArgumentBytes) return std::unexpected(std::string(kPromptTooLongText));
    fs::path folder;
    // A resumed session runs in its own folder when one is recorded. The chat's folder is not used
    // as the working folder here; it only enters the setup key.
    if (spawn.resume && spawn.resume->folder) {
        folder = *spawn.resume->folder;
    } else {
        auto work = chat_work_folder();
        if (!work) return std::unexpected(work.error());
        folder = *work;
    }
    EnvVars extra;
    if (spawn.door_url) extra.emplace_back("QUORVANE_DOOR", *spawn.door_url);
    // The key travels in the environment, as command lines can be seen in process listings.
    if (spawn.key) extra.emplace_back("ANTHROPIC_API_KEY", spawn.key->key);

    std::optional<double> budget;
    std::optional<std::string> api_key;
    if (spawn.key) {
        budget = spawn.key->dollars_left;
        api_key = spawn.key->key;
    }
    // Must exist before the child starts, because the callbacks below capture it and keep it alive
    // for as long as they exist.
    auto shared = std::make_shared<ClaudeShared>(budget, spawn.pick.model);
    shared->api_key = api_key;
    std::weak_ptr<ClaudeShared> weak_reader = shared;
    auto child = start_line_child(
        runtime, LineChildOptions{
                     .program = *program,
                     .arguments = std::move(args),
                     .folder = folder,
                     .extra_env = std::move(extra),
                     .on_line = [shared](json::value line) { claude_line(*shared, line); },
                     .on_text = [shared](std::string_view text) { return claude_delta_line(*shared, text); },
                     .lines_read_at_once = true,
                     .on_end = [shared](std::string note) { claude_exit_note(*shared, std::move(note)); },
                 });
    // The message goes up to the caller, so it passes through hide_key first.
    if (!child) return std::unexpected(hide_key(child.error(), api_key));
    shared->set_child(*child);
    auto process = std::make_shared<ClaudeProcess>(
        claude_setup_key(spawn.pick, spawn.folder, spawn.system_prompt, spawn.resume), api_key, shared, *child);
    // Needs the finished process object, so it comes after the child is attached.
    process->set_init_answer(claude_control_request(*process, "init", "initialize"));
    return process;
}

// Tells whether a child can serve under the given key. Having a key and having none never match,
// and two keys must be identical. With a budget, what is left of it must also be close to what the
// month still allows.
bool claude_process_fits(const ClaudeProcess& process, const std::optional<ClaudeKey>& key) {
    if (process.api_key.has_value() != key.has_value()) return false;
    if (key && *process.api_key != key->key) return false;
    if (!process.shared->budget) return true;
    double reported;
    {
        std::lock_guard guard(process.shared->cost_lock);
        reported = process.shared->reported_cost;
    }
    // Started with 10 dollars and 4 reported, a child has 6 left. A need of 6 fits, as 5.99 < 6 <
    // 13. A need of 7 fails the lower bound, since the child would stop too early, and a need of 2
    // fails the upper one, since 6 is over 5.
    const double remaining = *process.shared->budget - reported;
    const double need = key ? key->dollars_left : 0;
    return need - kBudgetBelowSlack < remaining && remaining < 2 * need + kBudgetAboveSlack;
}

// The answer is a snapshot: the lock is released on return, so a run may start or end right after.
bool claude_run_in_progress(const ClaudeProcess& process) {
    std::lock_guard guard(process.shared->run_lock);
    return process.shared->run.has_value();
}

// The run is finished first, so it ends as stopped by the turn. Killing first could let the exit
// note end it with another outcome, and the later call would then find the slot empty.
void stop_claude_process(ClaudeProcess& process) {
    finish_claude_run(*process.shared, std::unexpected(turn_stopped()));
    kill_child_group(*process.child);
}

// False means the process has already been stopped, so the caller must drop the entry. A child
// that has gone, no longer fits the key or is too old is not kept.
bool keep_warm_claude(const WarmClaude& entry, const std::optional<ClaudeKey>& key,
                      std::chrono::steady_clock::time_point now) {
    // An entry made after `now` was read counts as young.
    const bool young = entry.made_at > now || now - entry.made_at < kWarmChildLife;
    if (!entry.process->child->gone() && claude_process_fits(*entry.process, key) && young) return true;
    stop_claude_process(*entry.process);
    return false;
}

// Returns the pane's child, reused or new, and records the turn it is handed to. The table lock is
// held from the look-up through the spawn, so two starts for one pane cannot both create a child.
std::expected<ClaudeRef, std::string> start_claude_chat(EngineState& engines, const ClaudeChatRequest& request) {
    FilesState& files = *engines.files;
    std::string prompt = chat_prompt(files, request);
    // Taken before the project part is added. spawn_claude_cli computes its key from the full
    // prompt, and the cut at the marker is what makes the two agree.
    const std::string setup_key = claude_setup_key(request.pick, request.folder, prompt, request.resume);
    prompt += request.project_prompt;

    std::unique_lock table(engines.claude_lock);
    const std::optional<CancelToken> turn = running_turn(engines, request.pane);
    if (request.refuse_if_answering && turn) return std::unexpected(std::string("This chat is already answering"));
    if (auto found = engines.claude.find(request.pane); found != engines.claude.end()) {
        auto& current = *found->second;
        // A reused child returns from here without marking the project notes as seen, since its
        // instructions may hold older ones.
        if (!current.child->gone() && current.setup_key == setup_key && claude_process_fits(current, request.key)) {
            hand_out(engines, request.pane, turn);
            return found->second;
        }
        stop_claude_process(current);
    }
    auto door = tool_door(files, request);
    if (!door) return std::unexpected(std::move(door.error()));
    auto process = spawn_claude_cli(files.runtime, ClaudeSpawn{
                                                       .pick = request.pick,
                                                       .tools_on = true,
                                                       .system_prompt = prompt,
                                                       .folder = request.folder,
                                                       .door_url = *door,
                                                       .key = request.key,
                                                       .resume = request.resume,
                                                   });
    if (!process) return std::unexpected(process.error());
    // Holds the replaced child until the function returns, so that the assignment below does not
    // destroy it under the lock.
    ClaudeRef previous;
    if (auto found = engines.claude.find(request.pane); found != engines.claude.end()) previous = std::move(found->second);
    engines.claude[request.pane] = *process;
    hand_out(engines, request.pane, turn);
    // Runs after the new child is in the table, so that it is counted towards the limit, while its
    // own pane is exempt.
    std::vector<ClaudeRef> evicted = evict_idle_children(engines, request.pane);
    // Released by hand so that the notes call below, and the release of the old and evicted
    // children, happen outside the lock.
    table.unlock();
    // A fresh agent has the notes in its instructions, so it gets no change note for them.
    project_notes_seen(files, request.pane, request.project_prompt);
    return *process;
}

}  // namespace qv
