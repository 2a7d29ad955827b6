// The words of a finished utterance as an intent, and whether a waiting card
// may be answered by voice.
#include "voice/heard_speech.h"
#include "voice/voice_card.h"

#include "answer/relay.h"
#include "screen/screen_cards.h"
#include "support/app_fixture.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

// Checks how spoken words and waiting cards are judged, first through direct function calls and
// then through a running app fixture. The first three tests are tables or word lists without
// shared state: text goes to intent_of and is_filler, and a JSON card goes to voice_card, which
// returns a title and an optional reason for needing a click. The last test depends on order,
// because relay_news changes what the backend holds and the same voice_card command then answers
// differently for the same card.
TEST(VoiceCards, heard_words_give_the_intent_of_their_phrase) {
    struct Case {
        std::string_view heard;
        std::string_view intent;
    };
    const Case cases[] = {
        {"stop", "stop"},
        {"stop, stop!", "stop"},
        {"Stop stop", "stop"},
        {"stop talking please", "stop"},
        {"Okay stop.", "stop"},
        {"Um, well, okay.", "yes"},
        {"okay, yes please", "yes"},
        {"Yes!", "yes"},
        {"YES GO AHEAD", "yes"},
        {"Allow it. Allow it.", "yes"},
        {"Nope.", "no"},
        {"Don\u2019t", "no"},
        {"'no'", "no"},
        {"don't allow it", "no"},
        {"no, thank you", "no"},
        {"Skip it, skip", "no"},
        // Halves of different lists, or a phrase with more words than any entry.
        {"no stop", "other"},
        {"yes no", "other"},
        {"yes yes yes", "other"},
        {"please", "other"},
        {"", "other"},
        {"...", "other"},
        {"please fix the test", "other"},
        {"stopped", "other"},
        // Letters of every script count as words, so this is no filler.
        {"\u00e9t\u00e9", "other"},
        {"Nein", "other"},
    };
    for (const auto& c : cases) EXPECT_EQ(intent_of(c.heard), c.intent) << c.heard;
}

// is_filler neither folds case nor trims: "Um" and "please " with its trailing space are both
// refused, so a caller has to pass a lower-case word already cut out of the text.
TEST(VoiceCards, filler_words_are_matched_byte_for_byte) {
    for (const auto* word : {"um", "uh", "oh", "so", "uhh", "umm", "hmm", "hey", "now", "just", "well", "please"})
        EXPECT_TRUE(is_filler(word)) << word;
    // "umm" is a filler but "ummm" is not, so stretched spellings count only when listed. The
    // empty string is no filler either.
    for (const auto* word : {"Um", "PLEASE", "ummm", "", "yes", "please "}) EXPECT_FALSE(is_filler(word)) << word;
}

