/*
 * Gathers the model lists of four sources into one array of groups, and answers lookups on such
 * arrays. A refresh runs the sources side by side, each under its own time limit, and keeps a
 * failure as text in its group, so that one source cannot spoil the others. Company groups without
 * models then borrow the previously saved list before the array goes to the store and, once that
 * succeeds, to the cache. Readers take the cache under its lock; the lookups work on the array
 * they are handed.
 */
#include "models/model_groups.h"

#include "agents/claude_turns.h"
#include "agents/codex_models.h"
#include "models/local_servers.h"
#include "models/model_entries.h"
#include "models/side_calls.h"
#include "util/oneshot.h"
#include "util/scope_guard.h"
#include "util/test_limits.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <cstdlib>
#include <optional>
#include <utility>
#include <vector>

namespace qv {

namespace {


// The id ties together the group written here, the saved group that keep_last_good_lists matches
// with it, and the `kind` of a pick in find_model_entry. After a change of id, old lists and picks
// no longer match.
struct GroupName {
    std::string_view id;
    std::string_view name;
};
constexpr GroupName kClaudeGroup{"claude", "Claude"};
constexpr GroupName kCodexGroup{"codex", "ChatGPT"};
constexpr GroupName kGeminiGroup{"gemini", "Gemini"};
constexpr GroupName kLocalGroup{"local", "Local"};

std::chrono::milliseconds models_time_limit() {
    return shortened_in_tests("QUORVANE_TEST_MODELS_MS", kModelsTimeLimit);
}

std::string too_long_text(std::string_view name) {
    return std::string(name) + " took too long to list its models";
}

// The work's result, or none when `limit` passed first; the work is then
// stopped at its current wait, which runs its scope guards.
template <class T>
asio::awaitable<std::optional<T>> within(std::chrono::milliseconds limit, asio::awaitable<T> work) {
    using asio::experimental::awaitable_operators::operator||;
    // A source that answers with an error still wins the race, because the error is a value and
    // not an exception. So index 0 covers success and failure, and index 1 means the timer.
    auto winner = co_await (std::move(work) || sleep_for(limit));
    if (winner.index() == 1) co_return std::nullopt;
    co_return std::move(std::get<0>(winner));
}

// An answer without a "models" array still counts as a success, with an empty list and the plan
// name; keep_last_good_lists may then fill the list from the last save.
asio::awaitable<CompanyOutcome> claude_source(Runtime& runtime) {
    auto started = side_call_claude(runtime);
    if (!started) co_return std::unexpected(std::move(started.error()));
    ClaudeRef process = std::move(*started);
    // The child serves this one question, however the wait for it ends.
    ScopeGuard kill([process] { kill_child_group(*process->child); });
    auto answer = co_await claude_control_ask(*process);
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    CompanyModels company{.plan = claude_plan_name(*answer)};
    if (answer->is_object()) {
        const auto& object = answer->get_object();
        if (const auto* models = object.if_contains("models"); models && models->is_array())
            company.models = claude_model_options(models->get_array());
    }
    co_return company;
}

// The models and the plan that the Codex app server or agy reports.
asio::awaitable<CompanyOutcome> agent_source(std::shared_ptr<EngineState> engines, RpcEngine engine) {
    if (!engines) co_return std::unexpected(std::string(kAgentsNotStartedText));
    auto listing = codex_plan_name(std::move(engines), engine);
    auto listed = co_await std::move(listing);
    if (!listed) co_return std::unexpected(std::move(listed.error()));
    co_return CompanyModels{.models = std::move(listed->first), .plan = std::move(listed->second)};
}

// Every server is asked at the same time; the entries keep the servers' order.
asio::awaitable<json::array> local_source(Runtime& runtime, StoreRef store) {
    std::vector<OneshotReceiver<json::array>> answers;
    for (auto& server : local_servers(*store)) {
        auto [sender, receiver] = make_oneshot<json::array>();
        answers.push_back(std::move(receiver));
        // Each task owns its server and sender and has its own `store` handle, so it does not lean
        // on this coroutine's locals; `runtime` is a reference and must outlive the tasks.
        runtime.spawn("local models",
                      [&runtime, store, server = std::move(server), sender = std::move(sender)]() mutable
                      -> asio::awaitable<void> {
                          auto choices = local_model_choices(runtime, *store, server);
                          sender.send(co_await std::move(choices));
                      });
    }
    json::array entries;
    // Taken in server order: when the second server answers first, its entries wait in their
    // receiver until the first is done.
    for (auto& answer : answers) {
        auto got = co_await answer.receive();
        if (!got) continue;
        for (auto& entry : *got) entries.push_back(std::move(entry));
    }
    co_return entries;
}

// Folds two layers of failure into one: an outer none becomes a sentence such as "Gemini took too
// long to list its models", while an inner error passes through unchanged.
CompanyOutcome timed(std::optional<CompanyOutcome> outcome, std::string_view name) {
    if (!outcome) return std::unexpected(too_long_text(name));
    return std::move(*outcome);
}

// A failed company shows the models it listed last, beside its problem.
void keep_last_good_lists(json::array& groups, const json::value& previous) {
    if (!previous.is_array()) return;
    for (auto& group_value : groups) {
        auto& group = group_value.as_object();
        const json::value id = group.at("id");
        // Local servers are exempt: old entries would offer models that no server listed this
        // time.
        if (id == json::value(kLocalGroup.id)) continue;
        const auto* models = group.if_contains("models");
        // Looks only at the list and not at "problem", so a success that listed no models gets the
        // old list too.
        if (models && models->is_array() && !models->get_array().empty()) continue;
        for (const auto& old : previous.get_array()) {
            if (!old.is_object()) continue;
            const auto* old_id = old.get_object().if_contains("id");
            if (!old_id || *old_id != id) continue;
            // Only the list is taken over; "problem" stays and the old "plan" does not come back.
            // The merged list is saved again, so it lasts through several failures in a row.
            if (const auto* old_models = old.get_object().if_contains("models")) group["models"] = *old_models;
            break;
        }
    }
}

}  // namespace

asio::awaitable<std::expected<json::array, std::string>> list_model_groups(App& app, Runtime& runtime) {
    using asio::experimental::awaitable_operators::operator&&;
    // Must be read before the save below, which replaces the same entry of the store.
    const json::value previous = read_store_file_locked(*app.store, "models").value_or(json::array());
    const auto limit = models_time_limit();

    // These calls only create the coroutines. Work and timers start at the co_await, so the whole
    // wait is about one limit at most and not four. An exception would make && cancel the rest,
    // but a reported failure is a value and does not.
    auto claude = within(limit, claude_source(runtime));
    auto codex = within(limit, agent_source(app.engine_state, RpcEngine::Codex));
    auto gemini = within(limit, agent_source(app.engine_state, RpcEngine::Gemini));
    auto local = within(limit, local_source(runtime, app.store));
    auto [claude_outcome, codex_outcome, gemini_outcome, local_entries] =
        co_await (std::move(claude) && std::move(codex) && std::move(gemini) && std::move(local));

    json::array groups;
    groups.push_back(company_models_entry(kClaudeGroup.id, kClaudeGroup.name,
                                          timed(std::move(claude_outcome), kClaudeGroup.name)));
    groups.push_back(
        company_models_entry(kCodexGroup.id, kCodexGroup.name, timed(std::move(codex_outcome), kCodexGroup.name)));
    groups.push_back(company_models_entry(kGeminiGroup.id, kGeminiGroup.name,
                                          timed(std::move(gemini_outcome), kGeminiGroup.name)));
    // The local source never fails: a server that does not answer lists nothing.
    groups.push_back(company_models_entry(kLocalGroup.id, kLocalGroup.name,
                                          CompanyModels{.models = local_entries.value_or(json::array()), .plan = ""}));

    keep_last_good_lists(groups, previous);

    if (auto saved = save_store_file_locked(*app.store, "models", groups); !saved)
        co_return std::unexpected(std::move(saved.error()));
    {
        std::lock_guard guard(app.model_groups_lock);
        app.model_groups = groups;
    }
    co_return groups;
}

json::value read_models_file(App& app) {
    {
        // The cached array is copied under the lock, which is free again before the store is read.
        std::lock_guard guard(app.model_groups_lock);
        if (app.model_groups) return *app.model_groups;
    }
    return read_store_file_locked(*app.store, "models").value_or(json::array());
}

// An entry with the right id but without the level does not end the search, so a second entry with
// that id is tried too. Model "m" with level "high" fails on an entry "m" that lists only "low";
// without a level the id is enough.
bool model_has_level(const json::value& models, const Pick& pick) {
    if (!models.is_array()) return false;
    for (const auto& entry : models.get_array()) {
        if (!entry.is_object()) continue;
        const auto* id = entry.get_object().if_contains("id");
        if (!id || !id->is_string() || id->get_string() != pick.model) continue;
        if (!pick.level) return true;
        const auto* levels = entry.get_object().if_contains("levels");
        if (!levels || !levels->is_array()) continue;
        for (const auto& level : levels->get_array())
            if (level.is_string() && level.get_string() == *pick.level) return true;
    }
    return false;
}

bool find_model_entry(const json::value& groups, const Pick& pick) {
    if (!groups.is_array()) return false;
    for (const auto& group : groups.get_array()) {
        if (!group.is_object()) continue;
        const auto* id = group.get_object().if_contains("id");
        if (!id || !id->is_string() || id->get_string() != pick.kind) continue;
        const auto* models = group.get_object().if_contains("models");
        if (models && model_has_level(*models, pick)) return true;
    }
    return false;
}

json::object company_models_entry(std::string_view id, std::string_view name, const CompanyOutcome& outcome) {
    json::object entry;
    entry["id"] = id;
    entry["name"] = name;
    if (outcome) {
        entry["models"] = outcome->models;
        entry["plan"] = outcome->plan;
    } else {
        entry["models"] = json::array();
        entry["problem"] = outcome.error();
    }
    return entry;
}

}  // namespace qv
