/*
 * Builds the model picker's entries and the plan name for the two JSON-RPC engines. Codex is asked
 * over its handshaken connection and each listed model becomes one entry; for the other engine a
 * session is opened, its models are read and the session is parked on the agent. The pure
 * converters take loose JSON and leave out elements of the wrong shape, so only a failed start,
 * handshake, session or listing reaches the caller as an error. The table of reasoning levels is
 * shared: it filters Codex's efforts and orders Gemini's.
 */
#include "agents/codex_models.h"

#include "agents/engine_state.h"
#include "agents/rpc_sessions.h"
#include "util/json_member.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <map>
#include <vector>

namespace qv {

namespace {

// The reasoning levels in rank order.
constexpr std::array<std::string_view, 6> kLevels = {"low", "medium", "high", "xhigh", "max", "ultra"};

// The index in kLevels, so "low" gives 0 and "xhigh" gives 3; an unknown word gives nothing, which
// also makes this the test for a valid level.
std::optional<std::size_t> level_rank(std::string_view level) {
    auto found = std::find(kLevels.begin(), kLevels.end(), level);
    if (found == kLevels.end()) return std::nullopt;
    return static_cast<std::size_t>(found - kLevels.begin());
}

// Needs a second hyphen after the version: "GPT-5.1-Codex" becomes "GPT-5.1 Codex", while a bare
// "GPT-5.1" stays as it is.
const RE2& gpt_version_hyphen() {
    static const RE2 pattern(R"(^(GPT-[\d.]+)-)");
    return pattern;
}

// Next "reasoningEffort" of `efforts` at or after `next` that is a level.
std::optional<std::string> codex_effort_value(const json::array& efforts, std::size_t& next) {
    while (next < efforts.size()) {
        // The index moves on before the check, so a skipped effort is not read again and the
        // caller's next call resumes behind the one returned.
        const auto* effort = json_text(efforts[next++], "reasoningEffort");
        if (effort && level_rank(*effort)) return std::string(*effort);
    }
    return std::nullopt;
}

}  // namespace

json::object codex_model_entry(const json::value& model) {
    std::string name(json_text_or_empty(model, "displayName"));
    RE2::Replace(&name, gpt_version_hyphen(), R"(\1 )");
    bool fast = false;
    // Stays null unless a "priority" tier is found below.
    json::value fast_note;
    if (const auto* tiers = json_member(model, "serviceTiers"); tiers && tiers->is_array()) {
        for (const auto& tier : tiers->get_array()) {
            if (json_text_or_empty(tier, "id") != "priority") continue;
            fast = true;
            fast_note = json_copy(tier, "description");
            break;
        }
    }
    json::array levels;
    if (const auto* efforts = json_member(model, "supportedReasoningEfforts"); efforts && efforts->is_array()) {
        std::size_t next = 0;
        while (auto level = codex_effort_value(efforts->get_array(), next)) levels.emplace_back(*level);
    }
    return json::object{{"id", json_copy(model, "model")},
                        {"name", std::move(name)},
                        {"note", json_copy(model, "description")},
                        {"fast", fast},
                        {"fastNote", std::move(fast_note)},
                        {"level", json_copy(model, "defaultReasoningEffort")},
                        {"levels", std::move(levels)}};
}

json::array gemini_model_entries(const json::value& available_models) {
    // The base is matched lazily so that the optional suffix can claim the level: "x-pro-high"
    // gives "x-pro" and "high". A greedy base would swallow the suffix and leave the level empty.
    static const RE2 base_and_level(R"(^(.*?)(?:-(low|medium|high|xhigh))?$)");
    static const RE2 level_in_name(R"( \((Low|Medium|High|XHigh)\)$)");
    static const RE2 orchestrator(R"(^Orchestrator \((.*)\)$)");
    struct Entry {
        std::string id;
        std::string name;
        std::vector<std::string> levels;
    };
    std::vector<Entry> entries;
    if (!available_models.is_array()) return {};
    for (const auto& model : available_models.get_array()) {
        const auto* id = json_text(model, "modelId");
        if (!id || id->empty() || std::string_view(*id).starts_with("claude")) continue;
        std::string base;
        std::string level;
        if (!RE2::FullMatch(re2::StringPiece(id->data(), id->size()), base_and_level, &base, &level)) continue;
        // Variants of one model share the entry of their base id; entries keep the order in which
        // their bases first appear, and the first variant supplies the name.
        auto found = std::find_if(entries.begin(), entries.end(), [&](const Entry& e) { return e.id == base; });
        if (found == entries.end()) {
            std::string name(json_text_or_empty(model, "name"));
            // The level has to go first. "Orchestrator (A) (High)" becomes "Orchestrator (A)" and
            // then "Orchestrator A"; the other way round, the greedy group would take "A) (High"
            // and leave broken brackets.
            RE2::Replace(&name, level_in_name, "");
            RE2::Replace(&name, orchestrator, R"(Orchestrator \1)");
            entries.push_back(Entry{base, std::move(name), {}});
            // The push may have moved the vector's storage, so the iterator is taken anew.
            found = entries.end() - 1;
        }
        if (!level.empty()) found->levels.push_back(std::move(level));
    }
    json::array out;
    for (auto& entry : entries) {
        // Dereferencing the rank is sound because the pattern above captures only words that are
        // in kLevels; widen the two together.
        std::stable_sort(entry.levels.begin(), entry.levels.end(),
                         [](const std::string& a, const std::string& b) { return *level_rank(a) < *level_rank(b); });
        json::array levels;
        for (auto& level : entry.levels) levels.emplace_back(std::move(level));
        // A model without level variants has a null level and an empty list.
        json::value level = levels.empty() ? json::value() : json::value("high");
        out.push_back(json::object{{"id", entry.id},
                                   {"name", entry.name},
                                   {"note", ""},
                                   {"levels", std::move(levels)},
                                   {"level", std::move(level)}});
    }
    return out;
}

asio::awaitable<std::expected<json::array, std::string>> codex_model_list(RpcAgentRef agent) {
    if (agent->engine == RpcEngine::Codex) {
        auto handshake = rpc_initialize(agent);
        if (auto ready = co_await std::move(handshake); !ready) co_return std::unexpected(std::move(ready.error()));
        auto asking = rpc_request(agent, "model/list", json::object{{"limit", kModelListLimit}});
        auto answer = co_await std::move(asking);
        if (!answer) co_return std::unexpected(std::move(answer.error()));
        json::array entries;
        if (const auto* data = json_member(*answer, "data"); data && data->is_array())
            for (const auto& model : data->get_array()) {
                if (json_true(model, "hidden")) continue;
                entries.push_back(codex_model_entry(model));
            }
        co_return entries;
    }
    auto opening = rpc_open_session(agent, RpcOpenRequest{});
    auto session = co_await std::move(opening);
    if (!session) co_return std::unexpected(std::move(session.error()));
    json::array entries = gemini_model_entries((*session)->available_models);
    // Declared outside the lock's block so that the reference to the former spare is let go only
    // after the lock is released.
    RpcSessionRef dropped;
    {
        std::lock_guard guard(agent->spare_lock);
        dropped = std::exchange(agent->spare, *session);
    }
    co_return entries;
}

std::string codex_plan_from_account(const json::value& account_read) {
    const auto* plan = json_member(account_read, {"account", "planType"});
    if (!plan || !plan->is_string()) return std::string(kChatGptPlanName);
    std::string_view type = plan->get_string();
    // A prefix match, so longer types that begin with "pro" count as Pro too, whereas "plus" must
    // match exactly.
    if (type.size() >= 3 && type.starts_with("pro")) return "ChatGPT Pro";
    if (type == "plus") return "ChatGPT Plus";
    return std::string(kChatGptPlanName);
}

asio::awaitable<std::expected<std::pair<json::array, std::string>, std::string>> codex_plan_name(
    std::shared_ptr<EngineState> engines, RpcEngine engine) {
    auto agent = get_codex_server(*engines, engine);
    if (!agent) co_return std::unexpected(std::move(agent.error()));
    auto listing = codex_model_list(*agent);
    auto entries = co_await std::move(listing);
    if (!entries) co_return std::unexpected(std::move(entries.error()));
    // Gemini's plan name is fixed, so no account request is made.
    if (engine == RpcEngine::Gemini) co_return std::pair(std::move(*entries), std::string(kGooglePlanName));
    auto asking = rpc_request(*agent, "account/read", json::object());
    auto account = co_await std::move(asking);
    // A failed account read does not fail the call: the models are still returned, with the
    // general plan name.
    std::string plan = account ? codex_plan_from_account(*account) : std::string(kChatGptPlanName);
    co_return std::pair(std::move(*entries), std::move(plan));
}

}  // namespace qv
