/*
 * Follows a change tool from the agent's call to the bytes on disk. The gate lets a change through
 * on the user's answer, by full access or by a reviewer's verdict; the file is then checked again
 * before it is written, and a note for undoing is kept. A test that plays the user starts the
 * call, waits for the card's id, answers the card and only then takes the call's answer, since
 * taking it earlier would block on a card nobody answers. The table of edits runs with full
 * access, so it sees just the text handling.
 */
#include "tools/approval.h"

#include "tools/change_tools.h"
#include "tools/dispatch.h"
#include "tools/undo.h"
#include "tools_fixture.h"
#include "util/runtime.h"

#include <sys/stat.h>

#include <fstream>
#include <future>
#include <sstream>

namespace qv {
namespace {

namespace fs = std::filesystem;
using testing::ToolsFixture;

// A plain no and a stopped answer give the agent this same text.
constexpr const char* kUserRefused = "The user refused this change. Nothing was written. Do not try it another way.";

struct GateFixture : ToolsFixture {
    // An empty approve mode makes changes wait for the user. "tidy the notes" is the user's
    // request, which a reviewer gets to see in its prompt.
    explicit GateFixture(std::string_view approve = "", Reviewer reviewer = {}) {
        // Set before the session and the live answer are opened, and only when a reviewer was
        // given, as an empty one counts as false.
        if (reviewer) files().reviewer.set(std::move(reviewer));
        session = session_of(url("p"));
        set_pane_approve_mode(files(), "p", approve, "tidy the notes");
        live = open_tool_session(files(), "p", folder(), news.sink());
    }
    fs::path at(const std::string& name) const { return fs::path(folder()) / name; }
    // Makes the parent folders as needed. A name may start with "../", which is how a test puts
    // files outside the picked folder.
    void write(const std::string& name, std::string_view bytes) {
        fs::create_directories(at(name).parent_path());
        std::ofstream(at(name), std::ios::binary) << bytes;
    }
    std::string read(const std::string& name) const {
        std::ifstream in(at(name), std::ios::binary);
        std::stringstream bytes;
        bytes << in.rdbuf();
        return bytes.str();
    }
    CallPending start(std::string name, json::value arguments) {
        return start_call(session, std::move(name), std::move(arguments));
    }
    // Blocks until the answer is there, so it only fits calls that end without the user: full
    // access, a reviewer's verdict, an earlier "all" or an error.
    std::string call(std::string name, json::value arguments) {
        auto pending = start(std::move(name), std::move(arguments));
        return answer_of(pending);
    }
    std::vector<json::object> cards() const { return news.cards(); }
    // seen is the number of waiting cards already handled, so waiting_id(2) gives the third. Cards
    // that were done at once do not count.
    std::string waiting_id(std::size_t seen = 0) { return news.waiting_id(seen); }
    std::vector<std::string> step_kinds() const {
        std::vector<std::string> kinds;
        for (const auto& value : news.all())
            if (const auto* step = value.as_object().if_contains("step"))
                kinds.emplace_back(step->at("kind").as_string());
        return kinds;
    }

