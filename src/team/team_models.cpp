/*
 * Chooses a company and model for a team turn, runs the turn, and moves on to another company when
 * a plan has run out of usage. pick_team_model drives it: it reads the stored company order, picks
 * a model that matches the tier, and runs one answer whose news flows through the sink of
 * add_team_usage into the job's counters and a shared text. Companies that ran out are remembered
 * in the job, so its other tasks skip them too. The settings functions read, check and save the
 * order and the number of parallel tasks. Changes to the job happen under its lock, which is not
 * held while an answer runs.
 */
#include "team/team_models.h"

#include "agents/claude_turns.h"
#include "agents/prompt_texts.h"
#include "answer/answer_runner.h"
#include "answer/relay.h"
#include "models/model_groups.h"
#include "util/json_member.h"
#include "util/runtime.h"

#include <algorithm>

namespace qv {

namespace {

constexpr std::string_view kBadOrderText = "That order is not valid";
constexpr std::uint32_t kMostParallel = 3;

// Per tier of kTeamTiers, in that order.
struct TierRow {
    std::string_view level;
    // Per company of kTeamCompanies: the words that find its model, tried in order.
    std::array<std::vector<std::string_view>, 3> words;
};

// Indexes by the tier's numeric value, so the rows, the enumerators and kTeamTiers must stay in
// one order; a new tier needs a row here.
const TierRow& tier_row(TeamTier tier) {
    static const std::array<TierRow, kTeamTiers.size()> table = {{
        {"high", {{{"opus"}, {"astra"}, {"neon"}}}},
        {"medium", {{{"sonnet"}, {"sol"}, {"neon"}}}},
        {"low", {{{"haiku"}, {"mini", "sol"}, {"hydrogen", "flash"}}}},
    }};
    return table[static_cast<std::size_t>(tier)];
}

bool is_company(std::string_view text) {
    return std::ranges::find(kTeamCompanies, text) != kTeamCompanies.end();
}

std::vector<std::string> default_order() {
    return {kTeamCompanies.begin(), kTeamCompanies.end()};
}

// Reads a stored order leniently: entries that are not known companies are dropped, and companies
// it lacks are added at the end. A list naming only the last of kTeamCompanies gives that one
// first, then the others in their usual order. A repeated company stays repeated, which only makes
// the choice look at it twice.
std::vector<std::string> complete_order(const json::value* stored) {
    if (!stored || !stored->is_array()) return default_order();
    std::vector<std::string> order;
    for (const auto& item : stored->get_array())
        if (item.is_string() && is_company(item.get_string())) order.emplace_back(item.get_string());
    for (auto company : kTeamCompanies)
        if (std::ranges::find(order, company) == order.end()) order.emplace_back(company);
    return order;
}

// Brings the count into 1 to kMostParallel: 0 gives 1, 2 stays 2 and 9 gives 3. The minimum is
// taken in 64 bits before narrowing, so a huge number can't wrap round to a small one.
std::uint32_t clamp_parallel(std::uint64_t parallel) {
    if (parallel == 0) return 1;
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(parallel, kMostParallel));
}

// The caller must have checked that `models` is an array. The first group with the company's id
// decides, even if a later one has the same id.
const json::array* group_models(const json::value& models, std::string_view company) {
    for (const auto& group : models.get_array())
        if (const json::string* id = json_text(group, "id"); id && *id == company) return json_array(group, "models");
    return nullptr;
}

// Prefers the tier's level where the model lists it, else the model's own level, which may be
// absent.
std::optional<std::string> model_level(const json::object& model, std::string_view wanted) {
    if (json_holds_text(json_array(model, "levels"), wanted)) return std::string(wanted);
    return json_optional_text(model, "level");
}

std::string no_company_text(TeamTier tier, bool some_out) {
    return "No company has usage left for " + std::string(team_tier_text(tier)) + " work" +
           (some_out ? ": every plan is out" : " (the model list is empty)");
}

}  // namespace

const std::vector<std::string>& TeamSettings::order_for(TeamTier tier) const {
    return order[static_cast<std::size_t>(tier)];
}

