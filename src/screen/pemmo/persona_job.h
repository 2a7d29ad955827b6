// The persona Pemmo doing one task on the screen for one chat pane: it
// looks, asks its model for the next command line, runs that line through
// the same screen run as the agents' screen_do, and repeats, at most eight
// times, until the model says done, answers in words, or something stops it.
//
// At most one job (or speed test) runs in the whole program: the job holds
// the screen job slot from its start to its end. No lock is held across a
// wait; the pane's switch and mode are read through the pane screen table
// at every check.
#pragma once

#include "core/app.h"
#include "core/news.h"
#include "screen/model/model_list.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qv {

struct Speech;
struct TalkState;

// How the job watches a model call; shorter in tests.
struct PemmoTimings {
    // The switch and the mode are checked this often while the model thinks.
    std::chrono::milliseconds check_every{150};
    // A call still going after this long is stopped.
    std::chrono::milliseconds limit{90'000};
    // A stopped call may take this long to end before it is left behind.
    std::chrono::milliseconds grace{5'000};
};

struct PemmoJob {
    std::string pane;
    std::string task;     // as the user typed it
    std::string earlier;  // earlier turns of the chat, one a line; may be empty
    PemmoModel model;
    NewsSink news;  // every value reaches the chat as {pane, news}
    std::shared_ptr<App> app;
    // Talk-back, and the voice it speaks with, woken at every step; either may be null.
    std::shared_ptr<TalkState> talk;
    std::shared_ptr<Speech> speech;
    PemmoTimings timings{};
};

struct PemmoDone {
    std::string chat_text;
    std::string speech_text;  // may be empty: nothing is said
    std::vector<std::string> steps;
    std::vector<std::string> reports;
    bool finished = false;  // the model ended the task itself
};

// Why a job failed: the chat's Stop ended it, or something went wrong.
enum class PemmoFailure : std::uint8_t { Error, Stopped };

struct PemmoFailed {
    std::string error;
    // False when the persona never got going (the first step's picture or
    // model call failed), so a chat may hand the turn to its own model.
    bool started = true;
    PemmoFailure kind = PemmoFailure::Error;
};

using PemmoOutcome = std::variant<PemmoDone, PemmoFailed>;

// Runs on the asynchronous run time. Opens the pane's tool session for the
// job's whole run, so the screen run can show its cards in the chat.
[[nodiscard]] boost::asio::awaitable<PemmoOutcome> run_pemmo_job(PemmoJob job);

// Wraps each news value V as {"pane": pane, "news": V} for `sink`.
[[nodiscard]] NewsSink pane_news_forward(std::string pane, NewsSink sink);

// The persona bar's mark of a pane that is answering, around every chat
// answer and persona job. Nothing hears it until the bar is set.
void bar_pane_busy(std::string_view pane, bool busy);
// Replaces what hears the mark; an empty one hears nothing.
void set_bar_pane_busy(std::function<void(std::string_view pane, bool busy)> hook);

inline constexpr std::string_view kStillAnsweringJobText = "This chat is still answering";
inline constexpr std::string_view kUsedAllStepsChat = "Pemmo used all its steps. Tell it to go on if it is not finished.";
inline constexpr std::string_view kUsedAllStepsSpoken = "I used all my steps. Tell me to go on if it is not finished.";
inline constexpr std::string_view kSwitchedOffText = "Pemmo was switched off.";
inline constexpr std::string_view kBackToDryRunText = "You stopped Pemmo. This chat is back to Dry run.";
// Esc twice or the bar's Stop while the chat stays in Guide.
inline constexpr std::string_view kYouStoppedText = "You stopped Pemmo.";
inline constexpr std::string_view kModeChangedText =
    "The mode was changed, so Pemmo stopped. Tell it to go on if you want.";
inline constexpr std::string_view kNoStepText = "Pemmo's model did not answer with a step.";
inline constexpr std::string_view kDryRunSpokenSuffix = " This was a dry run, so nothing was done.";
inline constexpr std::string_view kWentWrongSpoken = "Something went wrong. It is written in the chat.";
// The most steps of one job.
inline constexpr int kPemmoSteps = 8;

}  // namespace qv
