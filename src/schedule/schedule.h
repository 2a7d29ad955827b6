// Scheduled prompts: the tasks of the store `schedule`, which are due, and
// each task's next run. The page sends the runs itself; nothing here starts
// one. Every change holds the Store lock from the read to the save, so two
// overlapping polls never claim the same run. `now` is Unix seconds.
#pragma once

#include "core/store.h"
#include "schedule/run_times.h"

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

struct Task {
    std::string id;
    std::string name;
    std::string prompt;
    json::value pick;
    std::optional<std::string> folder;
    std::optional<std::string> project;
    When when;
    bool on = true;
    bool done = false;
    std::int64_t made = 0;
    std::optional<std::int64_t> last;
    std::optional<std::int64_t> ran;
};

// The twelve keys in their order; folder, project, last and ran left out when none.
[[nodiscard]] json::object task_json(const Task& task);

// `last` when set and not before `made`, else `made`.
[[nodiscard]] std::int64_t start_point(const Task& task);

// The milliseconds the page waits between two polls of schedule_due.
inline constexpr std::int64_t kScheduleTickMs = 30'000;
// A missed time older than this does not run any more.
inline constexpr std::int64_t kMissedRunWindow = 604'800;
// How far ahead a task's next run is looked for.
inline constexpr std::int64_t kNextRunWindow = 691'200;
// How far ahead a one-off time may lie.
inline constexpr std::int64_t kOnceWindow = 34'560'000;

inline constexpr std::string_view kTaskGoneText = "That task is not there any more";

// {now, tick, tasks}: every readable task in stored order with its `next`.
[[nodiscard]] json::object schedule_next_runs(std::span<const Task> tasks, std::int64_t now);

// The readable tasks of the store; empty when it cannot be read.
[[nodiscard]] std::vector<Task> load_schedule(Store& store);

[[nodiscard]] json::object schedule_list(Store& store, std::int64_t now);
// Claims the runs that are due and answers the claimed tasks.
[[nodiscard]] std::expected<json::array, std::string> schedule_due(Store& store, std::int64_t now);
[[nodiscard]] std::expected<json::object, std::string> schedule_run(Store& store, std::string_view id, std::int64_t now);
[[nodiscard]] std::expected<json::object, std::string> schedule_pause(Store& store, std::string_view id, bool on,
                                                                      std::int64_t now);
[[nodiscard]] std::expected<json::object, std::string> schedule_delete(Store& store, std::string_view id,
                                                                       std::int64_t now);
// Checks the task as the page sent it, then stores it new or changed.
[[nodiscard]] std::expected<json::object, std::string> schedule_save(Store& store, const Task& sent, std::int64_t now);

template <>
struct JsonRead<Task> {
    static std::expected<Task, std::string> read(const json::value& value);
};

}  // namespace qv
