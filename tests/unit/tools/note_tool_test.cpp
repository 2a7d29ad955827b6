/*
 * Drives the suggest_note tool from the call to the stored notes. The fixture starts a call on the
 * runtime, the tool puts up a waiting card that reaches the news log, the test answers that card
 * as the user would, and the future then yields the tool's answer. Notes are read back from
 * projects.json, so the tests judge what is on disk. A call that has put up a card must have it
 * answered, or be cancelled, before answer_of is used, or the wait runs out. The cleaning of the
 * note text is also tested alone, without a call.
 */
#include "tools/note_tool.h"

#include "schedule/projects.h"
#include "support/parsed.h"
#include "tools/approval.h"
#include "tools/catalogue.h"
#include "tools_fixture.h"

#include <boost/asio/use_future.hpp>

#include <fstream>

namespace qv {
namespace {

using testing::parsed;
using testing::read_text;

constexpr std::string_view kRefused = "The user did not allow this note. Nothing was saved. Do not suggest it again.";

// Gives a text of exactly count words, so words(3) is "w w w", to reach the word limit of the
// notes precisely.
std::string words(std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) out += i ? " w" : "w";
    return out;
}

struct NoteFixture : testing::ToolsFixture {
    NoteFixture() {
        // The tools and the tests share this one object, so a test can change or remove the
        // project while a call is waiting.
        projects = std::make_shared<Projects>(data());
        connect_projects(files(), projects);
        session = session_of(url("p"));
        live = open_tool_session(files(), "p", folder(), news.sink());
    }
    // Stores project X with these notes and puts pane "p" in it. A failed ASSERT leaves only this
    // helper, not the test that called it.
    void project(const std::string& notes) {
        auto saved = projects->save(json::object{{"id", "X"}, {"name", "Launch"}, {"notes", notes}}, 1);
        ASSERT_TRUE(saved) << saved.error();
        projects->set_pane("p", "X");
    }
    // The call runs on a strand of the runtime while the test thread stays free to answer the
    // card. Without a call_stop argument it gets a fresh token that nobody cancels.
    std::future<ToolAnswer> start(std::string text, CancelToken call_stop = {}) {
        FileToolCall call{.files = shared_files(), .session = session, .live = live, .call_stop = call_stop,
                          .name = "suggest_note", .arguments = json::object{{"text", std::move(text)}}};
        return asio::co_spawn(runtime().make_strand(), file_tools_task(std::move(call)), asio::use_future);
    }
    static ToolAnswer answer_of(std::future<ToolAnswer>& pending) {
        if (pending.wait_for(testing::kToolWaitLimit) != std::future_status::ready) {
            // get() would block for good on a call that hangs, so the whole test program is ended
            // instead.
            ADD_FAILURE() << "the note call did not end";
            std::abort();
        }
        return pending.get();
    }
    // Reads the first project of the file and throws when the list is empty, so a project must be
    // stored at that moment.
    std::string stored_notes() {
        auto file = parsed(read_text(data() / "projects.json"));
        return std::string(file.at("list").as_array().at(0).at("notes").as_string());
    }