    std::shared_ptr<ToolSession> session;
    std::shared_ptr<LiveAnswer> live;
    testing::NewsLog mutable news;
};

json::object edit(const char* path, const char* old_text, const char* new_text) {
    return json::object{{"path", path}, {"old_text", old_text}, {"new_text", new_text}};
}

TEST(ApprovalGate, a_yes_writes_after_the_undo_note_and_keeps_the_file_mode) {
    GateFixture f;
    f.write("notes.md", "one\ntwo\n");
    ::chmod(f.at("notes.md").c_str(), 0640);
    auto pending = f.start("edit_file", edit("notes.md", "two", "three"));
    const std::string id = f.waiting_id();
    EXPECT_EQ(f.read("notes.md"), "one\ntwo\n") << "nothing is written before the answer";
    auto waiting = f.cards().at(0);
    // The diff keeps "one" as an unchanged line and replaces "two" by "three", hence one line
    // added and one removed. who is null because no special reason made the card wait.
    EXPECT_EQ(write_json(waiting), R"({"id":")" + id +
                                       R"(","file":"notes.md","act":"edit","add":1,"del":1,"state":"waiting","diff":)"
                                       R"([["@","Line 1"],[" ","one"],["-","two"],["+","three"]],"who":null})");
    answer_waiting_card(f.files(), id, "yes");
    EXPECT_EQ(GateFixture::answer_of(pending), "Done. Saved notes.md.");
    EXPECT_EQ(f.read("notes.md"), "one\nthree\n");
    struct stat info {};
    ASSERT_EQ(::stat(f.at("notes.md").c_str(), &info), 0);
    // The mask keeps the permission bits and drops the file type, which st_mode also holds. A save
    // that put a new file in place without copying the mode would show up here.
    EXPECT_EQ(info.st_mode & 07777, 0640u);
    // The finished card has neither diff nor who; the waiting card with the same id showed them
    // already.
    EXPECT_EQ(write_json(f.cards().back()), R"({"id":")" + id +
                                                R"(","file":"notes.md","act":"edit","add":1,"del":1,"state":"done"})");
    answer_waiting_card(f.files(), id, "yes");  // a late answer finds no card
    // The note holds every key of the card and the change, in this order.
    auto note = read_undo_note(f.files().undo_dir, id);
    ASSERT_TRUE(note) << note.error();
    std::vector<std::string> keys;
    for (const auto& member : *note) keys.emplace_back(member.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "file", "act", "add", "del", "real", "root", "when", "before",
                                              "after", "diff"}));
    EXPECT_EQ(write_json(json::array{note->at("id"), note->at("file"), note->at("act"), note->at("add"),
                                     note->at("del"), note->at("before"), note->at("after")}),
              R"([")" + id + R"(","notes.md","edit",1,1,"b25lCnR3bwo=","b25lCnRocmVlCg=="])");
    // The callback deals with files that were moved to the trash. This change was an edit, so here
    // it only reports success.
    auto undone = undo_change(f.files().undo_dir, id, [](const TrashItem&) { return std::expected<void, std::string>(); });
    ASSERT_TRUE(undone) << undone.error();
    EXPECT_EQ(f.read("notes.md"), "one\ntwo\n");
}

TEST(ApprovalGate, the_users_answers_refuse_allow_all_and_always) {
    GateFixture f;
    f.write("a.txt", "a\n");
    auto refused = f.start("edit_file", edit("a.txt", "a", "b"));
    answer_waiting_card(f.files(), f.waiting_id(0), "no");
    EXPECT_EQ(GateFixture::answer_of(refused), kUserRefused);
    EXPECT_EQ(f.cards().back().at("state"), json::value("refused"));
    EXPECT_EQ(f.read("a.txt"), "a\n");

    // The refusal left the file as it was, so the same edit still fits and can be asked again.
    auto always = f.start("edit_file", edit("a.txt", "a", "b"));
    const std::string always_id = f.waiting_id(1);
    answer_waiting_card(f.files(), always_id, "always");
    EXPECT_EQ(GateFixture::answer_of(always), "Done. Saved a.txt.");
    // This answer is remembered under the id of its card.
    EXPECT_EQ(f.files().always_allowed.count(always_id), 1u);

    // An "always" on the last edit does not let this one through: it waits for a card again, and
    // only "all" ends that for plain changes.
    auto all = f.start("edit_file", edit("a.txt", "b", "c"));
    answer_waiting_card(f.files(), f.waiting_id(2), "all");
    EXPECT_EQ(GateFixture::answer_of(all), "Done. Saved a.txt.");
    // After "all": plain changes go through without a card, but the
    // always-ask rules still hold.
    EXPECT_EQ(f.call("write_file", json::object{{"path", "b.txt"}, {"text", "new"}}), "Done. Saved b.txt.");
    auto silent = f.cards().back();
    EXPECT_EQ(silent.at("state"), json::value("done"));
    EXPECT_EQ(silent.at("who"), json::value(nullptr));
    // This change had no waiting card before it, so its done card has to carry the diff itself.
    ASSERT_TRUE(silent.contains("diff"));
    // Index 3, not 4: the silent card for b.txt never waited. A path under a dot folder asks even
    // after "all".
    auto hidden = f.start("write_file", json::object{{"path", ".config/x"}, {"text", "x"}});
    answer_waiting_card(f.files(), f.waiting_id(3), "no");
    EXPECT_EQ(GateFixture::answer_of(hidden), kUserRefused);
    // Here the path is plain, and it is the text, which looks like a key, that makes the gate ask.
    auto secret = f.start("write_file", json::object{{"path", "c.txt"}, {"text", "API_KEY=1"}});
    answer_waiting_card(f.files(), f.waiting_id(4), "no");
    EXPECT_EQ(GateFixture::answer_of(secret), kUserRefused);
    EXPECT_FALSE(fs::exists(f.at("c.txt")));
}

