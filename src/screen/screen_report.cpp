/*
 * Turns the outcomes of a screen run into text: the agent's full answer, a short summary and the
 * growing list for the chat. Each command line they repeat goes through shown_line, which uses
 * typed_text to find what would be typed and hides it when the goal, the text itself or a password
 * field calls for it. StepReport collects password line indexes during the run, and ReportFacts
 * carries them to the final report and summary. Those indexes must therefore count the same lines
 * in the same order as the runner's report.
 */
#include "screen/screen_report.h"

#include "screen/safety_gate.h"
#include "screen/step_grammar.h"
#include "util/json.h"
#include "util/text.h"

#include <utility>

namespace qv {

namespace {

using Kind = LineOutcome::Kind;


constexpr std::string_view kDryHead =
    "Dry run: nothing was done on the screen. The user sees these lines and what would happen. To really do them, "
    "the user has to switch this chat to Drive.\n";
constexpr std::string_view kGuideHead = "Guide mode: nothing was done on the screen. Points were shown to the user.\n";

// The result points into the caller's text, so it must not outlive it. Text of blanks and tabs
// alone becomes empty.
std::string_view ascii_trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

bool is_type_word(std::string_view word) {
    const std::string lowered = to_lower(word);
    return lowered == "type" || lowered == "write";
}

// The text a line types, also when the line is wrong in some other way.
std::optional<std::string> typed_text(std::string_view line) {
    auto parsed = parse_action_line(line, std::nullopt);
    if (!parsed) return std::nullopt;
    if (parsed->action) {
        if (const auto* type = std::get_if<screen_act::Type>(&*parsed->action)) return type->text;
        return std::nullopt;
    }
    // A line without a valid action can still hold a secret, so its first word is tested by hand.
    // "TYPE abc" hands "abc" to unquote_text, while a lone "type" has no blank after it and gives
    // nothing.
    const std::string_view cleaned = ascii_trim(parsed->line);
    const std::size_t space = cleaned.find_first_of(" \t");
    if (space == std::string_view::npos || !is_type_word(cleaned.substr(0, space))) return std::nullopt;
    return unquote_text(cleaned.substr(space + 1));
}

// There is no default label, so compilers that check enum switches can point out a missing kind.
// The last return serves values outside the enum.
std::string outcome_text(const LineOutcome& outcome, ScreenMode mode) {
    switch (outcome.kind) {
    case Kind::WouldRun: return "would run";
    case Kind::WouldAsk: return "would ask the user first (" + outcome.text + ")";
    case Kind::WouldRefuse: return "would be refused (" + outcome.text + ")";
    case Kind::Performed: return "done";
    case Kind::Shown: return "shown to the user";
    case Kind::NotDone:
        // In Guide the runner's no is its own: the first line that would act.
        if (mode == ScreenMode::Guide) return "NOT DONE: " + outcome.text;
        return "NOT DONE: the user said no (" + outcome.text + ")";
    case Kind::RefusedByRules: return "NOT DONE: refused by Quorvane's safety rules (" + outcome.text + ")";
    case Kind::NotUnderstood: return "NOT UNDERSTOOD: " + outcome.text;
    case Kind::Failed: return "FAILED: " + outcome.text;
    case Kind::NotRun: return "not run";
    }
    return "not run";
}

// The note is empty for a normal end outside Drive and for Denied, Failed and Ours; the answer
// then ends with its last outcome line.
std::string_view closing_note(std::optional<StopReason> stop, ScreenMode mode) {
    if (!stop) return mode == ScreenMode::Drive ? "Look at the screen again before the next step.\n" : "";
    switch (*stop) {
    case StopReason::Bad:
        return "Nothing after the line that was not understood ran. Fix it and send the rest again.\n";
    case StopReason::Guide:
        return "Guide mode never acts: use point X Y \"label\" and say \"...\" to show the user what to do.\n";
    case StopReason::Paused:
        return "The user touched the mouse or keyboard, so Quorvane paused. Ask the user before you go on.\n";
    case StopReason::Stopped:
        return "The user pressed Esc twice: everything stopped, and this chat is back to Dry run. Do not try again "
               "unless the user asks.\n";
    case StopReason::Refused: return "Do not try it another way. Say what was left out.\n";
    case StopReason::Denied:
    case StopReason::Failed:
    case StopReason::Ours: return "";
    }
    return "";
}

}  // namespace

std::string_view screen_mode_name(ScreenMode mode) {
    switch (mode) {
    case ScreenMode::DryRun: return "Dry run";
    case ScreenMode::Guide: return "Guide";
    case ScreenMode::Drive: return "Drive";
    }
    return "Dry run";
}

std::string hidden_text(std::string_view typed) {
    return "[hidden, " + std::to_string(count_chars(typed)) + " characters]";
}

bool is_password_question(std::string_view reason) { return reason == kMayTypeSecret; }

// A goal that names a secret hides the text of every type line, however harmless. The condition is
// the same as in shown_line, and both must change together or the two would disagree about a line.
bool hides_typing(std::string_view line, std::string_view goal, bool password_field) {
    const auto typed = typed_text(line);
    return typed && (password_field || secret_words_in(goal) || looks_like_secret(*typed));
}

// A hidden line is rebuilt rather than masked in place, so nothing else of it survives: a "write"
// line with seven typed characters also reads "type [hidden, 7 characters]".
std::string shown_line(std::string_view line, std::string_view goal, bool password_field) {
    const auto typed = typed_text(line);
    if (!typed || !(password_field || secret_words_in(goal) || looks_like_secret(*typed))) return std::string(line);
    return "type " + hidden_text(*typed);
}

std::string screen_report_text(const RunReport& report, ScreenMode mode, ReportFacts facts) {
    std::string out;
    if (mode == ScreenMode::DryRun) out += kDryHead;
    if (mode == ScreenMode::Guide) out += kGuideHead;
    for (std::size_t i = 0; i < report.lines.size(); ++i) {
        const LineReport& line = report.lines[i];
        // Without a password set no line counts as a password line, and hiding then rests on the
        // goal and the text alone.
        const bool password = facts.password_lines && facts.password_lines->contains(i);
        out += shown_line(line.text, facts.goal, password);
        out += "  ->  ";
        out += outcome_text(line.outcome, mode);
        out += '\n';
    }
    out += closing_note(report.stop, mode);
    return out;
}

// Inside the switch, continue goes on to the next line of the run, while break leaves only the
// switch and reaches the code that stores the wrong line.
RunSummary summarize_run(const RunReport& report, ScreenMode mode, ReportFacts facts) {
    RunSummary summary;
    for (std::size_t i = 0; i < report.lines.size(); ++i) {
        const LineOutcome& outcome = report.lines[i].outcome;
        std::string why;
        switch (outcome.kind) {
        case Kind::WouldRun:
        case Kind::WouldAsk:
        case Kind::Performed:
        case Kind::Shown: summary.did = true; continue;
        case Kind::NotRun: continue;
        case Kind::NotDone:
            // Outside Guide it is the user's own no, which the user knows of.
            if (mode != ScreenMode::Guide) continue;
            why = "was not done: " + outcome.text;
            break;
        case Kind::WouldRefuse: why = "would be refused by Quorvane's safety rules: " + outcome.text; break;
        case Kind::RefusedByRules: why = "was refused by Quorvane's safety rules: " + outcome.text; break;
        case Kind::NotUnderstood: why = "was not understood: " + outcome.text; break;
        case Kind::Failed: why = "did not work: " + outcome.text; break;
        }
        // Only the first wrong line is kept, but the loop goes on so that later lines can still
        // set did. A failed line followed by a performed one gives did true and the failed line as
        // wrong.
        if (summary.wrong) continue;
        const bool password = facts.password_lines && facts.password_lines->contains(i);
        summary.wrong = WrongLine{.line = shown_line(report.lines[i].text, facts.goal, password), .why = std::move(why)};
    }
    return summary;
}

bool never_allow(std::string_view, std::string_view) { return false; }

void ignore_line_result(std::string_view, const LineOutcome&) {}

// Unlike outcome_text, this leaves out the reason and speaks to the user, not the agent.
std::string_view step_outcome_word(LineOutcome::Kind kind) {
    switch (kind) {
    case Kind::WouldRun: return "would run";
    case Kind::WouldAsk: return "would ask you";
    case Kind::WouldRefuse: return "would be refused";
    case Kind::Performed: return "done";
    case Kind::Shown: return "shown";
    case Kind::NotDone: return "not done";
    case Kind::RefusedByRules: return "refused by the safety rules";
    case Kind::NotUnderstood: return "not understood";
    case Kind::Failed: return "did not work";
    case Kind::NotRun: return "not run";
    }
    return "not run";
}

StepReport::StepReport(std::string step_id, NewsSink tell, std::string goal, std::function<void()> bar_hook)
    : m_step_id(std::move(step_id)), m_tell(std::move(tell)), m_goal(std::move(goal)),
      m_bar_hook(std::move(bar_hook)) {}

// The index is looked up before the count rises, because on_question stored the count as it stood.
// After two reported lines a question marks index 2; the next call finds 2 and moves on to 3.
void StepReport::on_line(std::string_view text, const LineOutcome& outcome) {
    std::string out;
    {
        std::scoped_lock guard(m_lock);
        const bool password = m_password_lines.contains(m_reported);
        ++m_reported;
        m_text += shown_line(text, m_goal, password);
        m_text += "  (";
        m_text += step_outcome_word(outcome.kind);
        m_text += ")\n";
        out = m_text;
    }
    // Both hooks run after the lock is released, on a copy of the text. A hook may therefore call
    // text() or password_lines(), which would otherwise lock the same non-recursive mutex twice.
    if (m_bar_hook) m_bar_hook();
    if (m_tell) m_tell(json::object{{"step", json::object{{"id", m_step_id}, {"out", std::move(out)}}}});
}

// Must come before on_line for the same line, or the mark lands on the following one. Other
// questions, and lines that type nothing, leave no mark.
void StepReport::on_question(std::string_view line, std::string_view reason) {
    if (!is_password_question(reason) || !typed_text(line)) return;
    std::scoped_lock guard(m_lock);
    m_password_lines.insert(m_reported);
}

std::string StepReport::text() const {
    std::scoped_lock guard(m_lock);
    return m_text;
}

// Returns a copy taken under the lock. ReportFacts holds only a pointer, so the caller must keep
// this copy alive until the report is built.
std::set<std::size_t> StepReport::password_lines() const {
    std::scoped_lock guard(m_lock);
    return m_password_lines;
}

}  // namespace qv
