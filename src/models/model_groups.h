// The model pickers' groups, one per company: Claude, ChatGPT, Gemini and
// the local servers. `list_model_groups` asks every source afresh at the
// same time, keeps the last good lists of companies that fail, and saves
// the result as models.json and in `App`'s cache; the rest of the program
// reads the groups without asking again.
#pragma once

#include "core/app.h"
#include "core/chat_records.h"
#include "util/json.h"
#include "util/runtime.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

namespace qv {

// What one company's source answered: its entries and the user's plan.
struct CompanyModels {
    json::array models;
    std::string plan;
};
using CompanyOutcome = std::expected<CompanyModels, std::string>;

// The four groups in the order claude, codex, gemini, local, or the store's
// sentence when models.json cannot be saved (the cache then stays as it
// was). A source still running after kModelsTimeLimit counts as failed.
[[nodiscard]] asio::awaitable<std::expected<json::array, std::string>> list_model_groups(App& app, Runtime& runtime);

// The cached groups when set, else models.json, else an empty list. Never
// fills the cache.
[[nodiscard]] json::value read_models_file(App& app);

// Whether a group of the pick's kind lists the pick's model, and, when the
// pick has a level, with that level among the entry's `levels`.
[[nodiscard]] bool find_model_entry(const json::value& groups, const Pick& pick);
// The same within one group's `models`.
[[nodiscard]] bool model_has_level(const json::value& models, const Pick& pick);

// {id, name, models, plan} from an answer, {id, name, models: [], problem}
// from a failure.
[[nodiscard]] json::object company_models_entry(std::string_view id, std::string_view name,
                                                const CompanyOutcome& outcome);

// The pickers must never wait for ever on a source that hangs.
inline constexpr auto kModelsTimeLimit = std::chrono::milliseconds(45'000);

}  // namespace qv
