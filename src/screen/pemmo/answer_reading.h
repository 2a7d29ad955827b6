// Reading the persona model's answer: the command line it gives and the
// `say "..."` line that goes with it, both in the finished answer and while
// it streams in, so the first command can run and its line be spoken
// before the model is done. Every line is read with the step grammar.
#pragma once

#include "core/news.h"
#include "util/json.h"
#include "util/oneshot.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

// Called at most once per model call with the say text (none when the
// answer has none) and the answer's first command line.
using SayCallback = std::function<void(std::optional<std::string> say, const std::string& first_line)>;

// The first trimmed line that parses as a command other than `say`; a
// `say` line only when the answer is complete and holds nothing else.
// While not `complete` the last line is left out, as it may still grow.
// Lines that begin with three backticks never count.
[[nodiscard]] std::optional<std::string> first_command_line(std::string_view text, bool complete);

// The first command line of a streaming answer: a finished line, or the
// unfinished last line once it is a pointing command whose closing quote has
// arrived (such as click 410 220 "Save").
[[nodiscard]] std::optional<std::string> streamed_command_line(std::string_view text);

// The text of the first `say` line, trimmed. While not `complete` the last
// line counts only once its closing quote has arrived.
[[nodiscard]] std::optional<std::string> say_line_text(std::string_view text, bool complete);

// The text of a `done` line, trimmed, which may be empty; none for any other line.
[[nodiscard]] std::optional<std::string> done_text(std::string_view line);

// Every trimmed line of the text that parses as a command, in order; lines
// that begin with three backticks are skipped.
[[nodiscard]] std::vector<std::string> command_lines(std::string_view text);

// What a finished model call gave.
struct WatchedAnswer {
    std::string text;
    // Milliseconds to the first command line when it was found while
    // streaming, else the whole call's.
    std::uint64_t ms = 0;
    bool first_found = false;
};

// An answer is kept up to this size; what streams in after it is dropped.
inline constexpr std::size_t kMostAnswerBytes = 1 << 20;

// The streamed answer of one model call. Thread-safe; `on_say` is called
// with the watch's lock held, so it must not call back into the watch.
// Each piece is read once: a line is looked at when it is finished, and the
// unfinished last line only when a piece ends it with a quote.
class AnswerWatch {
public:
    using Clock = std::chrono::steady_clock;

    // `early` gets the first command line once, as soon as it has streamed in.
    AnswerWatch(std::optional<OneshotSender<std::string>> early, SayCallback on_say, Clock::time_point started);

    // One news value of the call; only a value whose "text" is a string counts.
    void take(const json::value& news);
    // The first command line, once found while streaming.
    [[nodiscard]] std::optional<std::string> first_line();
    // Once the call has finished: drops `early` and makes the say call from
    // the whole answer when it was not made while streaming.
    [[nodiscard]] WatchedAnswer close(Clock::time_point now = Clock::now());
    // Once the call was stopped: drops `early` and `on_say` unused, so what
    // the call still gives reaches nobody.
    void drop();

private:
    // Under the lock.
    void finished_line(std::string_view line);
    void found_first(std::string_view line);
    void look_for_say(bool tail_may_close);

    std::mutex m_lock;
    std::string m_text;
    // Where the unfinished last line begins, and the quotes it holds so far.
    std::size_t m_tail_start = 0;
    std::size_t m_tail_quotes = 0;
    // The finished lines before this offset were looked at for a say line.
    std::size_t m_say_checked = 0;
    bool m_full = false;  // a piece went past kMostAnswerBytes
    std::optional<std::string> m_first_line;
    bool m_first_found = false;
    std::uint64_t m_first_ms = 0;
    std::optional<OneshotSender<std::string>> m_early;
    SayCallback m_on_say;
    Clock::time_point m_started;
};

// The sink handed to the model call: feeds every value into the watch.
[[nodiscard]] NewsSink helper_answer_watch(std::shared_ptr<AnswerWatch> watch);

}  // namespace qv