TEST(VoiceCards, a_card_gets_its_spoken_title_and_the_reason_it_needs_a_click) {
    struct Case {
        std::string_view name;
        json::value card;
        std::string_view title;
        // Empty means that the card needs no click.
        std::optional<std::string_view> click;
    };
    // Expected when a sensitive word appears in the file, title or command, in upper or lower case
    // and even inside a longer word: "tokenizer.py" matches through "token".
    const std::string_view kSecrets = "Keys, passwords and payments need a click.";
    // Expected for paths that climb out, start at a root or at the home folder, or name a drive.
    // "C:stuff.txt" has its colon in second place, while ":" alone is too short for a drive.
    const std::string_view kOutside = "Anything outside the folder needs a click.";
    // A title in text form wins; otherwise the act picks the verb and the last part of the path
    // follows, split at either slash. Only run keeps its whole text, since "npm run build/all"
    // would otherwise shrink to "all". The manual flag outranks the reason for a delete, and it
    // counts only as a JSON true.
    const Case cases[] = {
        {"a change in the folder", json::object{{"act", "edit"}, {"file", "src/app/main.py"}}, "Change main.py", std::nullopt},
        {"a new file", json::object{{"act", "create"}, {"file", "docs\\notes.md"}}, "New file notes.md", std::nullopt},
        {"a delete in a subfolder", json::object{{"act", "delete"}, {"file", "a/b/old.txt"}}, "Delete old.txt",
         "Deleting needs a click."},
        {"a command keeps its whole text", json::object{{"act", "run"}, {"file", "npm run build/all"}},
         "Run npm run build/all", std::nullopt},
        {"a command with a key in it", json::object{{"act", "run"}, {"file", "echo $API_KEY"}}, "Run echo $API_KEY",
         kSecrets},
        {"a maker's title", json::object{{"act", "tool"}, {"title", "Send the mail"}, {"file", "mail"}}, "Send the mail",
         std::nullopt},
        {"no act and no title", json::object{{"file", "dir/thing.cfg"}}, "Allow thing.cfg", std::nullopt},
        {"a title of another type", json::object{{"title", 5}, {"file", "x"}}, "Allow x", std::nullopt},
        {"manual even on a delete", json::object{{"act", "delete"}, {"file", "a.txt"}, {"manual", true}},
         "Delete a.txt", "This one needs a click."},
        {"hard", json::object{{"act", "edit"}, {"file", "a.txt"}, {"hard", true}}, "Change a.txt",
         "This one needs a click."},
        {"manual as text is not a flag", json::object{{"act", "edit"}, {"file", "a.txt"}, {"manual", "yes"}},
         "Change a.txt", std::nullopt},
        {"climbing out", json::object{{"act", "edit"}, {"file", "../other/a.txt"}}, "Change a.txt", kOutside},
        {"a full path", json::object{{"act", "edit"}, {"file", "/etc/hosts"}}, "Change hosts", kOutside},
        {"the home folder", json::object{{"act", "create"}, {"file", "~/x"}}, "New file x", kOutside},
        {"a backslash root", json::object{{"act", "create"}, {"file", "\\x"}}, "New file x", kOutside},
        {"a drive path", json::object{{"act", "edit"}, {"file", "C:stuff.txt"}}, "Change C:stuff.txt", kOutside},
        {"a one-character file has no drive", json::object{{"act", "edit"}, {"file", ":"}}, "Change :", std::nullopt},
        {"marked outside", json::object{{"act", "edit"}, {"file", "a.txt"}, {"outside", true}}, "Change a.txt", kOutside},
        {"upper-case .ENV", json::object{{"act", "edit"}, {"file", "config/.ENV"}}, "Change .ENV", kSecrets},
        {"a word inside a name", json::object{{"act", "edit"}, {"file", "tokenizer.py"}}, "Change tokenizer.py", kSecrets},
        {"a word in the command", json::object{{"act", "tool"}, {"file", "shop"}, {"command", "Open CHECKOUT"}},
         "Allow shop", kSecrets},
        {"a word in the title", json::object{{"title", "Pay the Card Number"}, {"file", "x"}}, "Pay the Card Number",
         kSecrets},
        {"not an object", json::value("edit a.txt"), "Allow ", std::nullopt},
        {"null", json::value(nullptr), "Allow ", std::nullopt},
    };
    for (const auto& c : cases) {
        const VoiceCard answer = voice_card(c.card);
        EXPECT_EQ(answer.title, c.title) << c.name;
        // Comparing optionals keeps a missing reason apart from an empty one. The row's name goes
        // into the message because several rows share the file a.txt.
        EXPECT_EQ(answer.click, c.click ? std::optional<std::string>(*c.click) : std::nullopt) << c.name;
    }
}

// Through the command layer, with the cards the backend keeps while they wait.
TEST(VoiceCards, the_backends_waiting_card_needs_a_click_that_the_pages_copy_leaves_out) {
    testing::AppFixture fixture;
    const ScreenCard screen = step_card("s1", "click 10 20 \"Buy\"", "It pays", "Shop");
    // The waiting news has to arrive before the first question, or the backend would hold no card
    // under the id s1.
    relay_news(fixture.app(), json::object{{"pane", "P"}, {"news", screen.news(CardState::Waiting)}});
    // A second waiting card with nothing special about it, to show that waiting alone does not
    // call for a click.
    relay_news(fixture.app(),
               json::object{{"pane", "P"}, {"news", json::object{{"change", json::object{{"id", "e1"}, {"act", "edit"},
                                                                                       {"file", "a.txt"},
                                                                                       {"state", "waiting"}}}}}});
    auto answer_of = [&](json::value card) {
        // A call without a value turns into the text "<error>", which equals none of the expected
        // objects, so the comparison reports it.
        return fixture.call("voice_card", json::object{{"card", card}})->value.value_or("<error>");
    };
    // A card that needs no click still has the click key, with null as its value.
    auto answer = [](std::string title, json::value click) { return json::object{{"title", title}, {"click", click}}; };

    // The page's copy without the flag, as a page that lost it would send it.
    const json::value page_copy = json::object{{"id", "s1"}, {"act", "screen"}, {"file", screen.file}};
    // The copy sent here carries no flag, so the reason can only come from the card kept under the
    // same id.
    EXPECT_EQ(answer_of(page_copy), answer("Allow " + screen.file, "This one needs a click."));
    EXPECT_EQ(answer_of(json::object{{"id", "e1"}, {"act", "edit"}, {"file", "a.txt"}}), answer("Change a.txt", nullptr));
    // Answered: the backend keeps it no longer, and the page's copy alone decides.
    relay_news(fixture.app(), json::object{{"pane", "P"}, {"news", screen.news(CardState::Done)}});
    // Same input as in the first question; only the Done news came between, and the click is gone.
    EXPECT_EQ(answer_of(page_copy), answer("Allow " + screen.file, nullptr));
    // A number has no fields to read, so the title is the bare verb with its trailing space and no
    // error is raised.
    EXPECT_EQ(answer_of(json::value(7)), answer("Allow ", nullptr));
    // rfind with position 0 tests only the start of the text, giving 0 on a match, so the rest of
    // the message may vary. Leaving out the card is an error, unlike sending one of an odd type.
    EXPECT_EQ(fixture.error_of("voice_card", json::object{}).rfind("invalid args `card`", 0), 0u);
}

}  // namespace
}  // namespace qv
