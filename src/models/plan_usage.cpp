/*
 * Asks one agent how much of its plan is left and shapes the answer into a record. read_plan_usage
 * picks the way by kind: Claude gets a child process for the one call, the Google tool is run to
 * its end and its output read, and Codex is asked through the shared app server. For Codex and
 * Claude, asking is kept apart from shaping, which only reads JSON. Failures come back as an error
 * text instead of a record.
 */
#include "models/plan_usage.h"

#include "agents/claude_turns.h"
#include "agents/codex_models.h"
#include "agents/rpc_sessions.h"
#include "models/model_entries.h"
#include "models/plan_limits.h"
#include "models/side_calls.h"
#include "platform/proc.h"
#include "platform/temp_folder.h"
#include "util/json_member.h"
#include "util/scope_guard.h"
#include "util/text.h"

namespace qv {

namespace {

asio::awaitable<std::expected<json::object, std::string>> claude_usage(Runtime& runtime) {
    auto started = side_call_claude(runtime);
    if (!started) co_return std::unexpected(std::move(started.error()));
    ClaudeRef process = std::move(*started);
    // The child serves this one call, whatever its outcome.
    ScopeGuard stop([process] { kill_child_group(*process->child); });

    // Both answers are needed: claude_plan_usage takes the plan's name from this one and the
    // limits from the next, so a failure of either ends the call without a record.
    auto init = co_await claude_control_ask(*process);
    if (!init) co_return std::unexpected(std::move(init.error()));
    auto asked = claude_control_request(*process, "usage", "get_usage");
    auto usage = co_await await_control_answer(std::move(asked), "Claude gave no usage numbers", kControlAnswerWait);
    if (!usage) co_return std::unexpected(std::move(usage.error()));
    co_return claude_plan_usage(*init, *usage);
}

asio::awaitable<std::expected<json::object, std::string>> google_usage() {
    auto program = find_agent_cli("gemini");
    if (!program) co_return std::unexpected(agent_missing_text("gemini"));
    auto folder = private_temp_folder();
    if (!folder) co_return std::unexpected(std::move(folder.error()));
    // on_line appends to this string by reference; it lives in the coroutine's frame, which lasts
    // until run_program has been awaited. Each line gets a "\n" because plan_window_name splits
    // the text on it.
    std::string output;
    ProgramRunOptions options{.program = *program,
                              .arguments = {"usage"},
                              .folder = *folder,
                              .time_limit = kGoogleToolLimit,
                              .on_line = [&output](std::string line) { output += line + "\n"; }};
    auto ran = co_await run_program(std::move(options));
    if (!ran) co_return std::unexpected(std::move(ran.error()));
    if (ran->outcome == ShellOutcome::TimedOut) co_return std::unexpected(std::string("The Google tool took too long"));
    json::array rows = plan_window_name(output);
    // plan_window_name silently skips lines it does not know, so an empty result is how unusable
    // output shows, whether the program printed something else or nothing.
    if (rows.empty()) co_return std::unexpected(std::string("The Google tool gave no numbers"));
    co_return json::object{{"plan", kGooglePlanName}, {"rows", std::move(rows)}, {"extra", ""}};
}

// The shared Codex app server's "account/rateLimits/read"; its refusal is
// passed on as it stands.
asio::awaitable<std::expected<json::object, std::string>> codex_usage(std::shared_ptr<EngineState> engines) {
    if (!engines) co_return std::unexpected(std::string(kAgentsNotStartedText));
    auto readying = codex_server_ready(std::move(engines), RpcEngine::Codex);
    auto agent = co_await std::move(readying);
    if (!agent) co_return std::unexpected(std::move(agent.error()));
    auto asking = rpc_request(*agent, "account/rateLimits/read", nullptr);
    auto limits = co_await std::move(asking);
    if (!limits) co_return std::unexpected(std::move(limits.error()));
    co_return codex_plan_usage(*limits);
}

}  // namespace

// Tolerates absent parts: without windows, credits and grants the record has no rows, extra
// credits off, a count of 0 and an empty list. A window that is no object is still gathered here
// and then skipped by codex_rate_limits.
json::object codex_plan_usage(const json::value& limits) {
    json::array windows;
    for (std::string_view window : {"primary", "secondary"})
        if (const auto* found = json_member(limits, {"rateLimits", window})) windows.push_back(*found);
    const auto* credits = json_member(limits, {"rateLimits", "credits", "hasCredits"});
    const bool extra = credits && credits->is_bool() && credits->get_bool();
    const auto* count = json_member(limits, {"rateLimitResetCredits", "availableCount"});
    const auto* grants = json_member(limits, {"rateLimitResetCredits", "credits"});
    json::object ready{{"count", json_unsigned(count).value_or(0)},
                       {"each", grants && grants->is_array() ? plan_grants(grants->get_array()) : json::array()}};
    return json::object{{"plan", kChatGptPlanName},
                        {"rows", codex_rate_limits(windows)},
                        {"extra", extra ? "Extra paid credits are ON" : "Extra paid credits are off"},
                        {"ready", std::move(ready)}};
}

json::object claude_plan_usage(const json::value& init, const json::value& usage) {
    std::string plan = claude_plan_name(init);
    json::value limits = json_copy(usage, "rate_limits");
    const bool extra = json_true(json_member(limits, "extra_usage"), "is_enabled");
    return json::object{{"plan", std::move(plan)},
                        {"rows", claude_rate_limits(limits)},
                        {"extra", extra ? "Extra paid usage is ON" : "Extra paid usage is off"}};
}

// `runtime` is used for Claude and `engines` for Codex, so a null `engines` fails only the "codex"
// kind. `runtime` is held by reference across the awaits and must outlive the call.
asio::awaitable<std::expected<json::object, std::string>> read_plan_usage(Runtime& runtime,
                                                                          std::shared_ptr<EngineState> engines,
                                                                          std::string kind) {
    if (kind == "claude") co_return co_await claude_usage(runtime);
    if (kind == "gemini") co_return co_await google_usage();
    if (kind == "codex") co_return co_await codex_usage(std::move(engines));
    co_return std::unexpected(std::string(kNoSuchPlan));
}

}  // namespace qv