TEST(ApprovalGate, full_access_writes_without_asking_but_deletions_still_wait) {
    GateFixture f("full");
    f.write("a.txt", "a\n");
    EXPECT_EQ(f.call("edit_file", edit("a.txt", "a", "b")), "Done. Saved a.txt.");
    EXPECT_EQ(f.cards().back().at("who"), json::value("Full access: ran without asking"));
    // Replacing b by b leaves the file as it is, which is answered as no change and not as a save.
    EXPECT_EQ(f.call("edit_file", edit("a.txt", "b", "b")), "No change: the file already says that.");
    auto deletion = f.start("delete_file", json::object{{"path", "a.txt"}});
    const std::string id = f.waiting_id();
    EXPECT_EQ(f.cards().back().at("who"), json::value("Deleting a file always needs you."));
    answer_waiting_card(f.files(), id, "yes");
    EXPECT_EQ(GateFixture::answer_of(deletion), "Done. Deleted a.txt.");
    ASSERT_EQ(f.trashed.size(), 1u);
    // Only the folder goes through canonical(), because that needs a path that exists and the file
    // itself may be gone by now.
    EXPECT_EQ(f.trashed[0], fs::canonical(f.folder()) / "a.txt");
    // The one step belongs to the deletion. The edit made under full access shows up as a card but
    // leaves no step.
    EXPECT_EQ(f.step_kinds(), std::vector<std::string>{"ask"});
}

TEST(ApprovalGate, the_reviewer_allows_refuses_and_hands_over_after_three_refusals) {
    // Four verdicts for five edits: one yes, then three refusals, after which the user is asked
    // instead. front() needs a verdict to be left, so the reviewer must not be asked a fifth time.
    auto verdicts = std::make_shared<std::vector<std::string>>(
        std::vector<std::string>{R"({"allow":true,"why":"fits the task"})", R"({"allow":false,"why":"too wide"})",
                                 R"({"allow":false,"why":"too wide"})", R"({"allow":false,"why":"too wide"})"});
    auto prompts = std::make_shared<std::vector<std::string>>();
    // The lists are captured as shared pointers, so the test sees the prompts and the reviewer
    // uses up the verdicts. Captures live in the lambda and not in the coroutine, so the lambda
    // has to outlive each run.
    Reviewer reviewer = [verdicts, prompts](std::string prompt) -> asio::awaitable<std::expected<std::string, std::string>> {
        prompts->push_back(prompt);
        std::string verdict = verdicts->front();
        verdicts->erase(verdicts->begin());
        co_return verdict;
    };
    GateFixture f("auto", reviewer);
    f.write("a.txt", "a\n");
    EXPECT_EQ(f.call("edit_file", edit("a.txt", "a", "b")), "Done. Saved a.txt.");
    EXPECT_EQ(f.cards().back().at("who"), json::value("Approved for you: fits the task"));
    EXPECT_NE(prompts->at(0).find("tidy the notes"), std::string::npos);
    // The reviewer sees the action as a sentence and the diff between the <<< and >>> marks.
    EXPECT_NE(prompts->at(0).find("The action: Change the file a.txt\n<<<\n- a\n+ b\n>>>"), std::string::npos);
    // The same edit can be tried three times because a refusal writes nothing: the file still says
    // b.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(f.call("edit_file", edit("a.txt", "b", "c")),
                  "A reviewer checked this for the user and said no: too wide. Nothing was written. Do not work around "
                  "this. Try a clearly safer way that fits what the user asked, or stop and ask the user.");
        EXPECT_EQ(f.cards().back().at("who"), json::value("Reviewer said no: too wide"));
    }
    // After three refusals in a row the next change skips the reviewer and goes straight to the
    // user, whose yes is enough.
    auto fourth = f.start("edit_file", edit("a.txt", "b", "c"));
    const std::string id = f.waiting_id();
    EXPECT_EQ(f.cards().back().at("who"), json::value("The reviewer said no 3 times in a row."));
    answer_waiting_card(f.files(), id, "yes");
    EXPECT_EQ(GateFixture::answer_of(fourth), "Done. Saved a.txt.");
    EXPECT_EQ(prompts->size(), 4u);
    // Each reviewed call leaves "review" and then its verdict, "ok" or "no". The fifth edit leaves
    // only "ask".
    EXPECT_EQ(f.step_kinds(), (std::vector<std::string>{"review", "ok", "review", "no", "review", "no", "review", "no", "ask"}));
}

