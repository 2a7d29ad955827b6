/*
 * Runs saved shell commands through run_command_tool and checks who may let one run, what the
 * agent is told and what the user sees. RunnerFixture starts a call in the background, and
 * FakeBook supplies the commands, their fingerprints and the storing of a yes. A call that needs
 * the user puts a waiting card into the news; the test reads its id with waiting_id, answers it
 * with answer_waiting_card and then collects the ToolAnswer. Files written in the chat's folder
 * prove whether the shell really ran. Later tests cover output trimming, the time limit, stops,
 * leftover processes and the one-at-a-time rule of a folder.
 */
#include "tools/command_runner.h"

#include "tools/approval.h"
#include "tools/dispatch.h"
#include "tools_fixture.h"
#include "util/scope_guard.h"

#include <signal.h>

#include <fstream>
#include <future>

namespace qv {
namespace {

namespace fs = std::filesystem;
using testing::ToolsFixture;

// These texts are what the agent reads, so the tests compare them whole. Of the three answers,
// only kNoCommand comes with the error flag set; a refusal and a stop before the run are ordinary
// answers.
constexpr std::string_view kNoCommand = "There is no command with that name. Only the user can add one.";
constexpr std::string_view kUserRefused = "The user refused this command. It did not run. Do not try it another way.";
constexpr std::string_view kStoppedBefore = "The user stopped this answer. Nothing was written.";
constexpr std::string_view kChangedLine = "(This command, or a script it runs, changed since the user last allowed it.)";

// The shell reads the home folder's profile: it must be a temporary one.
struct TemporaryHome {
    // `home` has to be declared before `env`, which reads its path while it is being constructed.
    testing::TempDir home;
    testing::ScopedEnv env{"HOME", home.path().c_str()};
};

// The folders' saved commands as the runner sees them. The fingerprint
// stands in for "the text and the files it names" with a version that a
// test bumps to say that a named file changed.
struct FakeBook {
    // Guards `commands` and `stored`, which the callbacks touch from the runtime while the test's
    // own thread adds or edits commands.
    std::mutex lock;
    std::vector<NamedCommand> commands;
    // Atomic because fingerprint() reads it without taking `lock`. A bump changes the fingerprint
    // of every command at once.
    std::atomic<int> files_version = 0;
    std::vector<std::string> stored;  // "name=fingerprint"
    std::optional<std::string> allow_error;

