/*
 * Suggests one line for a project's shared notes and adds it only after the user says yes on a
 * card. The text is cleaned and checked first, then a card is shown and the coroutine waits; after
 * a yes, the edit runs on the stored project list, which may have changed during the wait. For
 * that reason the project is looked up again by id, and duplicates and the word limit are judged
 * on the stored notes. Later card states carry the id of the first, so they concern the same card.
 * The last three functions pass notes work to optional project hooks.
 */
#include "tools/note_tool.h"

#include "tools/approval.h"
#include "tools/read_tools.h"
#include "util/json_member.h"
#include "util/text.h"
#include "util/uuid.h"

namespace qv {

namespace {

constexpr std::size_t kNotesMaxWords = 1000;
constexpr std::string_view kNotInProject = "This chat is not in a project";
constexpr std::string_view kProjectGone = "This chat is not in a project any more";
constexpr std::string_view kRefused = "The user did not allow this note. Nothing was saved. Do not suggest it again.";
constexpr std::string_view kAlreadyThere = "That note was already there.";
constexpr std::string_view kSaved = "Saved to the project notes.";

bool is_bullet_start(std::string_view text) {
    return text.starts_with(' ') || text.starts_with('*') || text.starts_with('-') || text.starts_with("\u2022");
}


class NoteCard {
public:
    NoteCard(NewsSink tell, std::string file) : m_tell(std::move(tell)), m_id("note-" + new_uuid()), m_file(std::move(file)) {}

    const std::string& id() const { return m_id; }

