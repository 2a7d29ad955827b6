// The speed test of the persona's models: five made-up screen tasks on three
// built-in pictures, sent to each chosen model in turn; the model that hits
// the most targets, soonest, is stored as the winner that "auto" uses.
#pragma once

#include "screen/model/model_list.h"
#include "util/json.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

struct App;

// One model's result in a run.
struct SpeedTestRow {
    std::string id;
    std::string name;
    std::vector<bool> hits;  // one per task, in task order
    std::uint64_t first_ms = 0;
    std::uint64_t total_ms = 0;
    // Whether any of its calls answered; a model that never did loses every tie.
    bool answered = false;
};

// The five tasks {image, ask, box}, as the program keeps them.
[[nodiscard]] std::string_view speed_test_tasks();

// The built-in picture of that name ("settings", "browser", "files") as PNG bytes.
[[nodiscard]] std::optional<std::string> speed_test_picture(std::string_view name);

// For each id in order, the offered model with that id; others are skipped.
[[nodiscard]] std::vector<PemmoModel> speed_test_models(App& app, const std::vector<std::string>& ids);

// {models, tasks, messages, names}: what a run would send. Runs nothing.
[[nodiscard]] json::object pemmo_test_plan(App& app, const std::vector<std::string>& ids);

// The index of the winning row: most hits, then a row that answered at all,
// then the smaller firstMs, then the smaller totalMs, then the earlier row.
// `rows` must not be empty.
[[nodiscard]] std::size_t speed_test_winner(const std::vector<SpeedTestRow>& rows);

// Runs every task on every model, stores the winner and the rows, and
// answers as the model commands do. Holds the screen job slot throughout.
[[nodiscard]] boost::asio::awaitable<std::expected<json::object, std::string>> run_model_speed_test(
    std::shared_ptr<App> app, std::vector<std::string> ids);

// How long one call may take before it is stopped, and the grace it then gets.
inline constexpr std::chrono::milliseconds kSpeedTestCallLimit{90'000};
inline constexpr std::chrono::milliseconds kSpeedTestStopGrace{5'000};
[[nodiscard]] std::chrono::milliseconds speed_test_call_limit();
[[nodiscard]] std::chrono::milliseconds speed_test_stop_grace();

}  // namespace qv