TEST(ApprovalGate, a_reviewer_that_takes_too_long_hands_the_change_to_the_user) {
    // Cuts the reviewer's time to 50 ms, so a reviewer that sleeps for an hour is given up almost
    // at once.
    set_reviewer_wait_for_tests(std::chrono::milliseconds(50));
    Reviewer slow = [](std::string) -> asio::awaitable<std::expected<std::string, std::string>> {
        co_await sleep_for(std::chrono::hours(1));
        co_return std::string(R"({"allow":true})");
    };
    GateFixture f("auto", slow);
    f.write("a.txt", "a\n");
    auto pending = f.start("edit_file", edit("a.txt", "a", "b"));
    const std::string id = f.waiting_id();
    // The waiting card shows that the limit has run out, so the setting can be replaced now. It is
    // not tied to the fixture, and 50 ms must not stay in force for later tests.
    set_reviewer_wait_for_tests(std::chrono::steady_clock::duration::zero());
    // The sentence says 10 seconds even though this test waited 50 ms; the words do not follow the
    // setting.
    EXPECT_EQ(f.cards().back().at("who"),
              json::value("The reviewer took longer than 10 seconds, so this one is up to you."));
    answer_waiting_card(f.files(), id, "no");
    EXPECT_EQ(GateFixture::answer_of(pending), kUserRefused);
}

TEST(ApprovalGate, a_file_changed_or_moved_behind_a_link_meanwhile_is_not_written) {
    GateFixture f;
    f.write("a.txt", "a\n");
    f.write("sub/b.txt", "b\n");
    f.write("../outside/b.txt", "b\n");
    auto stale = f.start("edit_file", edit("a.txt", "a", "b"));
    const std::string stale_id = f.waiting_id(0);
    // The card was made from the old text. After the yes the file is compared with that text
    // again, and since it differs the other writer's version stays.
    f.write("a.txt", "someone else\n");
    answer_waiting_card(f.files(), stale_id, "yes");
    EXPECT_EQ(GateFixture::answer_of(stale),
              "The file changed while the user was deciding, so nothing was written. Read it again first.");
    EXPECT_EQ(f.cards().back().at("state"), json::value("stale"));
    EXPECT_EQ(f.read("a.txt"), "someone else\n");

    auto moved = f.start("edit_file", edit("sub/b.txt", "b", "hacked"));
    const std::string moved_id = f.waiting_id(1);
    // The folder is swapped for a link to one outside that holds a file of the same name and text.
    // Comparing the text alone would find nothing wrong, so the path has to be resolved again
    // after the answer. The card ends as failed, not as stale.
    fs::remove_all(f.at("sub"));
    fs::create_directory_symlink(f.at("../outside"), f.at("sub"));
    answer_waiting_card(f.files(), moved_id, "yes");
    EXPECT_EQ(GateFixture::answer_of(moved), "ERROR: That is outside the folder the user picked");
    EXPECT_EQ(f.cards().back().at("state"), json::value("failed"));
    EXPECT_EQ(f.read("../outside/b.txt"), "b\n");

    // There is no old text to compare for a new file. A file that turns up in the meantime counts
    // as a change, so it is not overwritten.
    auto created = f.start("write_file", json::object{{"path", "new.txt"}, {"text", "mine"}});
    const std::string created_id = f.waiting_id(2);
    f.write("new.txt", "theirs");
    answer_waiting_card(f.files(), created_id, "yes");
    EXPECT_EQ(GateFixture::answer_of(created),
              "The file changed while the user was deciding, so nothing was written. Read it again first.");
    EXPECT_EQ(f.read("new.txt"), "theirs");
}

