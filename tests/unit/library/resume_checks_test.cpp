// Whether a Claude desktop chat can be continued in place, the reasons of
// the ones that cannot, the writer watch, the links of panes, the stamps of
// other apps' copies, and the reasons a resumed turn falls back.
#include "core/app.h"
#include "library/library_texts.h"
#include "library/resume.h"
#include "library/resume_checks.h"
#include "library/resume_in_app.h"
#include "library/resume_links.h"
#include "support/bare_engines.h"
#include "support/fake_rpc_agents.h"
#include "support/library_home.h"
#include "support/run_task.h"
#include "util/text.h"
#include "util/uuid.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <fstream>
#include <future>
#include <thread>

namespace qv {
namespace {

namespace fs = std::filesystem;
using testing::run_task;

// Starts the writer watch on `runtime`; the future is ready once it ended.
std::future<void> start_watch(Runtime& runtime, WriterWatch watch) {
    // The watch runs on a strand of its own. The runtime is held by reference and must outlive it,
    // and an exception from the watch is kept in the future until get().
    return asio::co_spawn(runtime.make_strand(), watch_transcript_writer(runtime, std::move(watch)), asio::use_future);
}

// Runs the writer watch to its end, failing loudly when it does not end.
void watch_to_end(WriterWatch watch) {
    Runtime runtime;
    auto watching = start_watch(runtime, std::move(watch));
    // A failed ASSERT leaves only this helper, so the calling test carries on with its next line.
    ASSERT_EQ(watching.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "the watch did not end";
    // Rethrows whatever the watch threw, which waiting alone would not show.
    watching.get();
}

// Gives each test a fresh home with a desktop library in it. chat() ties the two halves of a
// Claude chat together: the session file under its local_ id, and the transcript under a second id
// that the session names in cliSessionId.
class ResumeChecks : public ::testing::Test {
protected:
    // A desktop chat with its transcript in the projects folder `folder_name`.
    std::string chat(json::object fields, const std::string& folder_name) {
        const std::string id = "local_" + new_uuid();
        const std::string transcript = new_uuid();
        // Set after the caller's fields, so a cliSessionId passed in by a test is overwritten;
        // tests that need a bad one call library.session themselves.
        fields["cliSessionId"] = transcript;
        library.session(id, std::move(fields));
        auto dir = bare.claude_home.home.path() / ".claude/projects" / folder_name;
        fs::create_directories(dir);
        // The temporary stream closes at the end of the statement, so the transcript is complete
        // when chat() returns.
        std::ofstream(dir / (transcript + ".jsonl")) << testing::user_line("hi");
        return id;
    }
    fs::path folder(const std::string& name) {
        auto path = bare.claude_home.home.path() / name;
        fs::create_directories(path);
        return path;
    }

    testing::BareEngines bare;
    // Must stay below bare, whose home path it is built from.
    testing::LibraryHome library{bare.claude_home.home.path()};
};

// A projects folder name is the chat's path with other characters turned into dashes. The check
// compares that form of cwd, then of originCwd, with the folder the transcript really lies in.
TEST_F(ResumeChecks, a_chat_resumes_when_a_folder_of_it_matches_its_transcript_exactly) {
    const fs::path site = folder("My Site.ü");
    // The slash, the space, the dot and the ü each give one dash, so "/My Site.ü" ends up as
    // "-My-Site--". The ü counts as one character although it takes two bytes.
    const std::string site_name = testing::projects_folder_name(bare.claude_home.home.path().string()) + "-My-Site--";
    // Pads the path to exactly 230 characters: the home, one slash, and 230 - home - 1 times "d".
    // That is past the 200 characters after which a folder name is cut. The home path itself has
    // to be shorter than 229.
    const fs::path deep = folder(std::string(230 - bare.claude_home.home.path().string().size() - 1, 'd'));
    const std::string deep_name = testing::projects_folder_name(deep.string());
    ASSERT_EQ(deep_name.size(), 230u);
    const fs::path gone = bare.claude_home.home.path() / "gone";

    // In order: a trailing slash does not spoil the match and stays in the link; originCwd steps
    // in when cwd does not match; a matching cwd that is gone is reported as gone, even though
    // originCwd exists; a long name needs its first 200 characters and then a dash, so "-7f3a"
    // passes and "x7f3a" does not; a relative cwd, a name in other letter case and a chat with no
    // folder are all mismatches.
    struct Case {
        json::object fields;
        std::string folder_name;
        std::string outcome;  // the link's folder, or the reason
    } cases[] = {
        {{{"cwd", site.string() + "/"}}, site_name, site.string() + "/"},
        {{{"cwd", "/elsewhere"}, {"originCwd", site.string()}}, site_name, site.string()},
        {{{"cwd", gone.string()}, {"originCwd", site.string()}}, testing::projects_folder_name(gone.string()),
         std::string(kFolderGoneReason)},
        {{{"cwd", deep.string()}}, deep_name.substr(0, 200) + "-7f3a", deep.string()},
        {{{"cwd", deep.string()}}, deep_name.substr(0, 200) + "x7f3a", std::string(kFolderMismatchReason)},
        {{{"cwd", "my site.ü"}}, "my-site--", std::string(kFolderMismatchReason)},
        {{{"cwd", site.string()}}, ascii_lower(site_name), std::string(kFolderMismatchReason)},
        {{}, site_name, std::string(kFolderMismatchReason)},
    };
    for (auto& c : cases) {
        // chat() takes its own copy of the fields, so the case still holds them for the failure
        // message.
        const std::string id = chat(c.fields, c.folder_name);
        auto link = check_claude_resume(id);
        // The placeholder lets a link without a folder fail as a plain mismatch with the expected
        // outcome.
        const std::string got = link ? link->folder.value_or("<none>") : link.error();
        EXPECT_EQ(got, c.outcome) << write_json(c.fields) << " in " << c.folder_name;
        if (!link) continue;
        EXPECT_EQ(link->kind, "claude");
        // The link carries the transcript's id and not the desktop chat's local_ id; the session
        // file keeps the latter.
        EXPECT_TRUE(is_uuid(link->id));
        EXPECT_EQ(link->session_file->filename(), id + ".json");
        EXPECT_EQ(link->transcript.filename(), link->id + ".jsonl");
    }
}

// Each chat stops the check one step later or earlier: no session file, no id, an id that is not a
// uuid, and a proper id with no transcript. A path given as the id is answered like a missing id.
TEST_F(ResumeChecks, a_chat_without_its_session_id_or_transcript_says_why) {
    library.session("local_none", {});
    library.session("local_bad", {{"cliSessionId", "../../etc/x"}});
    library.session("local_lost", {{"cliSessionId", new_uuid()}});
    EXPECT_EQ(check_claude_resume("local_none").error(), kNoMessagesReason);
    EXPECT_EQ(check_claude_resume("local_bad").error(), kNoMessagesReason);
    EXPECT_EQ(check_claude_resume("local_lost").error(), kTranscriptGoneReason);
    EXPECT_EQ(check_claude_resume("local_missing").error(), kClaudeChatGoneReason);
    EXPECT_EQ(stamp_claude_transcript("local_lost", std::nullopt).error(), kTranscriptGoneReason);
    // A missing chat has one text for stamps and another for links, while a lost transcript has
    // the same reason in both.
    EXPECT_EQ(stamp_claude_transcript("local_missing", std::nullopt).error(), kChatGoneText);
}

TEST_F(ResumeChecks, a_stamp_reuses_the_cached_transcript_until_it_is_gone) {
    // The transcript's folder "-w" does not match the chat's cwd, which would rule out a link, but
    // a stamp only needs the file to be found.
    const std::string id = chat({{"cwd", folder("w").string()}}, "-w");
    auto first = stamp_claude_transcript(id, std::nullopt);
    ASSERT_TRUE(first) << first.error();
    // Lies outside the projects folder, so a search could not come up with it and the path can
    // only be the cached one.
    const fs::path elsewhere = bare.claude_home.home.path() / "cached.jsonl";
    std::ofstream(elsewhere) << "x";
    auto cached = stamp_claude_transcript(id, TranscriptPair{first->session_id, elsewhere});
    EXPECT_EQ(cached->path, elsewhere);
    fs::remove(elsewhere);
    // With the cached file gone, the stale pair is passed over and the search finds the first path
    // again.
    EXPECT_EQ(stamp_claude_transcript(id, TranscriptPair{first->session_id, elsewhere})->path, first->path);
}

// A writer that never pauses must not hold the chat for ever. The watch stops after its rounds,
// records the stamp seen at that moment under its pane, and frees the chat.
TEST(WriterWatch, the_watch_gives_up_on_a_writer_after_eight_rounds_and_records_what_it_saw_then) {
    testing::TempDir dir;
    const fs::path transcript = dir.path() / "t.jsonl";
    std::ofstream(transcript) << "start\n";
    const std::string chat = new_uuid();
    const std::uint64_t token = next_turn_token();
    // The watch acts for the chat only while this token is the owner's, so the owner is set before
    // it starts, with the same token.
    set_resume_owner(chat, ResumeOwner{"pane-w", token});
    WriterWatch watch{.link = ResumeLink{.kind = "claude", .id = chat, .transcript = transcript},
                      .pane = "pane-w",
                      .token = token};

    // Shared by the test and the writer thread, hence atomic.
    std::atomic<bool> writing = true;
    std::thread writer([&] {
        // The writer has to outlast the watch: eight rounds fit in three seconds as long as a
        // round is shorter than 375 ms. It appends every 50 ms so that the file keeps changing
        // between rounds.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        while (std::chrono::steady_clock::now() < until) {
            std::ofstream(transcript, std::ios::app) << "more\n";
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        writing = false;
    });
    const auto began = std::chrono::steady_clock::now();
    watch_to_end(watch);
    const auto took = std::chrono::steady_clock::now() - began;
    // Without this, a watch that ended because the file went quiet would pass as one that gave up.
    EXPECT_TRUE(writing) << "the watch ended while the writer still wrote";
    EXPECT_GE(took, kWatchRounds * watch_interval());
    auto recorded = own_stamp(transcript);
    // Joined before the next ASSERT, because an early return with a joinable thread would end the
    // whole test program.
    writer.join();
    ASSERT_TRUE(recorded);
    EXPECT_EQ(recorded->pane, "pane-w");
    // The writer went on after the watch ended, so the file as it is now differs from what was
    // recorded.
    EXPECT_NE(recorded->stamp, *file_stamp(transcript)) << "the stamp is the one seen when the watch gave up";
    EXPECT_FALSE(resume_owner(chat)) << "the chat is free again";
}

TEST(WriterWatch, a_newer_turn_on_the_chat_leaves_the_older_watch_nothing_to_record) {
    // Shortens the rounds to 40 ms, and has to be set before the watch starts.
    testing::ScopedEnv fast("QUORVANE_TEST_WATCH_MS", "40");
    testing::TempDir dir;
    const fs::path transcript = dir.path() / "t.jsonl";
    std::ofstream(transcript) << "x\n";
    const std::string chat = new_uuid();
    const std::uint64_t older = next_turn_token();
    set_resume_owner(chat, ResumeOwner{"pane-a", older});
    WriterWatch watch{.link = ResumeLink{.kind = "claude", .id = chat, .transcript = transcript}, .pane = "pane-a",
                      .token = older};
    Runtime runtime;
    auto watching = start_watch(runtime, watch);
    std::ofstream(transcript, std::ios::app) << "y\n";
    const std::uint64_t newer = next_turn_token();
    // Takes the chat over while the older watch still runs, so its token no longer matches the
    // owner's when it comes to record.
    set_resume_owner(chat, ResumeOwner{"pane-b", newer});
    ASSERT_EQ(watching.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "the watch did not end";
    // The older watch leaves no stamp, and it must not free the chat either, since the newer turn
    // still owns it.
    EXPECT_FALSE(own_stamp(transcript));
    ASSERT_TRUE(resume_owner(chat));
    EXPECT_EQ(resume_owner(chat)->token, newer);

    // The same watch with the current owner's token and pane does record and frees the chat, so
    // the stale token is what held the first one back.
    watch.token = newer;
    watch.pane = "pane-b";
    watch_to_end(watch);
    EXPECT_EQ(own_stamp(transcript)->pane, "pane-b");
    EXPECT_FALSE(resume_owner(chat));
}

// A turn that failed before any output can be tried again as a copy, with a short reason. After
// output has started, or when the user stopped it or a limit was hit, it stays failed.
TEST(ResumeFallback, an_error_before_any_output_falls_back_with_its_first_line) {
    const std::string long_line(200, 'e');
    struct Case {
        // Long text is cut to 90 characters and "..." only when falling back; a failed turn keeps
        // all 200. Blank lines are skipped and the first real line is trimmed, and text with no
        // such line gets the stock reason. A stop is known by the error's own kind, so the plain
        // text "Stopped" still falls back, whereas the weekly limit is known by its text. In the
        // last case "é" replaces two bytes, leaving 94 characters in 95 bytes, and the cut keeps
        // "é" and 89 more: characters are counted, not bytes.
        TurnError error;
        bool started;
        ResumeOutcome outcome;
    } cases[] = {
        {long_line, false, {ResumeOutcome::Kind::FallBack, std::string(90, 'e') + "..."}},
        {long_line, true, {ResumeOutcome::Kind::Failed, long_line}},
        {"\n  \n  Claude closed. Try again.  \nmore", false, {ResumeOutcome::Kind::FallBack, "Claude closed. Try again."}},
        {" \n ", false, {ResumeOutcome::Kind::FallBack, std::string(kDidNotStartReason)}},
        {"", false, {ResumeOutcome::Kind::FallBack, std::string(kDidNotStartReason)}},
        {monthly_limit_reached(), false,
         {ResumeOutcome::Kind::Failed, "The monthly API limit is reached", TurnFailure::MonthlyLimit}},
        {turn_stopped(), false, {ResumeOutcome::Kind::Failed, "Stopped", TurnFailure::Stopped}},
        {"Stopped", false, {ResumeOutcome::Kind::FallBack, "Stopped"}},
        {"You have hit your weekly limit", false, {ResumeOutcome::Kind::Failed, "You have hit your weekly limit"}},
        {std::string(95, 'x').replace(0, 2, "é"), false,
         {ResumeOutcome::Kind::FallBack, "é" + std::string(89, 'x') + "..."}},
    };
    for (const auto& c : cases) EXPECT_EQ(resume_fallback_reason(c.error, c.started), c.outcome) << c.error.text;
}

TEST(ResumeFallback, the_new_turn_is_the_users_messages_since_the_last_answer) {
    auto messages = [](std::string_view roles) {
        std::vector<Message> out;
        // Each letter becomes one message, "u" from the user and any other from the assistant,
        // with the letter as its text.
        for (char r : roles) out.push_back(Message{.role = r == 'u' ? "user" : "assistant", .text = std::string(1, r)});
        return out;
    };
    // In "uauu" two messages follow the last answer, and in "uuu" there is no answer, so all three
    // count. "uaua" ends with an answer and still gives one message; only an empty list gives
    // none.
    struct Case {
        const char* roles;
        std::size_t taken;
    } cases[] = {{"uauu", 2}, {"uaua", 1}, {"uuu", 3}, {"", 0}, {"au", 1}};
    for (const auto& c : cases) {
        auto list = messages(c.roles);
        EXPECT_EQ(resumed_turn_messages(list).size(), c.taken) << c.roles;
    }
    // A closing tool message is taken as well, and the result starts at it rather than at the user
    // message before it.
    std::vector<Message> tagged{Message{.role = "user", .text = "a"}, Message{.role = "tool", .text = "t"}};
    EXPECT_EQ(resumed_turn_messages(tagged).front().text, "t");
}

// Adds fake agents to the library home, so that links to Codex chats can be decided without the
// real program.
class ResumeLinks : public ResumeChecks {
protected:
    json::object link(const std::string& pane, const std::string& kind, const std::string& id) {
        auto linked = run_task(bare.runtime, check_resume_link(bare.engines, pane, kind, id));
        // An empty object stands for a task that gave no result; it matches none of the expected
        // answers, so the test fails there.
        return linked ? *linked : json::object{};
    }
    testing::FakeRpcAgents fakes{bare.claude_home.home.path()};
    // Only the path is set here. A test that wants Codex threads writes the file itself, and the
    // variable below needs this path, so the order of the two matters.
    fs::path library_file = bare.claude_home.home.path() / "codex-library.json";
    testing::ScopedEnv library_env{"FAKE_CODEX_LIBRARY", library_file.c_str()};
};

TEST_F(ResumeLinks, a_link_is_decided_once_per_chat_and_problems_make_copies) {
    const fs::path site = folder("site");
    const std::string id = chat({{"cwd", site.string()}}, testing::projects_folder_name(site.string()));
    const std::string pane = new_uuid();
    EXPECT_EQ(write_json(link(pane, "claude", id)), R"({"live":true,"app":"claude"})");
    // With the transcripts gone a new check would fail, so a live answer after this can only come
    // from the stored link.
    fs::remove_all(bare.claude_home.home.path() / ".claude/projects");
    EXPECT_EQ(write_json(link(pane, "claude", id)), R"({"live":true,"app":"claude"})")
        << "the same chat again keeps the stored link";
    // Another chat on the same pane is not answered from the stored link but checked on its own.
    EXPECT_EQ(link(pane, "claude", "local_other").at("why"),
              "Copy: Claude could not be continued (Claude's app no longer has this chat).");

    // The kept and the ephemeral thread share this existing file, so the second is refused for its
    // flag alone, and the third for its missing path alone.
    const fs::path thread_file = bare.claude_home.home.path() / "rollout.jsonl";
    std::ofstream(thread_file) << "{}\n";
    const std::string kept = "0190f0e1-7c2a-7b3d-8e4f-5a6b7c8d9e01";
    const std::string ephemeral = "0190f0e1-7c2a-7b3d-8e4f-5a6b7c8d9e02";
    const std::string no_file = "0190f0e1-7c2a-7b3d-8e4f-5a6b7c8d9e03";
    std::ofstream(library_file) << write_json(json::object{
        {"threads", json::array{json::object{{"id", kept}, {"path", thread_file.string()}},
                                json::object{{"id", ephemeral}, {"ephemeral", true}, {"path", thread_file.string()}},
                                json::object{{"id", no_file}, {"path", "/nowhere/x.jsonl"}}}}});
    // Braces around a Codex id are accepted, while "x" is refused for its form. An id with the
    // "mac:studio:" prefix is said to be on the other computer only when a proper local_ id
    // follows; "local_nope" counts as a chat that is gone. An unknown kind such as "notes" is
    // reported under Claude's name.
    struct Case {
        std::string kind;
        std::string id;
        std::string answer;
    } cases[] = {
        {"codex", "{" + kept + "}", R"({"live":true,"app":"codex"})"},
        {"codex", "x", R"({"live":false,"why":"Copy: ChatGPT could not be continued (ChatGPT has no chat with that id)."})"},
        {"codex", ephemeral, R"({"live":false,"why":"Copy: ChatGPT could not be continued (this ChatGPT chat is not kept on disk)."})"},
        {"codex", no_file, R"({"live":false,"why":"Copy: ChatGPT could not be continued (its file is not on this computer)."})"},
        {"codex", "0190f0e1-7c2a-7b3d-8e4f-5a6b7c8d9e0f", R"({"live":false,"why":"Copy: ChatGPT could not be continued (ChatGPT could not find this chat)."})"},
        {"gemini", new_uuid(), R"({"live":false,"why":"Copy: Gemini chats can't be continued from here"})"},
        {"claude", "mac:studio:local_" + new_uuid(), R"({"live":false,"why":"Copy: on the other computer"})"},
        {"claude", "mac:studio:local_nope", R"({"live":false,"why":"Copy: Claude could not be continued (Claude's app no longer has this chat)."})"},
        {"notes", "x", R"({"live":false,"why":"Copy: Claude could not be continued (there is no such app)."})"},
    };
    // A new pane for each case, so no stored link can answer for an earlier one.
    for (const auto& c : cases) EXPECT_EQ(write_json(link(new_uuid(), c.kind, c.id)), c.answer) << c.kind << " " << c.id;
}

// The counterpart of the stored link: the transcripts are removed while the link is live, and only
// dropping the link brings that to light.
TEST_F(ResumeLinks, a_dropped_pane_decides_its_link_anew) {
    const fs::path site = folder("site");
    const std::string id = chat({{"cwd", site.string()}}, testing::projects_folder_name(site.string()));
    const std::string pane = new_uuid();
    EXPECT_EQ(write_json(link(pane, "claude", id)), R"({"live":true,"app":"claude"})");
    fs::remove_all(bare.claude_home.home.path() / ".claude/projects");

    App app(bare.store);
    // The app is given the same engines that link() uses, so both work on one state.
    app.engine_state = bare.engines;
    drop_resume_link(app, pane);
    // Checked before link() is called again, since that call decides the pane's link anew.
    EXPECT_FALSE(pane_link(pane));
    EXPECT_EQ(link(pane, "claude", id).at("why"),
              json::value("Copy: Claude could not be continued (" + std::string(kTranscriptGoneReason) + ")."));
    drop_resume_link(app, new_uuid());  // a pane that never had a link
}

// A stamp is "mine" while this program owns the chat, and afterwards for as long as the file still
// equals the stamp its watch recorded. The steps below go through these states in order, each
// building on the one before.
TEST_F(ResumeLinks, a_stamp_tells_this_programs_own_writing_from_anothers) {
    const fs::path site = folder("site");
    const std::string id = chat({{"cwd", site.string()}}, testing::projects_folder_name(site.string()));
    auto stamp = [&](const std::string& kind, const std::string& chat_id) {
        // value() throws when the task gave no result, so the callers only deal with the stamp or
        // its error.
        return run_task(bare.runtime, app_chat_stamp(bare.engines, kind, chat_id)).value();
    };
    EXPECT_EQ(stamp("gemini", new_uuid()).error(), kCopiesOnlyText);
    EXPECT_EQ(stamp("claude", "local_missing").error(), kChatGoneText);

    auto linked = check_claude_resume(id);
    ASSERT_TRUE(linked) << linked.error();
    // The first entry is the access time and the second the modification time, which the stamp
    // reports in milliseconds: 1,900,000,000 s and 500,000,000 ns give 1900000000500.
    timespec times[2];
    times[0].tv_sec = times[1].tv_sec = 1'900'000'000;
    times[0].tv_nsec = times[1].tv_nsec = 500'000'000;
    ASSERT_EQ(::utimensat(AT_FDCWD, linked->transcript.c_str(), times, 0), 0);
    auto first = stamp("claude", id);
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(write_json(*first), R"({"at":1900000000500,"size":)" +
                                      std::to_string(fs::file_size(linked->transcript)) + R"(,"mine":false})");

    testing::ScopedEnv fast("QUORVANE_TEST_WATCH_MS", "20");
    const std::uint64_t token = next_turn_token();
    // The owner is kept under the transcript's id, while the stamp is asked for with the desktop
    // chat's local_ id. The file has not changed since the last stamp, so ownership alone turns
    // "mine" to true.
    set_resume_owner(linked->id, ResumeOwner{"pane-s", token});
    EXPECT_EQ(stamp("claude", id)->at("mine"), true) << "while this program writes";
    // When the watch ends it frees the chat, so the next stamp can no longer rely on the owner and
    // must match the recorded one.
    watch_to_end(WriterWatch{.link = *linked, .pane = "pane-s", .token = token});
    EXPECT_EQ(stamp("claude", id)->at("mine"), true) << "nobody wrote since";
    // The added line changes the file's size, so it no longer equals the recorded stamp and counts
    // as another program's writing.
    std::ofstream(linked->transcript, std::ios::app) << testing::user_line("from the app");
    EXPECT_EQ(stamp("claude", id)->at("mine"), false);
}

}  // namespace
}  // namespace qv
