/*
 * Finds command lines and `say` lines in a model's answer, in a whole text or while it streams in.
 * The free functions work on the text they are given. AnswerWatch gathers pieces in take, tests
 * each finished line and then the unfinished tail, and passes the first command other than `say`
 * to the early sender through found_first. look_for_say waits for that line before it calls the
 * callback, and close makes the call if it is still due. Pieces must come in answer order, because
 * the text and the offsets into it only move forward.
 */
#include "screen/pemmo/answer_reading.h"

#include "screen/pemmo/pemmo_models.h"
#include "screen/step_grammar.h"
#include "util/json_member.h"
#include "util/text.h"

#include <algorithm>
#include <utility>
#include <variant>

namespace qv {

namespace {

// The pieces between line breaks, each trimmed; the last one left out
// unless `with_last`.
std::vector<std::string_view> trimmed_pieces(std::string_view text, bool with_last) {
    // The pieces are views into `text`, which must outlive them. "a\nb" gives "a" and "b" with the
    // last one, and only "a" without; an empty text with the last one gives one empty piece.
    std::vector<std::string_view> pieces;
    while (true) {
        const std::size_t end = text.find('\n');
        if (end == std::string_view::npos) {
            if (with_last) pieces.push_back(trim_unicode_whitespace(text));
            break;
        }
        pieces.push_back(trim_unicode_whitespace(text.substr(0, end)));
        text.remove_prefix(end + 1);
    }
    return pieces;
}

bool is_fence(std::string_view piece) { return piece.starts_with("```"); }

// The action of a line that parses as a command.
std::optional<ScreenAction> command_of(std::string_view line) {
    auto parsed = parse_action_lines(line, std::nullopt);
    if (parsed.empty() || parsed.front().bad()) return std::nullopt;
    return std::move(parsed.front().action);
}

bool is_say(const ScreenAction& action) { return std::holds_alternative<screen_act::Say>(action); }

// The trimmed text of a line whose command is `say`.
std::optional<std::string> say_of(std::string_view line) {
    auto action = command_of(line);
    if (!action || !is_say(*action)) return std::nullopt;
    return std::string(trim_unicode_whitespace(std::get<screen_act::Say>(*action).text));
}

std::size_t quote_count(std::string_view line) { return static_cast<std::size_t>(std::ranges::count(line, '"')); }

// The character before the line's closing quote, when the line ends with one.
std::optional<char> before_closing_quote(std::string_view line) {
    // The size check keeps the look at the second-last character in range for an empty line or a
    // lone quote.
    if (line.size() < 2 || line.back() != '"') return std::nullopt;
    return line[line.size() - 2];
}

// A streamed last line that has its closing quote: two quotes, the last at
// the end and not escaped.
bool quote_closed(std::string_view line) {
    const auto before = before_closing_quote(line);
    // For example, click "OK" is closed, while a line that has so far come to type "a\" also has
    // two quotes but goes on, since its last one is escaped.
    return before && *before != '\\' && quote_count(line) == 2;
}

// Stricter than quote_closed: an empty quote or a space before the closing quote does not count as
// closed yet.
bool say_quote_closed(std::string_view line) {
    const auto before = before_closing_quote(line);
    if (!before || quote_count(line) != 2) return false;
    const char c = *before;
    return c != '\\' && c != '"' && !is_unicode_whitespace(static_cast<unsigned char>(c));
}

std::uint64_t whole_ms(AnswerWatch::Clock::time_point from, AnswerWatch::Clock::time_point to) {
    // Without this a start later than the end would turn into a huge unsigned number.
    if (to < from) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count());
}

}  // namespace

std::optional<std::string> first_command_line(std::string_view text, bool complete) {
    std::optional<std::string_view> first_kept;
    // A command other than `say` wins over a `say` before it. A lone `say` is returned only for a
    // complete answer, because in a partial one another command may still follow.
    for (const std::string_view piece : trimmed_pieces(text, complete)) {
        if (piece.empty() || is_fence(piece)) continue;
        const auto action = command_of(piece);
        if (!action) continue;
        if (!is_say(*action)) return std::string(piece);
        if (!first_kept) first_kept = piece;
    }
    if (complete && first_kept) return std::string(*first_kept);
    return std::nullopt;
}

std::optional<std::string> streamed_command_line(std::string_view text) {
    // Finished lines come first; the unfinished last line is tried only when they give nothing.
    if (auto line = first_command_line(text, false)) return line;
    const std::size_t last_break = text.rfind('\n');
    const std::string_view last =
        trim_unicode_whitespace(last_break == std::string_view::npos ? text : text.substr(last_break + 1));
    // A last line without a closed quote has to wait for its line break, since text still to come
    // could change it.
    if (last.empty() || !quote_closed(last) || !first_action_point(last)) return std::nullopt;
    return std::string(last);
}

std::optional<std::string> say_line_text(std::string_view text, bool complete) {
    const auto pieces = trimmed_pieces(text, true);
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        const bool last = i + 1 == pieces.size();
        // In a partial answer the last piece may stop mid-sentence, so it counts only once its
        // quote is closed.
        if (last && !complete && !say_quote_closed(pieces[i])) continue;
        if (auto say = say_of(pieces[i])) return say;
    }
    return std::nullopt;
}

std::optional<std::string> done_text(std::string_view line) {
    auto action = command_of(line);
    if (!action || !std::holds_alternative<screen_act::Done>(*action)) return std::nullopt;
    return std::string(trim_unicode_whitespace(std::get<screen_act::Done>(*action).text));
}

