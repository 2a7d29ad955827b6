/*
 * Settles which model works the screen and guards the single slot for screen work. The choice
 * comes from the settings store, is matched against the offered list, and becomes the pick that
 * the warm-up runs with. The slot is one atomic flag for the whole program: taking it hands out a
 * permit, and the permit's end clears it.
 */
#include "screen/pemmo/pemmo_models.h"

#include "agents/engine_state.h"
#include "core/app.h"
#include "core/store.h"
#include "models/model_groups.h"
#include "models/side_calls.h"
#include "screen/step_grammar.h"

#include <atomic>

namespace qv {

namespace {

// The one permit of the screen job slot: taken while true.
std::atomic<bool> s_screen_job_taken = false;

// An entry for an id that is not offered (any more), read from the id itself.
PemmoModel model_from_id(std::string_view id) {
    // The id reads as kind|model, split at the first bar: "abc|x|y" gives the kind "abc" and the
    // model "x|y". Without a bar both defaults stay, and the text lives on only in `id`.
    std::string kind = "claude";
    std::string model(kHaikuModel);
    if (auto bar = id.find('|'); bar != std::string_view::npos) {
        kind = std::string(id.substr(0, bar));
        model = std::string(id.substr(bar + 1));
    }
    std::optional<std::string> level;
    if (model == kHaikuModel) level = "low";
    return PemmoModel{.id = std::string(id),
                      .kind = std::move(kind),
                      .model = model,
                      .name = model,
                      .note = "",
                      .level = std::move(level),
                      .confirmed = false};
}

}  // namespace

json::value read_persona_groups(App& app) { return read_models_file(app); }

PemmoModel pemmo_model_pick(App& app) {
    std::string wanted = read_setting_text(*app.store, "pemmo_model");
    if (wanted.empty() || wanted == "auto") wanted = read_setting_text(*app.store, "pemmo_winner");
    if (wanted.empty()) wanted = kHaikuId;
    for (auto& model : pemmo_model_list(read_persona_groups(app)))
        if (model.id == wanted) return std::move(model);
    return model_from_id(wanted);
}

Pick helper_pick(const PemmoModel& model) {
    return Pick{.kind = model.kind, .model = model.model, .level = model.level, .fast = false};
}

// The shared pointer is taken by value so that the coroutine itself keeps the App alive while it
// is suspended.
boost::asio::awaitable<void> warm_screen_helper(std::shared_ptr<App> app) {
    if (!app || !app->engine_state) co_return;
    std::shared_ptr<EngineState> engines = app->engine_state;
    Pick pick = helper_pick(pemmo_model_pick(*app));
    auto preparing = screen_helper_prepare(*engines, std::move(pick));
    // Only a warm-up: a failed start is met again, and reported, by the first real call.
    (void)co_await std::move(preparing);
}

json::object pemmo_models_answer(App& app) {
    json::array offered;
    for (const auto& model : pemmo_model_list(read_persona_groups(app))) offered.push_back(pemmo_model_json(model));
    // This is the raw setting, so an id that is no longer offered still shows here; `uses` holds
    // the model it resolves to.
    std::string pick = read_setting_text(*app.store, "pemmo_model");
    json::object answer;
    answer["offered"] = std::move(offered);
    answer["pick"] = pick.empty() ? std::string("auto") : pick;
    answer["winner"] = read_setting_text(*app.store, "pemmo_winner");
    answer["uses"] = pemmo_model_json(pemmo_model_pick(app));
    answer["last"] = read_setting(*app.store, "pemmo_results").value_or(nullptr);
    std::uint64_t starts = app.engine_state ? app.engine_state->starts.load() : 0;
    answer["starts"] = starts;
    return answer;
}

// The slot held so far is freed before the other permit's is taken over. Without the self check, a
// permit moved onto itself would free the slot while its job still runs.
ScreenJobPermit& ScreenJobPermit::operator=(ScreenJobPermit&& other) noexcept {
    if (this != &other) {
        release();
        m_held = std::exchange(other.m_held, false);
    }
    return *this;
}

ScreenJobPermit::~ScreenJobPermit() { release(); }

void ScreenJobPermit::release() {
    // A permit that was moved from holds false, so its destructor cannot clear a flag that now
    // belongs to another permit.
    if (std::exchange(m_held, false)) s_screen_job_taken.store(false);
}

std::optional<ScreenJobPermit> try_take_screen_job_slot() {
    bool expected = false;
    // Test and set are one atomic step, so of two callers at the same moment only one gets the
    // permit.
    if (!s_screen_job_taken.compare_exchange_strong(expected, true)) return std::nullopt;
    return ScreenJobPermit();
}

std::optional<std::pair<std::int32_t, std::int32_t>> first_action_point(std::string_view line) {
    // Only the first parsed line counts: a click at 410 220 followed by a move gives 410 and 220.
    auto parsed = parse_action_lines(line, std::nullopt);
    if (parsed.empty() || !parsed.front().action) return std::nullopt;
    const ScreenAction& action = *parsed.front().action;
    if (const auto* move = std::get_if<screen_act::Move>(&action)) return std::pair{move->x, move->y};
    if (const auto* click = std::get_if<screen_act::Click>(&action)) return std::pair{click->x, click->y};
    if (const auto* twice = std::get_if<screen_act::Double>(&action)) return std::pair{twice->x, twice->y};
    return std::nullopt;
}

}  // namespace qv