TeamSettings read_team_settings(Store& store) {
    TeamSettings settings;
    auto stored = read_setting(store, "team");
    const json::object* team = stored ? stored->if_object() : nullptr;
    const json::value* order = team ? team->if_contains("order") : nullptr;
    const json::object* tiers = order ? order->if_object() : nullptr;
    // Slot i belongs to kTeamTiers[i], while order_for indexes by the enum value, so both orders
    // must agree. A missing tier gets the default order.
    for (std::size_t i = 0; i < kTeamTiers.size(); ++i)
        settings.order[i] = complete_order(tiers ? tiers->if_contains(team_tier_text(kTeamTiers[i])) : nullptr);
    const json::value* parallel = team ? team->if_contains("parallel") : nullptr;
    std::uint64_t count = 3;
    // Boost.JSON parses a whole number as int64 when it fits and as uint64 only above that, so
    // both kinds are tested. A negative number, a fraction or a text leaves the default of 3.
    if (parallel && parallel->is_uint64()) count = parallel->get_uint64();
    if (parallel && parallel->is_int64() && parallel->get_int64() >= 0)
        count = static_cast<std::uint64_t>(parallel->get_int64());
    settings.parallel = clamp_parallel(count);
    return settings;
}

json::object team_settings_json(const TeamSettings& settings) {
    json::object order;
    for (std::size_t i = 0; i < kTeamTiers.size(); ++i) {
        json::array companies;
        for (const auto& company : settings.order[i]) companies.emplace_back(company);
        order[team_tier_text(kTeamTiers[i])] = std::move(companies);
    }
    return json::object{{"order", std::move(order)}, {"parallel", settings.parallel}};
}

// Checks the shape only, a map whose values are lists of texts; whether the tiers and companies
// exist is left to save_team_settings.
std::expected<TeamOrder, std::string> JsonRead<TeamOrder>::read(const json::value& value) {
    if (!value.is_object()) return std::unexpected(invalid_type_text(value, "a map"));
    for (const auto& member : value.get_object()) {
        auto companies = read_json<std::vector<std::string>>(member.value());
        if (!companies) return std::unexpected(std::move(companies.error()));
    }
    return TeamOrder{value.get_object()};
}

std::expected<void, std::string> save_team_settings(Store& store, const TeamOrder& order, std::uint64_t parallel) {
    // One unknown tier or company refuses the whole order before anything is written. get_array
    // below relies on the reader of TeamOrder having checked that each value is a list. Leaving
    // out a tier or company is allowed, since read_team_settings fills the gaps.
    for (const auto& member : order.tiers) {
        if (!team_tier_of(member.key())) return std::unexpected(std::string(kBadOrderText));
        for (const auto& company : member.value().get_array())
            if (!company.is_string() || !is_company(company.get_string()))
                return std::unexpected(std::string(kBadOrderText));
    }
    json::object team{{"order", order.tiers}, {"parallel", clamp_parallel(parallel)}};
    // Replaces just the "team" entry and leaves other settings in place. The change moves `team`
    // away, so it can be applied only once.
    return update_store_file(store, "settings", [&](json::object& settings) { settings["team"] = std::move(team); });
}

// Walks the companies in order of preference and takes the first usable match, or nothing when no
// company left has one.
std::optional<TeamChoice> choose_tier_model(const json::value& models, TeamTier tier,
                                            const std::vector<std::string>& order,
                                            const std::set<std::string, std::less<>>& skipped) {
    if (!models.is_array() || models.get_array().empty()) return std::nullopt;
    const TierRow& row = tier_row(tier);
    for (const auto& company : order) {
        if (skipped.contains(company)) continue;
        // The company's place in kTeamCompanies selects its column of words, whatever its place in
        // the user's order.
        const auto column = std::ranges::find(kTeamCompanies, std::string_view(company));
        if (column == kTeamCompanies.end()) continue;
        const auto* list = group_models(models, company);
        if (!list) continue;
        // Words come before list position: the whole list is searched for one word before the next
        // is tried. For low-tier work with the words "mini" and "sol", a list of "x-sol" then
        // "x-mini" gives "x-mini".
        for (auto word : row.words[static_cast<std::size_t>(column - kTeamCompanies.begin())]) {
            for (const auto& model : *list) {
                const std::string_view id = json_text_or_empty(model, "id");
                // Matching is by case-sensitive substring, and an id containing "orchestrator" is
                // passed over even if it holds the word.
                if (id.find(word) == std::string_view::npos || id.find("orchestrator") != std::string_view::npos)
                    continue;
                return TeamChoice{.company = company,
                                  .model = std::string(id),
                                  .level = model_level(model.get_object(), row.level),
                                  .fast = false};
            }
        }
    }
    return std::nullopt;
}

