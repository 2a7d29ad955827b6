#include "answer/answer_runner.h"

#include "agents/claude_events.h"
#include "agents/claude_turns.h"
#include "agents/claude_process.h"
#include "agents/prompt_texts.h"
#include "answer/engine_dispatch.h"
#include "core/api_errors.h"
#include "core/attachments.h"
#include "core/keys.h"
#include "core/prices.h"
#include "models/api_answer.h"
#include "models/model_groups.h"
#include "models/side_calls.h"
#include "tools/files_state.h"
#include "util/json_member.h"
#include "util/runtime.h"
#include "util/text.h"

#include <array>

namespace qv {

namespace {

constexpr std::array<std::string_view, 3> kUserHints = {"Usage and keys page", "billing page, then",
                                                        "Wait a minute, then"};

AnswerEnd failed_end(std::string text, bool out = false, bool can_pay = false,
                     TurnFailure kind = TurnFailure::Failed) {
    json::object record{{"error", std::move(text)}};
    if (out) record["out"] = true;
    if (can_pay) record["canPay"] = true;
    return AnswerEnd{std::move(record), kind};
}

AnswerEnd stopped_end() {
    return failed_end(std::string(kStoppedText), false, false, TurnFailure::Stopped);
}

AnswerEnd limit_end(std::string text) {
    return failed_end(std::move(text), true, false, TurnFailure::MonthlyLimit);
}

// The turn's own failure as it stands.
AnswerEnd end_of(TurnError error) {
    return failed_end(std::move(error.text), false, false, error.kind);
}

bool written_for_user(std::string_view text) {
    for (auto hint : kUserHints)
        if (text.find(hint) != std::string_view::npos) return true;
    return false;
}

Runtime& runtime_of(const AnswerRequest& request) {
    return request.app->files_state->runtime;
}

// The folder check that start-up hands the App; until it is there no
// folder passes.
std::expected<std::optional<std::string>, std::string> picked_folder(const App& app,
                                                                     const std::optional<std::string>& folder) {
    if (!folder || folder->empty()) return std::optional<std::string>();
    if (!app.picked_folder) return std::unexpected(std::string(kClosingText));
    return app.picked_folder(folder);
}

std::string_view skip_leading_whitespace(std::string_view text) {
    while (!text.empty()) {
        auto step = decode_utf8(text);
        if (!step.valid || !is_unicode_whitespace(step.code_point)) break;
        text.remove_prefix(step.length);
    }
    return text;
}

// A failed agent turn on a key that is neither a stop nor the monthly
// limit: the company's error in words for the user, else the agent's own
// with the key hidden.
AnswerEnd key_failure_end(std::string_view kind, const std::string& error, const std::string& key) {
    if (written_for_user(error)) return failed_end(error);
    if (auto known = api_error_text(kind, error)) return failed_end(std::move(*known));
    return failed_end(company_name(kind) + " on your API key stopped: " + hide_key(error, key));
}

// How an agent turn on a key ended.
AnswerEnd key_turn_end(const std::expected<void, TurnError>& outcome, std::string_view kind, const std::string& key,
                       double limit) {
    if (outcome) return AnswerEnd{};
    switch (outcome.error().kind) {
    case TurnFailure::Stopped: return stopped_end();
    case TurnFailure::MonthlyLimit: return limit_end(limit_reached_text(company_name(kind), limit));
    case TurnFailure::Failed: break;
    }
    return key_failure_end(kind, outcome.error().text, key);
}

// Whether the turn is answered on the company's saved key without the
// kind's agent program: ChatGPT or Gemini without a folder streams from the
// company's API, and Gemini with a folder runs our own tool loop against it.
bool key_answers_alone(const Pick& pick, bool use_key, bool has_folder) {
    if (!use_key) return false;
    return pick.kind == "gemini" || (pick.kind == "codex" && !has_folder);
}

// Why a pick cannot be answered from the listed groups, or none. A group
// with a problem gives it (the agent is missing or not signed in), unless
// the turn does not need the agent; a group that lists nothing leaves the
// choice to whoever answers; otherwise the model was listed once and is gone.
std::optional<std::string> pick_refusal(const json::value& groups, const Pick& pick, bool needs_agent) {
    if (find_model_entry(groups, pick)) return std::nullopt;
    bool has_group = false;
    bool lists_models = false;
    static const json::array kNoGroups;
    for (const auto& group : groups.is_array() ? groups.get_array() : kNoGroups) {
        const auto* object = group.if_object();
        const auto* id = object ? object->if_contains("id") : nullptr;
        if (!id || !id->is_string() || id->get_string() != pick.kind) continue;
        has_group = true;
        const auto* problem = object->if_contains("problem");
        if (needs_agent && problem && problem->is_string() && !problem->get_string().empty())
            return std::string(problem->get_string());
        const auto* models = object->if_contains("models");
        lists_models = lists_models || (models && models->is_array() && !models->get_array().empty());
    }
    if (has_group && !lists_models) return std::nullopt;
    return std::string(kModelGoneText);
}

double cap_of(const BackupSettings& backup, std::string_view kind) {
    if (auto* cap = backup.caps.if_contains(kind); cap && cap->is_number()) return cap->to_number<double>();
    return kDefaultMonthlyLimit;
}

EngineTurn engine_turn(const AnswerRequest& request, std::optional<ClaudeKey> key, NewsSink sink) {
    return EngineTurn{.key = std::move(key),
                      .engines = request.app->engine_state,
                      .pane = request.pane,
                      .pick = request.pick,
                      .messages = request.messages,
                      .sink = std::move(sink),
                      .folder = request.folder,
                      .stop = request.stop};
}

// Steps from the limit on: the answer paid with the company's saved key.
asio::awaitable<AnswerEnd> pay_with_key(const AnswerRequest& request, std::string key) {
    Store& store = *request.app->store;
    const std::string& kind = request.pick.kind;
    auto [backup, spent] = co_await runtime_of(request).run_blocking(
        [&] { return std::pair(read_backup_settings(store), spent_this_month(store, kind)); });
    if (request.stop.is_cancelled()) co_return stopped_end();
    const double limit = cap_of(backup, kind);
    if (limit_reached(limit, spent)) co_return limit_end(limit_reached_text(company_name(kind), limit));

    NewsSink sink = answer_kind_sink(request, "api");
    if (!request.folder) {
        ApiAnswer answer{.key = std::move(key),
                         .pick = request.pick,
                         .messages = request.messages,
                         .pane = request.pane,
                         .app = request.app,
                         .sink = std::move(sink)};
        // The stream puts a stop token of its own in the table of answers in
        // place of the answer's; a stop that reached the answer's token just
        // before still ends the stream before it sends anything.
        auto streaming = answer_on_api(std::move(answer));
        auto streamed = co_await race_cancel(request.stop, std::move(streaming));
        if (!streamed) co_return stopped_end();
        if (!*streamed) co_return end_of(std::move(streamed->error()));
        co_return AnswerEnd{};
    }
    if (!price_turn(kind, request.pick.model, {})) {
        co_return failed_end("Quorvane does not know what " + request.pick.model +
                                 " costs on an API key, so it could not keep your monthly limit. Pick another " +
                                 company_name(kind) + " model.",
                             true);
    }
    sink(json::object{{"paid", true}});
    auto turn = engine_turn(request, ClaudeKey{key, limit - spent}, sink);
    auto outcome = co_await run_engine_turn(std::move(turn));
    co_return key_turn_end(outcome, kind, key, limit);
}

// Why the answer cannot start, or none: the folder is not one the user
// picked, the pick is gone from the model list, or a picture of the chat
// is gone. Sets the request's folder to the checked one.
asio::awaitable<std::optional<AnswerEnd>> refusal_before_answer(AnswerRequest& request) {
    App& app = *request.app;
    Store& store = *app.store;
    Runtime& runtime = runtime_of(request);
    // Each step that waits may have let a stop of the pane in.
    auto stopped = [&request] { return request.stop.is_cancelled(); };

    auto folder = co_await runtime.run_blocking([&] { return picked_folder(app, request.folder); });
    if (stopped()) co_return stopped_end();
    if (!folder) co_return failed_end(std::move(folder.error()));
    request.folder = std::move(*folder);

    {
        const bool needs_agent = !key_answers_alone(request.pick, request.use_key, request.folder.has_value());
        std::lock_guard guard(app.model_groups_lock);
        if (app.model_groups)
            if (auto refusal = pick_refusal(*app.model_groups, request.pick, needs_agent))
                co_return failed_end(std::move(*refusal));
    }

    const bool pictures_there = co_await runtime.run_blocking([&] {
        return all_attached_paths(request.messages,
                                  [&](const Attached& item) { return !item.image || pictures_dir(store, *item.path); });
    });
    if (stopped()) co_return stopped_end();
    if (!pictures_there) co_return failed_end(std::string(kPictureGoneText));
    co_return std::nullopt;
}

// The turn on the plan. When the agent says its plan's usage ran out, a
// saved key takes over if the user let it do so by itself; otherwise the
// end says the plan is out and whether a key could pay.
asio::awaitable<AnswerEnd> answer_on_plan(const AnswerRequest& request, std::optional<std::string> saved_key) {
    Store& store = *request.app->store;
    Runtime& runtime = runtime_of(request);
    const std::string& kind = request.pick.kind;
    auto plan_turn = engine_turn(request, std::nullopt, answer_kind_sink(request, "plan"));
    auto outcome = co_await run_engine_turn(std::move(plan_turn));
    if (outcome) co_return AnswerEnd{};
    TurnError error = std::move(outcome.error());
    if (error.kind == TurnFailure::Stopped || kind == "local" || !usage_limit_regex(error.text))
        co_return end_of(std::move(error));
    if (!saved_key) co_return failed_end(std::move(error.text), true);

    auto backup = co_await runtime.run_blocking([&] { return read_backup_settings(store); });
    if (request.stop.is_cancelled()) co_return stopped_end();
    if (!backup.automatic) co_return failed_end(std::move(error.text), true, true);
    if (kind == "claude") {
        auto key = co_await runtime.run_blocking([&] { return claude_cli_key(store, KeyNeed::Required); });
        if (request.stop.is_cancelled()) co_return stopped_end();
        if (!key) co_return failed_end(std::move(key.error()), true);
        if (!*key) co_return failed_end(std::string(kNoKeyText), true);
        auto sink = answer_kind_sink(request, "api");
        co_return co_await run_claude_on_key(std::move(**key), request, std::move(sink));
    }
    co_return co_await pay_with_key(request, std::move(*saved_key));
}

}  // namespace

std::string company_name(std::string_view kind) {
    if (kind == "codex") return "ChatGPT";
    if (kind == "gemini") return "Gemini";
    return "Claude";
}

std::optional<std::string> skill_message(
    std::string_view text, const std::function<std::optional<std::string>(std::string_view)>& skill_for_agent) {
    if (!skill_for_agent) return std::nullopt;
    std::string_view rest = skip_leading_whitespace(text);
    if (!rest.starts_with('/')) return std::nullopt;
    rest.remove_prefix(1);
    std::size_t name_end = 0;
    std::size_t after = rest.size();
    while (name_end < rest.size()) {
        auto step = decode_utf8(rest.substr(name_end));
        if (step.valid && is_unicode_whitespace(step.code_point)) {
            after = name_end + step.length;
            break;
        }
        name_end += step.length;
    }
    std::string_view name = rest.substr(0, name_end);
    std::string_view words = trim_unicode_whitespace(rest.substr(std::min(after, rest.size())));
    auto skill = skill_for_agent(name);
    if (!skill) return std::nullopt;
    return "[The user loaded a skill for this message. Follow it.]\n<skill>\n" + *skill + "\n</skill>\n\n" +
           (words.empty() ? std::string("Use this skill now.") : std::string(words));
}

CallUsage usage_of_news(const json::value& usage) {
    CallUsage booked;
    const auto* object = usage.if_object();
    if (!object) return booked;
    booked.input_tokens = json_count(*object, "in");
    booked.output_tokens = json_count(*object, "out");
    if (const auto* usd = object->if_contains("usd"); usd && usd->is_number()) booked.usd = usd->to_number<double>();
    if (const auto* estimated = object->if_contains("estimated"); estimated && estimated->is_bool())
        booked.estimated = estimated->get_bool();
    return booked;
}

NewsSink answer_kind_sink(const AnswerRequest& request, std::string kind) {
    return [app = request.app, reply = request.reply, extra = request.extra, pane = request.pane,
            pick = request.pick, kind = std::move(kind)](json::value value) {
        if (extra) extra(value);
        if (const auto* object = value.if_object())
            if (const auto* usage = object->if_contains("usage"))
                record_usage(*app->store, kind, pick.kind, pick.model, usage_of_news(*usage));
        reply(json::object{{"pane", pane}, {"news", std::move(value)}});
    };
}

asio::awaitable<AnswerEnd> run_claude_on_key(ClaudeKey key, const AnswerRequest& request, NewsSink sink) {
    sink(json::object{{"paid", true}});
    const std::string key_text = key.key;
    auto turn = engine_turn(request, std::move(key), sink);
    auto outcome = co_await run_engine_turn(std::move(turn));
    if (outcome) co_return AnswerEnd{};
    switch (outcome.error().kind) {
    case TurnFailure::Stopped: co_return stopped_end();
    case TurnFailure::MonthlyLimit: {
        Store& store = *request.app->store;
        auto backup = co_await runtime_of(request).run_blocking([&] { return read_backup_settings(store); });
        co_return limit_end(limit_reached_text("Claude", cap_of(backup, "claude")));
    }
    case TurnFailure::Failed: break;
    }
    co_return key_failure_end("claude", outcome.error().text, key_text);
}

asio::awaitable<AnswerEnd> run_answer_end(AnswerRequest request) {
    App& app = *request.app;
    Store& store = *app.store;
    Runtime& runtime = runtime_of(request);
    const std::string kind = request.pick.kind;

    if (!request.messages.empty() && request.messages.back().is_user())
        if (auto loaded = skill_message(request.messages.back().text, app.skill_for_agent))
            request.messages.back().text = std::move(*loaded);

    auto checking = refusal_before_answer(request);
    if (auto refusal = co_await std::move(checking)) co_return std::move(*refusal);

    // Each step that waits may have let a stop of the pane in.
    auto stopped = [&request] { return request.stop.is_cancelled(); };
    if (kind == "claude") {
        const KeyNeed need = request.use_key ? KeyNeed::Required : KeyNeed::IfAllowed;
        auto key = co_await runtime.run_blocking([&] { return claude_cli_key(store, need); });
        if (stopped()) co_return stopped_end();
        if (!key) co_return failed_end(std::move(key.error()), true);
        if (*key) {
            auto sink = answer_kind_sink(request, "api");
            co_return co_await run_claude_on_key(std::move(**key), request, std::move(sink));
        }
    }

    std::optional<std::string> saved_key;
    if (kind == "claude" || kind == "gemini" || kind == "codex")
        saved_key = co_await runtime.run_blocking([&] { return read_api_key(store, kind); });
    if (stopped()) co_return stopped_end();

    if (request.use_key) {
        if (!saved_key) co_return failed_end(std::string(kNoKeyText));
        co_return co_await pay_with_key(request, std::move(*saved_key));
    }
    co_return co_await answer_on_plan(request, std::move(saved_key));
}

asio::awaitable<json::object> run_answer(AnswerRequest request) {
    auto running = run_answer_end(std::move(request));
    AnswerEnd end = co_await std::move(running);
    co_return std::move(end.record);
}

void stop_pane_answer(App& app, std::string_view pane) {
    if (app.engine_state) stop_chat(*app.engine_state, pane);
    std::optional<CancelToken> answer;
    {
        std::lock_guard guard(app.answers_lock);
        if (auto found = app.answers.find(std::string(pane)); found != app.answers.end()) answer = found->second;
    }
    if (answer) answer->cancel();
}

}  // namespace qv
