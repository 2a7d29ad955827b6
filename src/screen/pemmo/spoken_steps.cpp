/*
 * Turns the first action line of a model's answer into a short progress line for speech or
 * captions, and keeps typed secrets out of it. The callback from describe_first_action parses the
 * line, updates the secret marks in the shared TalkState under its lock, then picks the wording
 * and passes it to speak_pemmo_answer. The marks outlive one call: a click in one step decides how
 * typing in a later step is worded.
 */
#include "screen/pemmo/spoken_steps.h"

#include "screen/pemmo/answer_reading.h"
#include "screen/pemmo/talk_back.h"
#include "screen/safety_gate.h"
#include "util/text.h"

#include <type_traits>

namespace qv {

// The answer watch calls it as its own early-speech callback.
static_assert(std::is_same_v<TalkSayCallback, SayCallback>);

namespace {

struct Phrase {
    std::string_view acting;  // the verb phrase while acting
    std::string_view plain;   // the plain verb after "I would"
    std::string object;
};

// Gives none for a click without a name and for kinds of action not handled here. Typed text is
// left out of the phrase, and a target holding :// is called just "the page" instead of being read
// out.
std::optional<Phrase> phrase_of(const ScreenAction& action) {
    using namespace screen_act;
    if (const auto* click = std::get_if<Click>(&action)) {
        if (trim_unicode_whitespace(click->name).empty()) return std::nullopt;
        return Phrase{"Clicking", "click", std::string(trim_unicode_whitespace(click->name))};
    }
    if (const auto* twice = std::get_if<Double>(&action)) {
        if (trim_unicode_whitespace(twice->name).empty()) return std::nullopt;
        return Phrase{"Clicking", "click", std::string(trim_unicode_whitespace(twice->name))};
    }
    if (std::holds_alternative<Scroll>(action)) return Phrase{"Scrolling", "scroll", {}};
    if (std::holds_alternative<Type>(action)) return Phrase{"Typing it in", "type it in", {}};
    if (const auto* open = std::get_if<Open>(&action)) {
        if (open->target.find("://") != std::string::npos) return Phrase{"Opening the page", "open the page", {}};
        return Phrase{"Opening", "open", std::string(trim_unicode_whitespace(open->target))};
    }
    return std::nullopt;
}

}  // namespace

std::string action_phrase(const ScreenAction& action, bool acts) {
    const auto phrase = phrase_of(action);
    if (!phrase) return {};
    const std::string verb = acts ? std::string(phrase->acting) : "I would " + std::string(phrase->plain);
    return std::string(trim_unicode_whitespace(verb + " " + phrase->object));
}

TalkSayCallback describe_first_action(std::shared_ptr<TalkState> state, std::string pane, std::string task,
                                      bool acts) {
    return [state = std::move(state), pane = std::move(pane), task = std::move(task), acts](
               std::optional<std::string> say, const std::string& first_line) {
        // The end of the task is said by the job's answer.
        if (done_text(first_line)) return;
        if (!talk_or_captions_on(*state)) return;
        const std::vector<ParsedLine> parsed = parse_action_lines(first_line, std::nullopt);
        if (parsed.empty() || parsed.front().bad()) return;
        const ScreenAction& action = *parsed.front().action;
        bool secret_typing = false;
        {
            std::lock_guard guard(state->lock);
            if (const auto* click = std::get_if<screen_act::Click>(&action)) {
                // Overwritten by each click, so clicking an ordinary field clears the mark, while
                // a scroll between click and typing leaves it standing.
                state->clicked_secret = !click->name.empty() && secret_words_in(click->name);
            } else if (const auto* twice = std::get_if<screen_act::Double>(&action)) {
                state->clicked_secret = !twice->name.empty() && secret_words_in(twice->name);
            } else if (const auto* typing = std::get_if<screen_act::Type>(&action)) {
                secret_typing = state->clicked_secret || looks_like_secret(typing->text) || secret_words_in(task);
                // Trimmed and in lower case, the form looks_private expects when it searches a
                // lower-cased line.
                if (secret_typing) state->typed_secrets.push_back(to_lower(trim_unicode_whitespace(typing->text)));
            }
        }
        std::string line;
        // Comes before the model's own words, because those could repeat the secret.
        if (secret_typing) line = acts ? "Filling it in" : "I would fill it in";
        else if (say) line = *say;
        else line = action_phrase(action, acts);
        speak_pemmo_answer(state, pane, line, TalkKind::Progress);
    };
}

}  // namespace qv