NewsSink add_team_usage(TeamContext team, std::string role, std::optional<std::string> task,
                        std::shared_ptr<TeamTurnText> text) {
    // The sink owns copies of everything it needs, so it may outlive the call that made it, and it
    // keeps the job and the text alive.
    return [team = std::move(team), role = std::move(role), task = std::move(task),
            text = std::move(text)](json::value news) {
        const auto* object = news.if_object();
        if (!object) return;
        if (const auto* piece = object->if_contains("text"); piece && piece->is_string()) {
            // The text has a lock of its own, released before the job's is taken, so the two are
            // never held together here.
            std::lock_guard guard(text->lock);
            text->text.append(piece->get_string());
        }
        const auto* paid_value = object->if_contains("paid");
        const bool paid = paid_value && paid_value->is_bool() && paid_value->get_bool();
        const auto* usage_value = object->if_contains("usage");
        const bool has_usage = usage_value && usage_value->is_object();
        // News that marks the turn as paid goes on even without usage, because the task must still
        // record it.
        if (!has_usage && !paid) return;
        const CallUsage usage = has_usage ? usage_of_news(*usage_value) : CallUsage{};
        const double usd = usage.usd.value_or(0);

        TeamJob& job = *team.job;
        std::lock_guard guard(job.lock);
        // Looked up anew for each piece of news, as the pointer is good only under the lock. Null
        // for a turn without a task; its usage then counts for the role alone.
        TeamTask* found = task ? job.find_task(*task) : nullptr;
        if (has_usage) {
            RoleUsage& booked = job.roles[role];
            booked.n += 1;
            booked.tin += usage.input_tokens;
            booked.tout += usage.output_tokens;
            booked.usd += usd;
            if (found) {
                found->tin += usage.input_tokens;
                found->tout += usage.output_tokens;
                found->usd += usd;
            }
        }
        // Only ever raised here; record_task_choice lowers it when the next attempt starts.
        if (paid && found) found->paid = true;
        const auto now = std::chrono::steady_clock::now();
        // Usage news can come in quick succession. When the last snapshot is no older than
        // kUsageSnapshotGap, the counts stay booked in the job and travel with the next one sent.
        if (!job.sent || std::chrono::duration_cast<std::chrono::milliseconds>(now - *job.sent) > kUsageSnapshotGap)
            announce_team_job(*team.app, job);
    };
}

