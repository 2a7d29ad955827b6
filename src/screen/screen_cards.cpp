/*
 * Builds the values of two approval cards and turns the end of a card's wait into a decision.
 * Command lines go through shown_line before they enter a card, so text judged secret is replaced
 * by its length. A caller builds a card, sends its news for each state under the same id, and
 * hands a CardWaitEnd to the matching decide function. No state is kept here between calls.
 */
#include "screen/screen_cards.h"

#include "util/text.h"

#include <utility>

namespace qv {

namespace {

json::array row(std::string_view kind, std::string_view text) { return json::array{kind, text}; }

}  // namespace

std::string_view card_state_word(CardState state) {
    switch (state) {
    case CardState::Waiting: return "waiting";
    case CardState::Done: return "done";
    case CardState::Refused: return "refused";
    }
    return "refused";
}

json::object ScreenCard::news(CardState state) const {
    json::object card{{"id", id},
                      {"file", file},
                      {"act", "screen"},
                      {"state", card_state_word(state)},
                      {"note", note},
                      {"diff", diff},
                      // No spoken yes hands over the mouse and keyboard.
                      {"manual", true}};
    return json::object{{"change", std::move(card)}};
}

ScreenCard drive_card(std::string id, std::string_view lines, std::string_view goal) {
    ScreenCard card{.id = std::move(id), .file = std::string(kDriveCardFile), .note = std::string(kDriveCardNote)};
    card.diff.push_back(row("@", goal.empty() ? std::string_view("First lines") : goal));
    std::size_t start = 0;
    // Empty text, or text ending in a newline, gets one more pass on an empty piece, which the
    // blank test drops. For "a\nb" start goes 0, 2, 4, so two rows are added.
    while (start <= lines.size()) {
        std::size_t end = lines.find('\n', start);
        if (end == std::string_view::npos) end = lines.size();
        const std::string_view line = lines.substr(start, end - start);
        if (!trim_unicode_whitespace(line).empty()) card.diff.push_back(row(" ", shown_line(line, goal)));
        start = end + 1;
    }
    return card;
}

ScreenCard step_card(std::string id, std::string_view line, std::string_view reason, std::string_view goal) {
    // The reason is the only sign here of a password field, so an ordinary-looking text is hidden
    // too when that question is asked.
    std::string shown = shown_line(line, goal, is_password_question(reason));
    ScreenCard card{.id = std::move(id), .file = shown, .note = "Quorvane asks because " + std::string(reason) + "."};
    card.diff.push_back(row(" ", shown));
    return card;
}

bool screen_card_yes(std::optional<CardAnswer> answer) { return answer && *answer != CardAnswer::No; }

StepCardDecision decide_step_card(const CardWaitEnd& end) {
    // A yes given after a global Stop is a no: the Stop ended all screen work.
    const bool yes = screen_card_yes(end.answer) && end.stop_count_after == end.stop_count_before;
    return {.yes = yes, .state = yes ? CardState::Done : CardState::Refused};
}

DriveCardDecision decide_drive_card(const CardWaitEnd& end, bool still_drive) {
    const bool stopped = end.stop_count_after != end.stop_count_before;
    if (screen_card_yes(end.answer) && !stopped)
        return {.granted = true, .set_drive_ok = still_drive, .state = CardState::Done, .answer = std::nullopt};
    // A Stop wins over the user's answer: with counts 3 and 4, even a yes gives the stopped text
    // and end word.
    ScreenDoAnswer answer = stopped ? ScreenDoAnswer{std::string(kDriveStoppedText), std::string(kStoppedEnd)}
                                    : ScreenDoAnswer{std::string(kDriveNotAllowedText), std::string(kNotAllowedEnd)};
    return {.granted = false, .set_drive_ok = false, .state = CardState::Refused, .answer = std::move(answer)};
}

}  // namespace qv
