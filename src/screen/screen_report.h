// What a screen run tells: the answer text for the agent, built from the
// runner's report, and the growing list of lines the chat shows while the
// run goes. Text that was typed and may be a secret is never repeated: its
// line shows only how long it was.
#pragma once

#include "core/news.h"
#include "screen/action_runner.h"

#include <cstddef>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace qv {

// A line of a run that went wrong, as the chat may show it, and why: a
// phrase such as "was not understood: x 2000 is outside the picture".
struct WrongLine {
    std::string line;
    std::string why;
    bool operator==(const WrongLine&) const = default;
};

// The answer of one screen call and its end word: the runner's stop reason
// code, "not allowed" or "stopped" from the Drive card; none when it ended normally.
struct ScreenDoAnswer {
    std::string text;
    std::optional<std::string> end;
    // Whether any line was done (in a dry run: would run): a run whose lines
    // were all refused, misread or failed did nothing.
    bool did = true;
    // The first line that went wrong; a no of the user's is not one.
    std::optional<WrongLine> wrong;
    bool operator==(const ScreenDoAnswer&) const = default;
};

// The error text, or the answer.
using ScreenDoResult = std::expected<ScreenDoAnswer, std::string>;

// "Dry run", "Guide", "Drive".
[[nodiscard]] std::string_view screen_mode_name(ScreenMode mode);

// "[hidden, N characters]", N counting characters, not bytes.
[[nodiscard]] std::string hidden_text(std::string_view typed);

// The question the runner asks before typing into a password field; a type
// line asked about with it went into one.
[[nodiscard]] bool is_password_question(std::string_view reason);

// Whether a command line types text that must not be repeated: its text
// looks like a secret, the goal names one, or it went into a password field.
[[nodiscard]] bool hides_typing(std::string_view line, std::string_view goal, bool password_field);

// The line as chats, cards and reports may show it: a hidden type line
// becomes `type [hidden, N characters]`; every other line is unchanged.
[[nodiscard]] std::string shown_line(std::string_view line, std::string_view goal, bool password_field = false);

// What the report needs besides the runner's report.
struct ReportFacts {
    std::string_view goal;
    // Indexes into the report's lines that typed into a password field.
    const std::set<std::size_t>* password_lines = nullptr;
};

// The agent's answer text: the mode's head line, one line per reported line
// with its outcome, and the note of how the run ended.
[[nodiscard]] std::string screen_report_text(const RunReport& report, ScreenMode mode, ReportFacts facts = {});

struct RunSummary {
    bool did = false;
    std::optional<WrongLine> wrong;
    bool operator==(const RunSummary&) const = default;
};
[[nodiscard]] RunSummary summarize_run(const RunReport& report, ScreenMode mode, ReportFacts facts = {});

// The runner's hooks of a run that nobody watches: every question is a no,
// and no line is shown.
[[nodiscard]] bool never_allow(std::string_view line, std::string_view reason);
void ignore_line_result(std::string_view text, const LineOutcome& outcome);

// The chat's word for one outcome ("would ask you", "not done", ...).
[[nodiscard]] std::string_view step_outcome_word(LineOutcome::Kind kind);

// The step's `out` while a run goes: the runner's `on_line` and `ask_user`
// hooks of one run feed it, on the run's thread. Each reported line is
// added as "{line}  ({word})\n", the bar hook runs, and the whole text so
// far goes to the chat as {step: {id, out}}.
class StepReport {
public:
    StepReport(std::string step_id, NewsSink tell, std::string goal, std::function<void()> bar_hook = {});

    // The runner's `on_line`: line k of the run is its k-th call.
    void on_line(std::string_view text, const LineOutcome& outcome);
    // Call from the `ask_user` hook before the card: marks the line about to
    // be reported when it types into a password field.
    void on_question(std::string_view line, std::string_view reason);

    [[nodiscard]] std::string text() const;
    // The lines that went into a password field, for `screen_report_text`.
    [[nodiscard]] std::set<std::size_t> password_lines() const;

private:
    mutable std::mutex m_lock;
    std::string m_step_id;
    NewsSink m_tell;
    std::string m_goal;
    std::function<void()> m_bar_hook;
    std::string m_text;
    std::size_t m_reported = 0;
    std::set<std::size_t> m_password_lines;
};

}  // namespace qv