namespace {

// The worker's task records the model that works it in this round.
void record_task_choice(const TeamContext& team, const std::string& task_id, const TeamChoice& choice) {
    // Runs before each attempt, so a move to another company counts as a further round. The token
    // and dollar counts are not reset and add up over the rounds.
    change_team_job(team, [&](TeamJob& job) {
        TeamTask* task = job.find_task(task_id);
        if (!task) return;
        task->company = choice.company;
        task->model = choice.model;
        task->paid = false;
        task->round += 1;
    });
}

// One answer on the company's plan; the answer's final record.
asio::awaitable<AnswerEnd> run_team_answer(const TeamTurnRequest& request, const TeamChoice& choice,
                                           std::shared_ptr<TeamTurnText> text) {
    const TeamContext& team = request.team;
    AnswerRequest answer{.messages = request.messages,
                         .folder = request.folder,
                         .app = team.state,
                         .reply = relay_sink(*team.app),
                         .pane = request.pane,
                         .pick = Pick{.kind = choice.company,
                                      .model = choice.model,
                                      .level = choice.level,
                                      .fast = choice.fast},
                         .extra = add_team_usage(team, request.role, request.task, std::move(text)),
                         .use_key = false};
    auto answering = team.app->runtime().settle("team answer", run_answer_end(std::move(answer)));
    auto settled = co_await std::move(answering);
    // A failure to settle is given the same shape as a failed answer, so the caller has one kind
    // of result to examine.
    if (!settled) co_return AnswerEnd{json::object{{"error", settled.error()}}, TurnFailure::Failed};
    co_return std::move(*settled);
}

// Whether a failed answer's record says its plan ran out of usage.
bool ran_out_of_usage(const json::object& end, const std::string& error) {
    // Either sign is enough: the record's own "out" flag, or an error text that reads like a usage
    // limit.
    const auto* out_value = end.if_contains("out");
    return (out_value && out_value->is_bool() && out_value->get_bool()) || usage_limit_regex(error);
}

// Skips the company for the rest of the job and tells the job, and the
// worker's task, where the work goes next.
void move_past_company(const TeamTurnRequest& request, const TeamChoice& choice, const json::value& models,
                       const std::vector<std::string>& order, std::set<std::string, std::less<>> skipped) {
    // `skipped` is a copy, extended only to name the next company in the note. The job's own set
    // changes under the lock below, and the next round chooses afresh from it.
    skipped.insert(choice.company);
    const auto next = choose_tier_model(models, request.tier, order, skipped);
    const std::string label = company_name(choice.company);
    const std::string note = next ? label + " is out of usage, so this moved to " + company_name(next->company) + "."
                                  : label + " is out of usage and no other company can take it.";
    change_team_job(request.team, [&](TeamJob& job) {
        job.out_of_usage.insert(choice.company);
        if (request.task) {
            if (TeamTask* task = job.find_task(*request.task)) {
                task->moved.push_back(choice.company);
                task->note = note;
            }
        }
        job.notes.push_back(note);
    });
}

}  // namespace

// Tries companies until an answer succeeds, is stopped, fails for a reason other than usage, or no
// company is left. Each retry first adds the company just used to the job's out_of_usage set, and
// companies in that set are not chosen, so the loop must end.
asio::awaitable<std::expected<TeamTurn, TurnError>> pick_team_model(TeamTurnRequest request) {
    const TeamContext& team = request.team;
    Store& store = *team.state->store;
    // Read once, away from the coroutine's own thread, so a change to the settings during the turn
    // doesn't alter its order.
    auto settings = co_await team.app->runtime().run_blocking([&store] { return read_team_settings(store); });
    const std::vector<std::string> order = settings.order_for(request.tier);
    for (;;) {
        std::set<std::string, std::less<>> out;
        json::value models;
        {
            // Read again each round, because another task of the job may have found a plan empty
            // meanwhile. The block ends before the co_await below: a mutex must not stay locked
            // across a suspension.
            std::lock_guard guard(team.job->lock);
            out = team.job->out_of_usage;
            models = read_models_file(*team.state);
        }
        std::optional<TeamChoice> choice;
        // A preferred choice goes ahead of the user's order and is not checked against the model
        // list, but it too is dropped once its company is out.
        if (request.preferred && !out.contains(request.preferred->company)) choice = request.preferred;
        else choice = choose_tier_model(models, request.tier, order, out);
        if (!choice) co_return std::unexpected(no_company_text(request.tier, !out.empty()));
        if (request.task) record_task_choice(team, *request.task, *choice);

        // A fresh text for each attempt, so pieces from an answer that broke off don't end up in
        // front of the next one.
        auto text = std::make_shared<TeamTurnText>();
        const AnswerEnd end = co_await run_team_answer(request, *choice, text);
        const auto* error_value = end.record.if_contains("error");
        const bool failed = error_value && error_value->is_string();
        const std::string error = failed ? std::string(error_value->get_string()) : std::string();
        // Sent for each attempt, failed ones included, so one call may report several ends for the
        // same pane.
        emit_team_turn_end(*team.app, request.pane, error);
        if (!failed) {
            std::lock_guard guard(text->lock);
            co_return TeamTurn{.text = std::move(text->text), .choice = std::move(*choice)};
        }
        // Tested before the usage check, so a turn the user stopped is not started again with
        // another company.
        if (end.failure == TurnFailure::Stopped) co_return std::unexpected(turn_stopped());
        if (!ran_out_of_usage(end.record, error)) co_return std::unexpected(error);
        move_past_company(request, *choice, models, order, out);
    }
}

}  // namespace qv