    std::shared_ptr<Projects> projects;
    std::shared_ptr<ToolSession> session;
    std::shared_ptr<LiveAnswer> live;
    testing::NewsLog news;
};

TEST(NoteText, a_note_is_cleaned_to_one_line_of_at_most_300_letters) {
    // Leading marks and outer blanks go, and each inner run of blanks, line feeds included,
    // becomes one space.
    EXPECT_EQ(note_text_check("  - Ship  on\nFriday \t "), "Ship on Friday");
    // Leading marks may be mixed and repeated; all of them are removed.
    EXPECT_EQ(note_text_check("\u2022 * -- Keep it"), "Keep it");
    // The limit is inclusive: 300 letters pass and 301 are refused.
    EXPECT_EQ(note_text_check(std::string(300, 'a')), std::string(300, 'a'));
    EXPECT_EQ(note_text_check(std::string(301, 'a')).error(), "Keep a note under 300 letters");
    // The emptiness check comes after the cleaning, so a text of nothing but marks counts as
    // empty.
    EXPECT_EQ(note_text_check(" - * \u2022 -\n ").error(), "The note is empty");
    EXPECT_EQ(note_text_check("").error(), "The note is empty");
}

TEST(NoteTool, each_answer_and_state_of_the_notes_gives_its_card_and_its_notes) {
    struct Case {
        const char* name;
        std::string notes;
        std::string text;
        const char* answer;  // the user's answer on the card
        std::string reply;
        bool error;
        const char* state;  // the card's last state
        std::string after;  // the stored notes
    };
    // A saved note becomes a new "- " line after blank lines at the end are dropped: "- a\n\n \n"
    // plus b gives "- a\n- b". A note already there is found despite indents and trailing blanks,
    // and the notes stay byte for byte as they were. Only "yes" saves; "all" and "always" count as
    // a refusal. The dash counts as a word: 998 words plus "- x" make 1000 and fit, while 999 plus
    // two make 1001 and fail.
    const Case cases[] = {
        {"allowed", "", "  - Ship on\nFriday", "yes", "Saved to the project notes.", false, "done", "- Ship on Friday"},
        {"after blank lines at the end", "- a\n\n \n", "b", "yes", "Saved to the project notes.", false, "done",
         "- a\n- b"},
        {"already there", "- a\n  - b  \n", "b", "yes", "That note was already there.", false, "done", "- a\n  - b  \n"},
        {"refused", "- a", "b", "no", std::string(kRefused), false, "refused", "- a"},
        {"all refuses a note", "- a", "b", "all", std::string(kRefused), false, "refused", "- a"},
        {"always refuses a note", "- a", "b", "always", std::string(kRefused), false, "refused", "- a"},
        {"exactly full", words(998), "x", "yes", "Saved to the project notes.", false, "done", words(998) + "\n- x"},
        {"one word over", words(999), "x", "yes", "The notes are full (1000 words). Tell the user to shorten them.",
         true, "failed", words(999)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own fixture, so no notes or cards carry over.
        NoteFixture f;
        f.project(c.notes);
        auto pending = f.start(c.text);
        answer_waiting_card(f.files(), f.news.waiting_id(), c.answer);
        EXPECT_EQ(NoteFixture::answer_of(pending), (ToolAnswer{c.error, c.reply}));
        auto cards = f.news.cards();
        // One card waiting and one with the outcome; a repeated or lost update would change the
        // count.
        ASSERT_EQ(cards.size(), 2u);
        EXPECT_EQ(cards.back().at("state"), c.state);
        EXPECT_EQ(f.stored_notes(), c.after);
        if (std::string_view(c.state) == "failed") {
            EXPECT_EQ(write_json(cards.back().at("diff")), write_json(json::object{{"why", c.reply}}));
        }
    }
}

TEST(NoteTool, the_card_names_the_project_and_the_line) {
    NoteFixture f;
    f.project("");
    auto pending = f.start("Ship on Friday");
    answer_waiting_card(f.files(), f.news.waiting_id(), "yes");
    (void)NoteFixture::answer_of(pending);
    auto cards = f.news.cards();
    const auto& waiting = cards.at(0);
    EXPECT_TRUE(waiting.at("id").as_string().starts_with("note-"));
    // The id differs from run to run, so the comparison starts at the file field, which relies on
    // the id being written before it.
    EXPECT_EQ(write_json(waiting).substr(write_json(waiting).find(",\"file\"")),
              R"(,"file":"Add to the notes of Launch","act":"note","state":"waiting","manual":true,"diff":[["+","Ship on Friday"]]})");
    EXPECT_EQ(write_json(cards.at(1).at("diff")), "null");
    // The shared id ties the outcome to the waiting card.
    EXPECT_EQ(cards.at(1).at("id"), waiting.at("id"));
}

TEST(NoteTool, without_a_project_or_after_a_stop_nothing_is_saved) {
    NoteFixture f;
    // No pane has been put in a project yet, so the call ends by itself without showing a card.
    auto outside = f.start("x");
    EXPECT_EQ(NoteFixture::answer_of(outside), (ToolAnswer{true, "This chat is not in a project"}));
    EXPECT_TRUE(f.news.cards().empty());

    f.project("- a");
    auto empty = f.start(" * ");
    EXPECT_EQ(NoteFixture::answer_of(empty), (ToolAnswer{true, "The note is empty"}));

    // The project goes while the card waits.
    auto gone = f.start("b");
    const std::string id = f.news.waiting_id();
    // The project is looked up again after the yes, so a yes that comes too late saves nothing and
    // the card explains why.
    ASSERT_TRUE(f.projects->remove("X"));
    answer_waiting_card(f.files(), id, "yes");
    EXPECT_EQ(NoteFixture::answer_of(gone), (ToolAnswer{true, "This chat is not in a project any more"}));
    EXPECT_EQ(write_json(f.news.cards().back().at("diff")), R"({"why":"This chat is not in a project any more"})");

    // The call is stopped while the card waits.
    f.project("- a");
    // The call gets a copy of this token, and cancelling the test's own copy still reaches it.
    CancelToken stop;
    auto stopped = f.start("c", stop);
    (void)f.news.waiting_id(1);
    stop.cancel();
    // A stop is answered like a refusal: the same sentence, and not marked as an error.
    EXPECT_EQ(NoteFixture::answer_of(stopped), (ToolAnswer{false, std::string(kRefused)}));
    EXPECT_EQ(f.news.cards().back().at("state"), "refused");
    EXPECT_EQ(f.stored_notes(), "- a");
}

TEST(NoteTool, the_tool_list_offers_suggest_note_only_to_a_pane_in_a_project) {
    NoteFixture f;
    auto names = [&] {
        std::vector<std::string> found;
        for (const auto& tool : screen_tool_list(f.files(), *f.session, {})) found.emplace_back(tool.at("name").as_string());
        return std::find(found.begin(), found.end(), "suggest_note") != found.end();
    };
    // The session stays the same for both checks, so the list has to follow the pane's project at
    // the time of asking.
    EXPECT_FALSE(names());
    f.project("");
    EXPECT_TRUE(names());
}

}  // namespace
}  // namespace qv