TEST(ApprovalGate, stopping_the_answer_refuses_a_waiting_card) {
    GateFixture f;
    f.write("a.txt", "a\n");
    auto pending = f.start("edit_file", edit("a.txt", "a", "b"));
    (void)f.waiting_id();
    // Cancels the live answer's own token while the card is still open. The waiting call then ends
    // as if the user had said no.
    f.live->stop.cancel();
    EXPECT_EQ(GateFixture::answer_of(pending), kUserRefused);
    EXPECT_EQ(f.cards().back().at("state"), json::value("refused"));
    EXPECT_EQ(f.read("a.txt"), "a\n");
}

TEST(ApprovalGate, an_agent_edit_through_the_endpoint_waits_for_the_users_yes) {
    GateFixture f;
    f.write("notes.md", "draft\n");
    const std::string tool_url = f.url("p");
    auto call = testing::tools_call("edit_file", edit("notes.md", "draft", "final"), 7);
    // The request blocks until the tool has answered, and the tool waits for the card. It
    // therefore runs on a second thread while this one plays the user.
    auto streamed = std::async(std::launch::async, [&] { return f.stream_call(tool_url, call); });
    answer_waiting_card(f.files(), f.waiting_id(), "yes");
    // Keeps a hanging call from passing as success. The future comes from std::async, so its
    // destructor still waits for the thread, also when this check fails.
    ASSERT_EQ(streamed.wait_for(testing::kToolWaitLimit), std::future_status::ready);
    auto pieces = streamed.get();
    ASSERT_FALSE(pieces.empty());
    // The result is taken from the last piece of the stream.
    EXPECT_EQ(write_json(testing::final_message(pieces.back()).at("result")),
              R"({"content":[{"type":"text","text":"Done. Saved notes.md."}],"isError":false})");
    EXPECT_EQ(f.read("notes.md"), "final\n");
}