std::vector<std::string> command_lines(std::string_view text) {
    std::vector<std::string> lines;
    for (const std::string_view piece : trimmed_pieces(text, true)) {
        if (piece.empty() || is_fence(piece)) continue;
        // Keeps the trimmed line as written, `say` lines and repeats included, in answer order.
        if (command_of(piece)) lines.emplace_back(piece);
    }
    return lines;
}

AnswerWatch::AnswerWatch(std::optional<OneshotSender<std::string>> early, SayCallback on_say, Clock::time_point started)
    : m_early(std::move(early)), m_on_say(std::move(on_say)), m_started(started) {}

void AnswerWatch::take(const json::value& news) {
    const json::string* piece = json_text(news, "text");
    if (!piece) return;
    const std::string_view text = *piece;
    // Held to the end, through the early send and the callback too, so the callback must not wait
    // for another thread that needs this watch.
    std::lock_guard guard(m_lock);
    // Past the bound the answer is cut, never holed: later pieces are dropped too.
    if (m_full || m_text.size() + text.size() > kMostAnswerBytes) {
        m_full = true;
        return;
    }
    // Earlier pieces were already searched for line breaks, so the search starts at the new bytes.
    const std::size_t from = m_text.size();
    m_text += text;
    for (std::size_t at = m_text.find('\n', from); at != std::string::npos; at = m_text.find('\n', at + 1)) {
        const std::string_view line = std::string_view(m_text).substr(m_tail_start, at - m_tail_start);
        // The tail moves past the break and its quote count restarts before the next line is
        // looked at.
        m_tail_start = at + 1;
        m_tail_quotes = 0;
        finished_line(line);
    }
    // Only the new part of the tail is counted. With "ab" held and "c\nd" arriving, `from` is 2,
    // the tail starts at 4 and `fresh` is "d"; without a break it is the whole piece.
    const std::string_view fresh = std::string_view(m_text).substr(std::max(from, m_tail_start));
    m_tail_quotes += static_cast<std::size_t>(std::ranges::count(fresh, '"'));
    // The last line can only have closed its quote in a piece that ends with one.
    const bool tail_may_close = trim_unicode_whitespace_end(fresh).ends_with('"');
    // These cheap checks keep the parser from running on every piece: click "OK has one quote and
    // waits, and the piece that brings the second one lets it through.
    if (tail_may_close && !m_first_found && m_tail_quotes == 2) {
        const std::string_view last = trim_unicode_whitespace(std::string_view(m_text).substr(m_tail_start));
        if (!last.empty() && quote_closed(last) && first_action_point(last)) found_first(last);
    }
    // Comes last, so a first line found in this same piece can already be used.
    look_for_say(tail_may_close);
}

void AnswerWatch::finished_line(std::string_view line) {
    if (m_first_found) return;
    const std::string_view piece = trim_unicode_whitespace(line);
    if (piece.empty() || is_fence(piece)) return;
    const auto action = command_of(piece);
    // A `say` is passed over here; when nothing else comes, close can still take it as the line.
    if (action && !is_say(*action)) found_first(piece);
}

void AnswerWatch::found_first(std::string_view line) {
    m_first_found = true;
    m_first_ms = whole_ms(m_started, Clock::now());
    // `line` is a view into m_text, so it is copied to stay valid as the text grows.
    m_first_line = std::string(line);
    if (m_early) {
        // A receiver that is gone no longer wants the early run.
        (void)m_early->send(*m_first_line);
        m_early.reset();
    }
}

void AnswerWatch::look_for_say(bool tail_may_close) {
    // m_say_checked does not move while the first line is awaited, so a `say` that came before the
    // command is still found later.
    if (!m_first_line || !m_on_say) return;
    std::optional<std::string> say;
    while (!say && m_say_checked < m_tail_start) {
        // m_tail_start lies just past a line break, so a break is always found in this range.
        const std::size_t end = m_text.find('\n', m_say_checked);
        say = say_of(trim_unicode_whitespace(std::string_view(m_text).substr(m_say_checked, end - m_say_checked)));
        m_say_checked = end + 1;
    }
    if (!say && tail_may_close) {
        const std::string_view last = trim_unicode_whitespace(std::string_view(m_text).substr(m_tail_start));
        if (say_quote_closed(last)) say = say_of(last);
    }
    if (!say) return;
    // Emptied before the call, so the callback runs at most once and close will not repeat it.
    SayCallback on_say = std::exchange(m_on_say, nullptr);
    on_say(std::move(say), *m_first_line);
}

std::optional<std::string> AnswerWatch::first_line() {
    std::lock_guard guard(m_lock);
    return m_first_line;
}

WatchedAnswer AnswerWatch::close(Clock::time_point now) {
    std::lock_guard guard(m_lock);
    m_early.reset();
    if (m_on_say) {
        // Now the answer counts as complete: a last line without a break is read, and a lone `say`
        // will do. With no command at all the callback is not called.
        if (auto line = first_command_line(m_text, true)) {
            SayCallback on_say = std::exchange(m_on_say, nullptr);
            on_say(say_line_text(m_text, true), *line);
        }
    }
    // The time is that of the first line when one was found while streaming, else the whole run up
    // to `now`, also when only `say` lines came.
    return WatchedAnswer{.text = m_text,
                         .ms = m_first_found ? m_first_ms : whole_ms(m_started, now),
                         .first_found = m_first_found};
}

// Cuts off both outlets but keeps the text: a later take still gathers, and close still returns
// the answer.
void AnswerWatch::drop() {
    std::lock_guard guard(m_lock);
    m_early.reset();
    m_on_say = nullptr;
}

NewsSink helper_answer_watch(std::shared_ptr<AnswerWatch> watch) {
    // The sink holds a share of the watch, so the watch lives at least as long as news can arrive.
    return [watch = std::move(watch)](json::value news) { watch->take(news); };
}

}  // namespace qv