    // Joins the three parts: folder "/t", run "make" and version 1 give "/t|make|1". It must not
    // take `lock`, because add() calls it with the mutex already held and std::mutex cannot be
    // locked twice by one thread.
    std::string fingerprint(const std::string& folder, const std::string& run) const {
        return folder + "|" + run + "|" + std::to_string(files_version.load());
    }
    // The callbacks hold `this`, so the FakeBook has to stay alive and in place for as long as a
    // command may still call them.
    CommandBook book() {
        return CommandBook{
            .commands_for_tools =
                [this](const fs::path&, const std::string&) {
                    std::lock_guard guard(lock);
                    std::vector<NamedCommand> on;
                    // A switched-off command is left out here, so the runner cannot tell it from
                    // one that does not exist.
                    for (const auto& command : commands)
                        if (command.on) on.push_back(command);
                    return on;
                },
            .fingerprint = [this](const std::string& folder, const std::string& run) { return fingerprint(folder, run); },
            .allow = [this](const fs::path&, const std::string&, const std::string& name,
                            const std::string& print) -> std::expected<void, std::string> {
                std::lock_guard guard(lock);
                // A set allow_error leaves both `stored` and the command's `ok` untouched, as a
                // failed save would.
                if (allow_error) return std::unexpected(*allow_error);
                stored.push_back(name + "=" + print);
                // `stored` is for the test to look at; setting `ok` is what makes the next call
                // find a matching fingerprint and run without a card.
                for (auto& command : commands)
                    if (command.name == name) command.ok = print;
                return {};
            }};
    }
};

using Pending = std::future<ToolAnswer>;

// TemporaryHome comes first among the bases, so HOME already points to the temporary folder when
// ToolsFixture is constructed, and still does while it is destroyed.
struct RunnerFixture : TemporaryHome, ToolsFixture {
    // An empty `approve` is mode ask, where a command that was not allowed before waits on a card.
    // An empty reviewer is not set at all, which is how the "no reviewer" case arises. The
    // session, the approve mode and the live answer all use pane "p", so stop_pane_tools on "p"
    // reaches the calls.
    explicit RunnerFixture(std::string_view approve = "", Reviewer reviewer = {}) {
        if (reviewer) files().reviewer.set(std::move(reviewer));
        set_command_book(shared_files(), book.book());
        session = session_of(url("p"));
        set_pane_approve_mode(files(), "p", approve, "build it");
        live = open_tool_session(files(), "p", folder(), news.sink());
    }
    // A switched-on command, allowed as it stands when `allowed`.
    void add(const std::string& name, const std::string& run, bool allowed = false, bool on = true) {
        std::lock_guard guard(book.lock);
        std::optional<std::string> ok;
        // Taken from the text and the files version of this moment. A later edit() or bump makes
        // it differ from the current fingerprint, which is what "changed since it was allowed"
        // means in these tests.
        if (allowed) ok = book.fingerprint(folder(), run);
        book.commands.push_back(NamedCommand{name, run, on, ok});
    }
    // Changes the text but leaves `ok` alone, so a command allowed earlier now carries an outdated
    // fingerprint.
    void edit(const std::string& name, const std::string& run) {
        std::lock_guard guard(book.lock);
        for (auto& command : book.commands)
            if (command.name == name) command.run = run;
    }
    // Returns at once while the call goes on in the runtime, so the test can answer cards or
    // cancel meanwhile. The token is passed by value, yet cancelling the test's copy later still
    // stops the call, because the copies share their state.
    Pending start(std::string name, CancelToken call_stop = {}) {
        CommandRun run{.files = shared_files(), .folder = folder(), .live = live, .call_stop = call_stop, .name = name};
        return asio::co_spawn(runtime().make_strand(), run_command_tool(std::move(run)), asio::use_future);
    }
    // Aborts when the limit passes, because get() on a call that does not end would block the
    // whole test run without a message.
    static ToolAnswer answer_of(Pending& pending) {
        if (pending.wait_for(testing::kToolWaitLimit) != std::future_status::ready) {
            ADD_FAILURE() << "the command call did not end";
            std::abort();
        }
        return pending.get();
    }
    ToolAnswer call(std::string name) {
        auto pending = start(std::move(name));
        return answer_of(pending);
    }
    std::vector<json::object> cards() const { return news.cards(); }
    // `seen` skips cards that already waited: a test whose first card was answered passes 1 to get
    // the id of the second.
    std::string waiting_id(std::size_t seen = 0) { return news.waiting_id(seen); }
    // Every news value as JSON text, in order.
    std::vector<std::string> news_texts() const {
        std::vector<std::string> texts;
        for (const auto& value : news.all()) texts.push_back(write_json(value));
        return texts;
    }
    // The news that finishes a step has no "kind", so a run counts once, when it starts.
    std::vector<std::string> step_kinds() const {
        std::vector<std::string> kinds;
        for (const auto& value : news.all())
            if (const auto* step = value.as_object().if_contains("step"))
                if (const auto* kind = step->as_object().if_contains("kind")) kinds.emplace_back(kind->as_string());
        return kinds;
    }
    // The finished step of the run: the last step news with `done`.
    json::object finished_step() const {
        // Stays empty when no news has both "done" and "out"; the tests' at() then throws. Later
        // matches replace earlier ones, so the last one wins.
        json::object found;
        for (const auto& value : news.all())
            if (const auto* step = value.as_object().if_contains("step"))
                if (step->as_object().contains("done") && step->as_object().contains("out")) found = step->as_object();
        return found;
    }
    bool exists(const std::string& name) const { return fs::exists(fs::path(folder()) / name); }