// The file decides the line ends. In a file with \r\n, a quote of "a\nb" finds "a\r\nb", and the
// new text "x\ny" is written as "x\r\ny". It does not work the other way: a quote with \r\n is not
// found in a file with \n.
TEST(ChangeTools, each_tool_keeps_the_files_line_ends_and_mark) {
    struct Case {
        const char* what;
        std::optional<std::string> file;  // none: no file there
        std::string tool;
        json::object arguments;
        std::string answer;
        std::optional<std::string> written;  // none: the file stays as it was
    };
    // The UTF-8 byte order mark. Edits leave it in place, and write_file puts it back even though
    // the new text comes without it.
    const std::string bom = "\xEF\xBB\xBF";
    // write_file over an existing file keeps its final line end, so "b" over "a\n" gives "b\n",
    // while an empty text empties the file completely. A new file gets exactly the bytes given,
    // \r\n included. Several matches are an error unless replace_all is a JSON true; the text
    // "true" does not count. One byte over kChangeTextLimit is refused. The last case passes a
    // length because a literal that starts with a null byte would otherwise make an empty string.
    const Case cases[] = {
        {"crlf file, lf quote", "a\r\nb\r\nc\r\n", "edit_file", {{"old_text", "a\nb"}, {"new_text", "x\ny"}},
         "Done. Saved f.txt.", "x\r\ny\r\nc\r\n"},
        {"lf file, crlf quote", "a\nb\n", "edit_file", {{"old_text", "a\r\nb"}, {"new_text", "x"}},
         "ERROR: old_text is not in the file. Read the file and copy the text exactly.", std::nullopt},
        {"three places", "x x x", "edit_file", {{"old_text", "x"}, {"new_text", "y"}},
         "ERROR: old_text is in the file 3 times. Give a longer piece, or set replace_all.", std::nullopt},
        {"replace_all as text", "x x x", "edit_file", {{"old_text", "x"}, {"new_text", "y"}, {"replace_all", "true"}},
         "ERROR: old_text is in the file 3 times. Give a longer piece, or set replace_all.", std::nullopt},
        {"replace_all", "x x x", "edit_file", {{"old_text", "x"}, {"new_text", "y"}, {"replace_all", true}},
         "Done. Saved f.txt.", "y y y"},
        {"empty new text", "keep cut keep", "edit_file", {{"old_text", " cut"}, {"new_text", ""}}, "Done. Saved f.txt.",
         "keep keep"},
        {"mark kept on edit", bom + "a\n", "edit_file", {{"old_text", "a"}, {"new_text", "b"}}, "Done. Saved f.txt.",
         bom + "b\n"},
        {"no old text", "a", "edit_file", {{"old_text", ""}, {"new_text", "b"}}, "ERROR: Give old_text and new_text",
         std::nullopt},
        {"final lf kept", "a\n", "write_file", {{"text", "b"}}, "Done. Saved f.txt.", "b\n"},
        {"final crlf kept", "a\r\nb\r\n", "write_file", {{"text", "x\ny"}}, "Done. Saved f.txt.", "x\r\ny\r\n"},
        {"mark put back", bom + "a", "write_file", {{"text", "b"}}, "Done. Saved f.txt.", bom + "b"},
        {"made exactly", std::nullopt, "write_file", {{"text", "b\r\nc"}}, "Done. Saved f.txt.", "b\r\nc"},
        {"emptied", "a\n", "write_file", {{"text", ""}}, "Done. Saved f.txt.", ""},
        {"no text", "a\n", "write_file", {}, "ERROR: Give the text", std::nullopt},
        {"too big", "a\n", "write_file", {{"text", std::string(kChangeTextLimit + 1, 'a')}}, "ERROR: That is over 1 MB",
         std::nullopt},
        {"not text", std::string("\0", 1), "delete_file", {}, "ERROR: f.txt is not a plain text file", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new fixture for each case, so no file is left from the one before. Full access lets
        // the edits and writes finish without a card.
        GateFixture f("full");
        if (c.file) f.write("f.txt", *c.file);
        json::object arguments = c.arguments;
        // Added to a copy, since the cases are const and leave out the path they share.
        arguments["path"] = "f.txt";
        EXPECT_EQ(f.call(c.tool, arguments), c.answer);
        // Where no new text is expected, the old bytes must still be there unchanged: an error may
        // not leave a half-written file.
        if (c.written)
            EXPECT_EQ(f.read("f.txt"), *c.written);
        else if (c.file)
            EXPECT_EQ(f.read("f.txt"), *c.file);
        else
            EXPECT_FALSE(fs::exists(f.at("f.txt")));
    }
}

TEST(ChangeTools, two_edits_of_one_file_from_one_pane_go_one_after_the_other) {
    GateFixture f;
    f.write("a.txt", "x\n");
    auto first = f.start("edit_file", edit("a.txt", "x", "x x"));
    const std::string id = f.waiting_id(0);
    // Started while the first edit still waits for its card. The first turns "x" into "x x", so
    // the second finds two places and fails. Had it read the file right away, it would have found
    // one x and asked with a card of its own.
    auto second = f.start("edit_file", edit("a.txt", "x", "y"));
    answer_waiting_card(f.files(), id, "yes");
    EXPECT_EQ(GateFixture::answer_of(first), "Done. Saved a.txt.");
    // The second read the file only after the first was written.
    EXPECT_EQ(GateFixture::answer_of(second),
              "ERROR: old_text is in the file 2 times. Give a longer piece, or set replace_all.");
}

TEST(ChangeTools, a_folder_cannot_be_deleted) {
    GateFixture f("full");
    fs::create_directories(f.at("dir"));
    // Folders are turned down even with full access, and before any card: call() gets its answer
    // without the user.
    EXPECT_EQ(f.call("delete_file", json::object{{"path", "dir"}}), "ERROR: dir is a folder");
    EXPECT_EQ(f.call("delete_file", json::object{}), "ERROR: Give a path");
    EXPECT_TRUE(fs::is_directory(f.at("dir")));
}

}  // namespace
}  // namespace qv