    // The diff value depends on the state: rows of added text while waiting, null once refused or
    // done, and an object with "why" after a failure.
    json::object news(std::string_view state, json::value diff) const {
        json::object card{{"id", m_id}, {"file", m_file}, {"act", "note"}, {"state", state}, {"manual", true},
                          {"diff", std::move(diff)}};
        return json::object{{"change", std::move(card)}};
    }
    void send(std::string_view state, json::value diff) const {
        if (m_tell) m_tell(news(state, std::move(diff)));
    }

private:
    NewsSink m_tell;
    std::string m_id;
    std::string m_file;
};

// What the stored list said once the user allowed the note.
struct NoteOutcome {
    bool saved = false;
};

// The work under the projects lock; the answer says whether to save.
std::expected<bool, std::string> add_note_line(json::array& list, const std::string& project_id, const std::string& line,
                                               NoteOutcome& outcome) {
    // Points into the list itself, so the assignment to "notes" below changes the stored record
    // and not a copy.
    json::object* project = nullptr;
    for (auto& record : list) {
        if (!record.is_object()) continue;
        const json::value* id = record.get_object().if_contains("id");
        if (id && id->is_string() && id->get_string() == project_id) {
            project = &record.get_object();
            break;
        }
    }
    if (!project) return std::unexpected(std::string(kProjectGone));
    // White space at the end goes first, so the new line follows the last note directly, without
    // blank lines between.
    const std::string notes(trim_unicode_whitespace_end(json_text_or_empty(*project, "notes")));
    std::size_t start = 0;
    // The <= gives empty notes one pass. With notes "- a" the only line ends at 3, start becomes 4
    // and the loop stops.
    while (start <= notes.size()) {
        std::size_t end = notes.find('\n', start);
        if (end == std::string::npos) end = notes.size();
        // False means there is nothing to save, and outcome.saved stays false so the caller can
        // tell a duplicate from a new note.
        if (trim_unicode_whitespace(std::string_view(notes).substr(start, end - start)) == line) return false;
        start = end + 1;
    }
    // Old and new words together may reach exactly 1000; only a larger sum is refused, before the
    // record is touched.
    if (count_words(notes) + count_words(line) > kNotesMaxWords)
        return std::unexpected("The notes are full (" + std::to_string(kNotesMaxWords) +
                               " words). Tell the user to shorten them.");
    (*project)["notes"] = notes.empty() ? line : notes + "\n" + line;
    outcome.saved = true;
    return true;
}

}  // namespace

std::expected<std::string, std::string> note_text_check(std::string_view text) {
    std::string joined = join_whitespace_runs(text);
    // A view into joined, which must stay alive until the copy is returned. The loop peels mixed
    // markers one at a time, so "- * buy milk" ends as "buy milk"; the round bullet takes three
    // bytes in UTF-8, the others one.
    std::string_view rest = joined;
    while (is_bullet_start(rest)) rest.remove_prefix(rest.starts_with("\u2022") ? std::string_view("\u2022").size() : 1);
    rest = trim_unicode_whitespace(rest);
    if (rest.empty()) return std::unexpected(std::string("The note is empty"));
    if (count_chars(rest) > kNoteMaxChars)
        return std::unexpected("Keep a note under " + std::to_string(kNoteMaxChars) + " letters");
    return std::string(rest);
}

// An asio coroutine starts only when awaited and call is a reference, so the caller must keep it
// alive until the answer is there.
asio::awaitable<ToolAnswer> suggest_note(const FileToolCall& call) {
    auto hooks = call.files->projects.get();
    std::optional<json::object> project;
    if (hooks && hooks->project_of_pane) project = hooks->project_of_pane(call.session->pane);
    if (!project) co_return ToolAnswer{true, std::string(kNotInProject)};
    auto note = note_text_check(arg_str(call.arguments, "text").value_or(""));
    if (!note) co_return ToolAnswer{true, std::move(note.error())};

    std::string name(json_text_or_empty(*project, "name"));
    const NoteCard card(call.live->tell, "Add to the notes of " + (name.empty() ? std::string("this project") : name));
    const StopSignals stop(*call.live, call.call_stop);
    const std::string line = "- " + *note;
    // The card shows the bare note as one added row, while the stored line carries "- " in front.
    auto waiting = wait_for_card(*call.files, call.live, stop.both, card.id(),
                                 card.news("waiting", json::array{json::array{"+", *note}}), false);
    const bool yes = co_await std::move(waiting);
    if (!yes) {
        card.send("refused", nullptr);
        co_return ToolAnswer{false, std::string(kRefused)};
    }
    // A stop can arrive together with or just after the yes, so it is tested again before anything
    // is written.
    if (stop.both.is_cancelled()) {
        card.send("refused", nullptr);
        co_return ToolAnswer{false, std::string(kStoppedNothingWritten)};
    }

    const std::string project_id(json_text_or_empty(*project, "id"));
    NoteOutcome outcome;
    // Captures by reference, which holds because edit_list is called without suspending and these
    // locals outlive the call.
    auto edit = [&](json::array& list) { return add_note_line(list, project_id, line, outcome); };
    // Starts as a failure, so a missing edit_list hook is answered like a project that has gone.
    std::expected<void, std::string> done = std::unexpected(std::string(kProjectGone));
    if (hooks->edit_list) done = hooks->edit_list(edit);
    if (!done) {
        // The card copies the error text first, because the next line moves it into the answer.
        card.send("failed", json::object{{"why", done.error()}});
        co_return ToolAnswer{true, std::move(done.error())};
    }
    // A duplicate also closes the card as done; only the text for the agent differs.
    card.send("done", nullptr);
    co_return ToolAnswer{false, std::string(outcome.saved ? kSaved : kAlreadyThere)};
}

std::string project_notes_prompt(const FilesState& files, std::string_view pane) {
    auto hooks = files.projects.get();
    return hooks && hooks->notes_prompt ? hooks->notes_prompt(pane) : std::string();
}

void project_notes_seen(const FilesState& files, std::string_view pane, std::string_view prompt) {
    if (auto hooks = files.projects.get(); hooks && hooks->notes_seen) hooks->notes_seen(pane, prompt);
}

// Without the hook the message stays exactly as it was.
void project_notes_change(const FilesState& files, std::string_view pane, std::string& message) {
    if (auto hooks = files.projects.get(); hooks && hooks->notes_change) hooks->notes_change(pane, message);
}

}  // namespace qv