    FakeBook book;
    std::shared_ptr<ToolSession> session;
    std::shared_ptr<LiveAnswer> live;
    testing::NewsLog mutable news;
};

// The answer with its seconds blanked: "Exit code 0, after _ seconds. ...".
std::string without_seconds(const std::string& answer) {
    // The 8 is the length of ", after ". So "Exit code 0, after 2 seconds.\nhi" becomes "Exit code
    // 0, after _ seconds.\nhi". A text without both marks, such as a refusal, comes back
    // unchanged.
    const auto after = answer.find(", after ");
    const auto seconds = answer.find(" seconds.");
    if (after == std::string::npos || seconds == std::string::npos) return answer;
    return answer.substr(0, after + 8) + "_" + answer.substr(seconds);
}

// Gives the same answer to every question. `prompt`, when given, is overwritten each time and so
// holds the latest question; the string has to outlive the fixture, which is why the tests declare
// it first.
Reviewer reviewer_saying(std::string answer, std::string* prompt = nullptr) {
    return [answer, prompt](std::string asked) -> asio::awaitable<std::expected<std::string, std::string>> {
        if (prompt) *prompt = asked;
        co_return answer;
    };
}

// Gone, or only a zombie waiting to be reaped by whoever adopted it.
bool process_gone(pid_t pid) {
    // Signal 0 sends nothing and only asks whether the process can be signalled.
    if (::kill(pid, 0) != 0) return true;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    // The line looks like "123 (sleep) Z 1 ...", with the state two places after the bracket: here
    // the bracket is at 10 and the Z at 12. The search runs from the right because a process name
    // may itself contain a bracket. An unreadable file gives an empty line and so false, and the
    // caller's wait_until asks again.
    const auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

pid_t read_pid(const fs::path& file) {
    pid_t pid = 0;
    // Waiting for the file alone is not enough: the shell creates it empty for the redirection
    // before echo writes the number.
    EXPECT_TRUE(testing::wait_until([&] { return fs::exists(file) && fs::file_size(file) > 0; }, "the pid file"));
    std::ifstream(file) >> pid;
    return pid;
}

TEST(CommandRunner, an_allowed_command_runs_in_the_chats_folder_without_a_card_and_answers_its_output) {
    testing::ScopedEnv probe("QUORVANE_PROBE", "secret");
    RunnerFixture f;
    // Three probes in one command. pwd shows the working folder. ${QUORVANE_PROBE-none} gives
    // "none" only when the variable is not set, so the test's own environment is not handed on.
    // read returns 1 at the end of input, so the command has nothing to read and cannot hang
    // waiting for it.
    f.add("where", "pwd; echo \"probe=${QUORVANE_PROBE-none}\"; read -r line; echo \"input=$?\"", true);
    const ToolAnswer answer = f.call("where");
    const std::string output = f.folder() + "\nprobe=none\ninput=1\n";
    EXPECT_FALSE(answer.error);
    EXPECT_EQ(without_seconds(answer.text), "Exit code 0, after _ seconds.\n" + output);
    EXPECT_TRUE(f.cards().empty()) << "a command allowed before shows no card, even in mode ask";
    const auto news = f.news_texts();
    ASSERT_GE(news.size(), 2u);
    // The first and last news of a run share the step id "file0", by which the finished step with
    // its output can be matched to the running one.
    EXPECT_EQ(news.front(), R"({"status":"Running where","step":{"id":"file0","kind":"run","text":"where"}})");
    EXPECT_EQ(news.back(), R"({"step":{"id":"file0","done":true,"text":"where","out":)" +
                               write_json(json::value(output)) + "}}");
}

TEST(CommandRunner, only_a_switched_on_command_of_the_folder_can_run) {
    RunnerFixture f;
    f.add("build", "touch built", true);
    f.add("off", "touch off", true, false);
    // "off" was added with a valid fingerprint, so being switched off is enough to keep it from
    // running. "Build" and "build " show that names must match exactly, in case and in spaces.
    for (const char* name : {"missing", "off", "", "Build", "build "}) {
        EXPECT_EQ(f.call(name), (ToolAnswer{true, std::string(kNoCommand)})) << name;
    }
    // An unknown name shows the user nothing: no card, no step, no status.
    EXPECT_TRUE(f.news.all().empty());
    EXPECT_FALSE(f.exists("off"));

    // The agent's call through the dispatch, and a folder without any book.
    auto through = f.run(tool_dispatch(f.shared_files(), f.session, "run_command", json::object{{"name", "build"}}));
    ASSERT_TRUE(through) << through.error();
    EXPECT_TRUE(f.exists("built"));
    // Leaving out the name gives the same answer as an unknown one.
    auto nameless = f.run(tool_dispatch(f.shared_files(), f.session, "run_command", json::object{}));
    EXPECT_EQ(nameless ? "" : nameless.error(), kNoCommand);
    // In a default CommandBook the callbacks are empty, and the lookup has to answer "nothing"
    // without calling them.
    EXPECT_FALSE(find_named_command(CommandBook{}, "commands.json", f.folder(), "build"));
}

TEST(CommandRunner, a_command_that_is_refused_or_stopped_on_its_card_never_runs) {
    enum class End { No, OtherWord, PaneStop, CallStop };
    // A word that is not one of the yes words counts as a no, and so does a stop of either sort
    // while the card waits. All four ends give the same answer and the same final card.
    for (End end : {End::No, End::OtherWord, End::PaneStop, End::CallStop}) {
        RunnerFixture f;
        f.add("mark", "touch ran\necho second line");
        CancelToken call_stop;
        auto pending = f.start("mark", call_stop);
        const std::string id = f.waiting_id();
        // Each line of the command is a diff row marked with a space, meaning unchanged text, so
        // the user reads the whole command before deciding. The final card drops the rows again.
        EXPECT_EQ(write_json(f.cards().at(0)),
                  R"({"id":")" + id + R"(","file":"mark","act":"run","state":"waiting","again":false,)"
                                      R"("diff":[[" ","touch ran"],[" ","echo second line"]],"who":null})");
        if (end == End::No) answer_waiting_card(f.files(), id, "no");
        if (end == End::OtherWord) answer_waiting_card(f.files(), id, "later");
        if (end == End::PaneStop) stop_pane_tools(f.files(), "p");
        if (end == End::CallStop) call_stop.cancel();
        EXPECT_EQ(RunnerFixture::answer_of(pending), (ToolAnswer{false, std::string(kUserRefused)}));
        EXPECT_EQ(write_json(f.cards().back()), R"({"id":")" + id + R"(","file":"mark","act":"run","state":"refused",)"
                                                                    R"("again":false,"diff":null,"who":null})");
        // The waiting card and its refused successor, both with the same id.
        EXPECT_EQ(f.cards().size(), 2u);
        EXPECT_FALSE(f.exists("ran"));
        EXPECT_TRUE(f.files().waiting.empty());
        EXPECT_TRUE(f.book.stored.empty());
    }
}

TEST(CommandRunner, a_yes_on_the_card_runs_it_and_stores_its_fingerprint_for_the_next_call) {
    for (const char* yes : {"yes", "all", "always"}) {
        RunnerFixture f;
        f.add("mark", "echo run >> runs");
        auto pending = f.start("mark");
        const std::string id = f.waiting_id();
        answer_waiting_card(f.files(), id, yes);
        EXPECT_EQ(without_seconds(RunnerFixture::answer_of(pending).text), "Exit code 0, after _ seconds.\n(no output)");
        EXPECT_EQ(write_json(f.cards().back()), R"({"id":")" + id + R"(","file":"mark","act":"run","state":"done",)"
                                                                    R"("again":false,"diff":null,"who":null})");
        // Exactly one entry, made from the text and files version that the card showed.
        EXPECT_EQ(f.book.stored, std::vector<std::string>{"mark=" + f.book.fingerprint(f.folder(), "echo run >> runs")});
        EXPECT_FALSE(f.live->allow_all.load()) << yes << " on a command's card lets only this command through";

        EXPECT_FALSE(f.call("mark").error);
        EXPECT_EQ(f.cards().size(), 2u) << "the stored fingerprint lets it run without a card";
        // One line for each run: the command appends, so a second run cannot hide behind the
        // first.
        EXPECT_EQ(testing::read_text(fs::path(f.folder()) / "runs"), "run\nrun\n");

        f.book.files_version += 1;  // a file the command names changed
        auto changed = f.start("mark");
        const std::string again_id = f.waiting_id(1);
        // The command has a stored fingerprint that no longer matches, which sets "again". On the
        // first card there was none to compare, so it was false.
        EXPECT_EQ(f.cards().back().at("again"), json::value(true)) << yes;
        answer_waiting_card(f.files(), again_id, "no");
        EXPECT_EQ(RunnerFixture::answer_of(changed).text, kUserRefused);
    }
}

TEST(CommandRunner, the_reviewer_or_full_access_lets_it_run_without_storing_its_fingerprint) {
    struct Case {
        const char* mode;
        const char* reviewer_answer;  // none: no reviewer
        const char* who;
        std::vector<std::string> steps;
    };
    const Case cases[] = {
        {"auto", R"({"allow": true, "why": "it only builds"})", "Approved for you: it only builds", {"review", "ok", "run"}},
        {"full", nullptr, "Full access: ran without asking", {"run"}},
    };
    for (const auto& c : cases) {
        // The check for null also keeps a std::string from being built out of a null pointer in
        // the "full" row.
        RunnerFixture f(c.mode, c.reviewer_answer ? reviewer_saying(c.reviewer_answer) : Reviewer{});
        f.add("mark", "touch ran");
        const ToolAnswer answer = f.call("mark");
        EXPECT_FALSE(answer.error) << answer.text;
        EXPECT_TRUE(f.exists("ran")) << c.mode;
        // The single card is already "done": nothing ever waited for the user, but the user can
        // still see what ran and on whose word.
        ASSERT_EQ(f.cards().size(), 1u) << c.mode;
        const json::object done = f.cards().at(0);
        EXPECT_EQ(write_json(done), R"({"id":")" + std::string(done.at("id").as_string()) +
                                        R"(","file":"mark","act":"run","state":"done","again":false,"diff":null,"who":)" +
                                        write_json(json::value(c.who)) + "}");
        EXPECT_EQ(f.step_kinds(), c.steps) << c.mode;
        // Only the user's own yes is stored. An approval by the reviewer or by full access holds
        // for this one run, and the next call is judged afresh.
        EXPECT_TRUE(f.book.stored.empty()) << c.mode;
    }
}

TEST(CommandRunner, the_reviewers_no_refuses_it_and_three_in_a_row_hand_it_to_the_user) {
    std::string prompt;
    RunnerFixture f("auto", reviewer_saying(R"({"allow": false, "why": "it deletes files"})", &prompt));
    f.add("wipe", "rm -f notes && touch ran");
    // Each no adds one to live->refusals. The fourth call finds 3 there and goes to the user
    // without another verdict from the reviewer.
    for (int refusal = 1; refusal <= 3; ++refusal) {
        EXPECT_EQ(f.call("wipe"),
                  (ToolAnswer{false, "A reviewer checked this for the user and said no: it deletes files. It did not "
                                     "run. Do not work around this. Try a clearly safer way that fits what the user "
                                     "asked, or stop and ask the user."}));
        EXPECT_EQ(f.cards().back().at("who"), json::value("Reviewer said no: it deletes files"));
        EXPECT_EQ(f.cards().back().at("state"), json::value("refused"));
    }
    EXPECT_NE(prompt.find("rm -f notes && touch ran"), std::string::npos) << "the reviewer judges the command's text";
    EXPECT_EQ(f.live->refusals.load(), 3u);
    auto pending = f.start("wipe");
    const std::string id = f.waiting_id();
    EXPECT_EQ(f.cards().back().at("who"), json::value("The reviewer said no 3 times in a row."));
    EXPECT_EQ(f.step_kinds().back(), "ask");
    answer_waiting_card(f.files(), id, "yes");
    EXPECT_FALSE(RunnerFixture::answer_of(pending).error);
    EXPECT_TRUE(f.exists("ran"));
}

TEST(CommandRunner, the_always_ask_rules_and_a_missing_reviewer_hand_it_to_the_user) {
    struct Case {
        const char* mode;
        const char* run;
        const char* who;
    };
    const Case cases[] = {
        {"full", "echo $API_KEY > ran", "It has a key, password or payment in it."},
        {"auto", "echo $API_KEY > ran", "It has a key, password or payment in it."},
        {"auto", "touch ran", "There is no reviewer, so this one is up to you."},
        {"", "echo $API_KEY > ran", nullptr},  // mode ask shows no reason
    };
    for (const auto& c : cases) {
        RunnerFixture f(c.mode);
        f.add("probe", c.run);
        auto pending = f.start("probe");
        const std::string id = f.waiting_id();
        EXPECT_EQ(f.cards().back().at("who"), c.who ? json::value(c.who) : json::value(nullptr)) << c.mode << c.run;
        EXPECT_FALSE(f.exists("ran"));
        answer_waiting_card(f.files(), id, "yes");
        EXPECT_FALSE(RunnerFixture::answer_of(pending).error);
        EXPECT_TRUE(f.exists("ran"));
    }
}

TEST(CommandRunner, a_command_changed_since_it_was_allowed_asks_again_and_tells_the_reviewer) {
    std::string prompt;
    RunnerFixture f("auto", reviewer_saying(R"({"allow": true, "why": "fine"})", &prompt));
    f.add("build", "make all", true);
    // Both halves of the fingerprint are now out of date: it was stored for "make all" at version
    // 0, while the command is "true" at version 1.
    f.book.files_version += 1;
    f.edit("build", "true");
    EXPECT_FALSE(f.call("build").error);
    ASSERT_EQ(f.cards().size(), 1u);
    EXPECT_EQ(f.cards().at(0).at("again"), json::value(true));
    EXPECT_NE(prompt.find(std::string(kChangedLine) + "\ntrue"), std::string::npos) << prompt;
    // The reviewer's yes does not renew the fingerprint, so the next call would count as changed
    // again.
    EXPECT_TRUE(f.book.stored.empty());
}

TEST(CommandRunner, a_command_edited_while_its_card_waited_is_stale_and_does_not_run) {
    for (bool file_changed : {false, true}) {
        RunnerFixture f;
        f.add("mark", "touch ran");
        auto pending = f.start("mark");
        const std::string id = f.waiting_id();
        // Either change is enough, the command's own text or a file it names. The yes was given
        // for what the card showed, so neither the old text nor the new one may run.
        if (file_changed) f.book.files_version += 1;
        else f.edit("mark", "touch other");
        answer_waiting_card(f.files(), id, "yes");
        EXPECT_EQ(RunnerFixture::answer_of(pending),
                  (ToolAnswer{false, "The command changed while the user was deciding, so it did not run. Call it again."}));
        EXPECT_EQ(write_json(f.cards().back()), R"({"id":")" + id + R"(","file":"mark","act":"run","state":"stale",)"
                                                                    R"("again":false,"diff":null,"who":null})");
        EXPECT_FALSE(f.exists("ran"));
        EXPECT_FALSE(f.exists("other"));
        EXPECT_TRUE(f.book.stored.empty());
    }
}

TEST(CommandRunner, an_answer_that_cannot_be_stored_keeps_the_command_from_running) {
    RunnerFixture f;
    f.book.allow_error = "the disk is full";
    f.add("mark", "touch ran");
    auto pending = f.start("mark");
    answer_waiting_card(f.files(), f.waiting_id(), "yes");
    // The yes is stored before the command starts, and a failed save ends the call there. Unlike a
    // refusal by the user, this answer carries the error flag.
    EXPECT_EQ(RunnerFixture::answer_of(pending), (ToolAnswer{true, "Your answer could not be saved: the disk is full"}));
    EXPECT_EQ(f.cards().back().at("state"), json::value("refused"));
    EXPECT_FALSE(f.exists("ran"));
}

TEST(CommandRunner, the_answer_and_the_finished_step_carry_the_end_of_the_output) {
    const std::string a12000(12'000, 'a');
    // Two bytes for each character, 24,000 in all, to show that the limit counts characters and
    // does not cut one in half.
    std::string e12000;
    for (int i = 0; i < 12'000; ++i) e12000 += "\xc3\xa9";
    struct Case {
        std::string run;
        std::string answer;  // with the seconds blanked
        std::string step_text;
        std::string out;     // empty: not checked
    };
    // Error output is part of the answer, and output of blanks alone counts as "(no output)",
    // while the step keeps its line ends without the blanks. A shell killed by a signal reports
    // -1. For the limit, 12,000 letters and the newline come back whole; with 12,001 the first
    // letter is dropped and the note is added.
    const Case cases[] = {
        {"echo oops >&2; exit 3", "Exit code 3, after _ seconds.\noops\n", "c: it ended with error 3", "oops\n"},
        {"true", "Exit code 0, after _ seconds.\n(no output)", "c", ""},
        {"printf '  \\n\\t\\n'", "Exit code 0, after _ seconds.\n(no output)", "c", "\n\n"},
        {"kill -9 $$", "Exit code -1, after _ seconds.\n(no output)", "c: it ended with error -1", ""},
        {"head -c 12000 /dev/zero | tr '\\0' a; echo", "Exit code 0, after _ seconds.\n" + a12000 + "\n", "c", ""},
        {"head -c 12001 /dev/zero | tr '\\0' a; echo",
         "Exit code 0, after _ seconds. Only the end of the output:\n" + a12000 + "\n", "c", ""},
        {"yes \xc3\xa9 | head -n 12001 | tr -d '\\n'; echo",
         "Exit code 0, after _ seconds. Only the end of the output:\n" + e12000 + "\n", "c", ""},
    };
    for (const auto& c : cases) {
        RunnerFixture f;
        f.add("c", c.run, true);
        const ToolAnswer answer = f.call("c");
        // A command that ran and failed is still a proper answer. The exit code carries the
        // failure, not the error flag.
        EXPECT_FALSE(answer.error) << c.run;
        EXPECT_EQ(without_seconds(answer.text), c.answer) << c.run;
        const json::object step = f.finished_step();
        EXPECT_EQ(step.at("text"), json::value(c.step_text)) << c.run;
        // An empty `out` normally means "not checked", but for "true" the empty text is the
        // expected value.
        if (!c.out.empty() || c.run == "true") {
            EXPECT_EQ(step.at("out"), json::value(c.out)) << c.run;
        }
    }

    // 120 KB in 30 long lines: more than the output buffer keeps.
    RunnerFixture f;
    f.add("long", "for i in $(seq 1 30); do printf '%05d' $i; head -c 4000 /dev/zero | tr '\\0' x; echo; done", true);
    // The same line the shell prints: line(7) is "00007", 4,000 x and a newline, 4,006 bytes.
    // Thirty of them make 120,180 bytes.
    auto line = [](int i) {
        std::string number = std::to_string(i);
        return std::string(5 - number.size(), '0') + number + std::string(4'000, 'x') + "\n";
    };
    std::string last_lines;
    for (int i = 18; i <= 30; ++i) last_lines += line(i);
    const std::string answer = f.call("long").text;
    EXPECT_TRUE(answer.starts_with("Exit code 0, after "));
    constexpr std::string_view kNote = " Only the end of the output:\n";
    const auto shown_at = answer.find(kNote);
    ASSERT_NE(shown_at, std::string::npos);
    // The answer is cut by characters, not by lines, so it may begin in the middle of a line. The
    // step below keeps whole lines.
    EXPECT_EQ(answer.substr(shown_at + kNote.size()), last_lines.substr(last_lines.size() - kCommandAnswerChars));
    EXPECT_EQ(f.finished_step().at("out"), json::value(last_lines)) << "13 lines and the empty piece after the last";
}

TEST(CommandRunner, many_short_lines_keep_their_end_when_the_command_exits_first) {
    std::string last_numbers;
    // From 19988 to 20000 is 13 lines again, so the step's limit is the same for short lines as
    // for long ones.
    for (int i = 19'988; i <= 20'000; ++i) last_numbers += std::to_string(i) + "\n";
    RunnerFixture f;
    // About 109 KB that seq writes quickly. It may exit while its last part still sits in the
    // pipe, so the runner has to go on reading after the exit or lose the end.
    f.add("count", "seq 1 20000", true);
    const std::string answer = f.call("count").text;
    EXPECT_TRUE(answer.ends_with("\n19999\n20000\n")) << answer.substr(answer.size() - 40);
    EXPECT_EQ(f.finished_step().at("out"), json::value(last_numbers));
}

TEST(CommandRunner, the_time_limit_ends_the_run_and_its_whole_process_group) {
    set_command_time_limit_for_tests(std::chrono::milliseconds(300));
    // The limit is shared by the whole process. The guard is made before the fixture, so it resets
    // the limit after the fixture is gone, even when an ASSERT leaves the test early.
    ScopeGuard restore([] { set_command_time_limit_for_tests(std::chrono::steady_clock::duration::zero()); });
    RunnerFixture f;
    // The background sleep is a child of the shell, not of the test. Ending the shell alone would
    // leave it running, so its end shows that the whole group was killed.
    f.add("slow", "sleep 60 & echo $! > bg.pid; sleep 60", true);
    // The wording is fixed and does not follow the 300 milliseconds set above.
    EXPECT_EQ(f.call("slow"), (ToolAnswer{true, "It ran longer than 30 minutes, so it was ended"}));
    const json::object step = f.finished_step();
    EXPECT_EQ(step.at("text"), json::value("slow: It ran longer than 30 minutes, so it was ended"));
    EXPECT_EQ(step.at("out"), json::value(""));
    const pid_t background = read_pid(fs::path(f.folder()) / "bg.pid");
    // A pid of 0 would make kill() address the test's own process group, and process_gone would
    // then say nothing about the command.
    ASSERT_GT(background, 0);
    EXPECT_TRUE(testing::wait_until([&] { return process_gone(background); }, "the background process to end"));
}

TEST(CommandRunner, a_background_process_that_holds_the_output_is_killed_after_the_command_ends) {
    RunnerFixture f;
    // The shell exits at once, but the sleep has inherited its output and keeps the pipe open. A
    // runner that waited for the end of the output would sit there for a minute. The answer still
    // has to be exit code 0 with "hi".
    f.add("leave", "sleep 60 & echo $! > bg.pid; echo hi", true);
    const ToolAnswer answer = f.call("leave");
    EXPECT_EQ(without_seconds(answer.text), "Exit code 0, after _ seconds.\nhi\n");
    const pid_t background = read_pid(fs::path(f.folder()) / "bg.pid");
    ASSERT_GT(background, 0);
    EXPECT_TRUE(testing::wait_until([&] { return process_gone(background); }, "the background process to end"));
}

TEST(CommandRunner, a_stop_while_it_runs_ends_it_with_the_stop_that_fired) {
    for (bool pane_stop : {true, false}) {
        RunnerFixture f;
        f.add("long", "echo $$ > shell.pid; echo started; sleep 60", true);
        CancelToken call_stop;
        auto pending = f.start("long", call_stop);
        // Waiting for the pid makes sure the shell is already running; an earlier stop would get
        // the "nothing was written" answer instead.
        const pid_t shell = read_pid(fs::path(f.folder()) / "shell.pid");
        if (pane_stop) stop_pane_tools(f.files(), "p");
        else call_stop.cancel();
        // The text tells the agent which stop it was: the user's stop of the pane, or a cancel of
        // this one call.
        const std::string said = pane_stop ? "The user stopped it" : "It was stopped";
        EXPECT_EQ(RunnerFixture::answer_of(pending), (ToolAnswer{true, said}));
        EXPECT_EQ(f.finished_step().at("text"), json::value("long: " + said));
        EXPECT_TRUE(testing::wait_until([&] { return process_gone(shell); }, "the command to end"));
    }
}

TEST(CommandRunner, commands_of_one_folder_run_one_at_a_time_even_while_one_waits_for_the_user) {
    RunnerFixture f;
    f.add("first", "touch first");
    f.add("second", "touch second", true);
    // This call waits on its card and holds the folder meanwhile. The next command was allowed
    // before and needs no card, so only the folder can be what holds it back.
    auto first = f.start("first");
    const std::string id = f.waiting_id();
    auto second = f.start("second");
    CancelToken gave_up;
    auto third = f.start("second", gave_up);
    gave_up.cancel();
    EXPECT_EQ(RunnerFixture::answer_of(third), (ToolAnswer{false, std::string(kStoppedBefore)}))
        << "a stop while waiting for the folder ends the wait";
    // The second call waits for the first; a while later it has still not run.
    EXPECT_EQ(second.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    EXPECT_FALSE(f.exists("second"));
    answer_waiting_card(f.files(), id, "yes");
    EXPECT_FALSE(RunnerFixture::answer_of(first).error);
    EXPECT_FALSE(RunnerFixture::answer_of(second).error);
    EXPECT_TRUE(f.exists("second"));
    const auto news = f.news_texts();
    // news.size() stands for "not found". If the first command's done card never came, first_done
    // keeps that value and the comparison below fails.
    std::size_t first_done = news.size();
    std::size_t second_running = news.size();
    for (std::size_t i = 0; i < news.size(); ++i) {
        // Only a card has "state":"done"; a finished step says "done":true and does not match. The
        // second command shows no card, so this finds the first one's.
        if (news[i].find(R"("state":"done")") != std::string::npos) first_done = std::min(first_done, i);
        if (news[i].find(R"("status":"Running second")") != std::string::npos) second_running = std::min(second_running, i);
    }
    EXPECT_LT(first_done, second_running);
    // The lock given up by the third call was not lost.
    EXPECT_FALSE(f.call("second").error);
}

TEST(CommandRunner, a_stop_before_the_run_answers_that_nothing_ran) {
    RunnerFixture f;
    f.add("mark", "touch ran", true);
    CancelToken stopped;
    // Cancelled before the call starts, so even a command that needs no card must not reach the
    // shell, and the user sees no step or card for it.
    stopped.cancel();
    auto pending = f.start("mark", stopped);
    EXPECT_EQ(RunnerFixture::answer_of(pending), (ToolAnswer{false, std::string(kStoppedBefore)}));
    EXPECT_FALSE(f.exists("ran"));
    EXPECT_TRUE(f.news.all().empty());
}

}  // namespace
}  // namespace qv
