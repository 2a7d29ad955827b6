// The runs other computers started here: the table and its owners, the
// record of every run id ever started, the answer task, the news that
// `watch` hands out, and stopping.
#pragma once

#include "core/chat_records.h"
#include "core/news.h"
#include "far/far.h"
#include "util/json.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

namespace asio = boost::asio;

// Ended runs kept besides the working ones, and for how long at most.
inline constexpr std::size_t kKeptEndedRuns = 50;
inline constexpr std::chrono::seconds kEndedRunLife{86'400};
// One `watch` hands out at most this many items, and waits this long for one.
inline constexpr std::size_t kWatchItems = 500;
inline constexpr std::chrono::seconds kWatchWait{5};

inline constexpr std::string_view kAnswerStoppedThereText = "The answer stopped on that computer";
inline constexpr std::string_view kNotYoursText = "That is not yours";

// A refusal of a work request: its status and the user's sentence.
struct WorkRefusal {
    unsigned status = 400;
    std::string text;
};
using WorkAnswer = std::expected<json::value, WorkRefusal>;

// What the answer of a run is asked with.
struct HostedAsk {
    Pick pick;
    std::vector<Message> messages;
    bool use_key = false;
    std::optional<std::string> folder;
    std::string approve = "ask";
};

// "far:{asker}:{pane}", when each part is 1 to 80 ASCII letters, digits or '-'.
[[nodiscard]] std::optional<std::string> far_pane_key(std::string_view asker, std::string_view pane);

// The answer about a run this computer does not hold for the asker.
[[nodiscard]] std::string far_closed_note(Far& far);

// The run named exactly by the body's `run` and owned by `asker`; else 410
// with the closed note.
[[nodiscard]] std::expected<std::shared_ptr<HostedRun>, WorkRefusal> find_hosted_run(Far& far, const json::value& body,
                                                                                     std::string_view asker);

// Starts the run (or answers {"again": true} for the asker's own repeat);
// 403 for another computer's id, 410 for an id started here before, 500 when
// the record of run ids cannot be saved.
[[nodiscard]] WorkAnswer start_hosted_run(const std::shared_ptr<Far>& far, std::string_view asker, std::string run_id,
                                          std::string pane_key, HostedAsk ask);

// The sink the run's answer reports to.
[[nodiscard]] NewsSink far_news_sink(const std::shared_ptr<Far>& far, std::shared_ptr<HostedRun> run);

// The `watch` answer from item `from` on: at most kWatchItems items, the
// end record once they reach the last item; waits up to kWatchWait for one.
[[nodiscard]] asio::awaitable<json::value> hand_out_news(std::shared_ptr<HostedRun> run, std::size_t from);

// Begins stopping the run and returns at once.
void cancel_hosted_run(const std::shared_ptr<Far>& far, std::shared_ptr<HostedRun> run);

[[nodiscard]] bool run_finished(HostedRun& run);

// The runs of the pane key that have not ended.
[[nodiscard]] std::vector<std::shared_ptr<HostedRun>> open_runs_of_pane(const HostedRuns& runs, std::string_view pane_key);

// Stops every run of that computer that has not ended.
void stop_far_runs_of(const std::shared_ptr<Far>& far, std::string_view device);

}  // namespace qv
