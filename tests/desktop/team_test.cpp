// A team job to its end inside the real program: planned by the stand-in
// Claude Code and approved, each worker's change allowed on its card, one
// task's check failing once and passing after the worker's second turn, the
// reviewer approving, and the finish merging every branch into the folder's;
// and the open Team page following a job through its events.
#include "support/program.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>
#include <tuple>

namespace qv {
namespace {

namespace fs = std::filesystem;
using testing::Program;
using testing::TempDir;
using testing::change_state_is;
using testing::git;

// Looks a task up by its id with a plain scan and gives null when the job has no such task. The
// pointer leads into `job` itself, so it is good only while that value lives and stays unchanged.
const json::value* find_task(const json::value& job, std::string_view id) {
    for (const auto& task : job.at("tasks").as_array())
        if (task.at("id") == json::value(id)) return &task;
    return nullptr;
}

// Gives an empty string both when the task is not in the job and when the field holds something
// other than a string. The history loop below relies on this for snapshots taken before the plan
// has brought any tasks.
std::string task_field(const json::value& job, std::string_view id, std::string_view field) {
    const json::value* task = find_task(job, id);
    return task && task->at(field).is_string() ? std::string(task->at(field).as_string()) : std::string();
}

// Builds the answer for one worker turn that writes a single file:
// {"write":[{"path":...,"text":...}]}. A caller may add a second such object under "again" for the
// turn that follows a failed check.
json::object writes(std::string path, std::string text) {
    return json::object{{"write", json::array{json::object{{"path", std::move(path)}, {"text", std::move(text)}}}}};
}

// The folder "app" of the home as a git repository with one commit of
// `files`, the stand-in Claude Code answering the team turns with `answers`,
// and the program's settings holding the folder as picked and two models.
fs::path prepare_team(const TempDir& home, const TempDir& data, const std::map<std::string, std::string>& files,
                      const json::object& answers) {
    testing::install_fake_claude(home.path());
    // The home is resolved first because git prints real paths. With a symlink left in it, the
    // comparison with `git worktree list` and with the page's folder value would fail. "app" is
    // added afterwards, since canonical needs a path that already exists.
    const fs::path repo = fs::canonical(home.path()) / "app";
    fs::create_directories(repo);
    // Naming the branch here keeps it independent of the machine's default, and the tests later
    // expect exactly "main".
    git(repo, "init -q -b main");
    // Each temporary stream closes at the end of its statement, so the text is on disk before `git
    // add` runs. Names must be plain file names, as no folders are made for them.
    for (const auto& [name, text] : files) std::ofstream(repo / name) << text;
    git(repo, "add -A");
    // The job's branches need a commit to start from. Files given here, such as check.sh, are part
    // of it and so appear in every checkout made from it.
    git(repo, "commit -q -m first");
    // This is the file that FAKE_CLAUDE_TEAM in team_env points to, so the two paths have to
    // change together. All three files are written before a test constructs its Program.
    std::ofstream(home.path() / "team.json") << write_json(answers);
    std::ofstream(data.path() / "settings.json") << write_json(json::object{{"folders", json::array{repo.string()}}});
    std::ofstream(data.path() / "models.json") << R"([{"id":"claude","name":"Claude","models":[)"
                                                  R"({"id":"claude-opus-4-7","levels":["high"]},)"
                                                  R"({"id":"claude-sonnet-4-6","levels":["medium"]}]}])";
    return repo;
}

// The program with the stand-in's team answers. The stand-in lists the same
// models when it starts, so a task's second turn keeps its model.
std::vector<std::pair<std::string, std::string>> team_env(const TempDir& home) {
    // The model ids and effort levels repeat those in models.json above; a change to one list
    // needs the same change in the other.
    const std::string listed = R"([{"value":"claude-opus-4-7","supportsEffort":true,"supportedEffortLevels":["high"]},)"
                               R"({"value":"claude-sonnet-4-6","supportsEffort":true,"supportedEffortLevels":["medium"]}])";
    // The two GIT_CONFIG entries keep the user's and the machine's git settings, such as commit
    // signing or hooks, away from the git commands the program runs.
    return {{"FAKE_CLAUDE_TEAM", (home.path() / "team.json").string()},
            {"FAKE_CLAUDE_MODELS", listed},
            {"GIT_CONFIG_GLOBAL", "/dev/null"},
            {"GIT_CONFIG_NOSYSTEM", "1"}};
}

TEST(TeamInProgram, a_job_is_planned_worked_checked_reviewed_and_merged_into_the_folders_branch) {
    TempDir home, data;
    // Only t1 names a check, and t2 depends on t1. That gives one task with a retry and one that
    // has to wait, which the rounds, cards and status lists below count on.
    json::array tasks{
        json::object{{"id", "t1"},
                     {"title", "Write the greeting"},
                     {"brief", "Put hello in hello.txt."},
                     {"files", json::array{"hello.txt"}},
                     {"check", "Greeting"}},
        json::object{{"id", "t2"}, {"title", "Answer the greeting"}, {"brief", "Put the answer in answer.txt."},
                     {"files", json::array{"answer.txt"}}, {"depends_on", json::array{"t1"}}}};
    // The first turn writes "helo". `grep -qx hello` wants a whole line equal to "hello", so
    // check.sh prints its message and exits with 3. The text under "again" is the second turn's,
    // and with it the same check passes.
    json::object greeting = writes("hello.txt", "helo\n");
    greeting["again"] = writes("hello.txt", "hello\n");
    // Workers are keyed by task title, so these keys must match the titles in `tasks` letter for
    // letter. The planner's and the reviewer's JSON each follow a few words of prose, so the
    // program has to find the JSON within an answer.
    json::object answers{
        {"planner", "The plan:\n" + write_json(json::object{{"tasks", tasks}})},
        {"reviewer", R"(Looks right. {"verdict":"approve","summary":"Both files say what the job asked."})"},
        {"workers", json::object{{"Write the greeting", greeting},
                                 {"Answer the greeting", writes("answer.txt", "hello to you\n")}}}};
    const fs::path repo = prepare_team(
        home, data,
        {{"README.md", "The app.\n"},
         {"check.sh", "grep -qx hello hello.txt || { echo 'hello.txt does not say hello'; exit 3; }\n"}},
        answers);
    // Taken before the program starts, so that `base..branch` and `base..main` later hold only
    // what the job added.
    const std::string base = git(repo, "rev-parse HEAD");

    Program program(home.path(), data.path(), team_env(home));
    ASSERT_TRUE(program.connected());
    testing::wait_for_page(program);

    // The user allows the check's command once, on the card of a goal check.
    json::array list{json::object{{"name", "Greeting"}, {"run", "sh check.sh"}, {"on", true}}};
    // The name "Greeting" ties three places together: this command, the goal check allowed next,
    // and the "check" field of t1.
    ASSERT_TRUE(program.call("commands_set", json::object{{"folder", repo.string()}, {"list", list}}).ok);
    auto allowed = testing::goal_check_with_yes(program, repo.string(), "Greeting");
    ASSERT_TRUE(allowed.ok) << allowed.error.value_or("");

    // The call returns only the new job's id to work with here; the plan itself arrives later in a
    // `team` event, which `until("plan")` waits for.
    auto planned = program.call("team_plan", json::object{{"job", "Say hello and answer it"}, {"folder", repo.string()}});
    ASSERT_TRUE(planned.ok) << planned.error.value_or("");
    const std::string id(planned.ok->at("id").as_string());

    // Every snapshot of the job in the order the events came; every change
    // card of its tasks is answered yes as it comes.
    std::vector<json::value> snapshots;
    std::map<std::string, int> cards;
    // A task's pane id is this prefix followed by the task id. For a job with id 7, "team:7:t1"
    // loses the seven characters of "team:7:" and leaves "t1", the key in `cards`.
    const std::string panes = "team:" + id + ":";
    // Reads events until a snapshot of this job has the wanted state, answering change cards on
    // the way, and gives nullopt when wait_event brings no further match. Snapshots it passes are
    // kept but not searched again, so the states must be asked for in the order the job reaches
    // them. Workers get their yes only while this runs.
    auto until = [&](std::string_view state) -> std::optional<json::value> {
        while (auto e = program.wait_event([&](const Program::Event& e) {
                   // A waiting change is judged by its pane alone, so a card from outside this job
                   // is passed over. Anything else must be a `team` event carrying this job's id;
                   // one without a "job" is skipped.
                   if (change_state_is(e, "waiting"))
                       return std::string(e.payload.at("pane").as_string()).starts_with(panes);
                   const auto* job = e.event == "team" ? e.payload.as_object().if_contains("job") : nullptr;
                   return job && job->at("id") == json::value(id);
               })) {
            if (e->event == "reply") {
                cards[std::string(e->payload.at("pane").as_string()).substr(panes.size())] += 1;
                auto decided = program.call(
                    "decide", json::object{{"id", e->payload.at("news").at("change").at("id")}, {"answer", "yes"}});
                // EXPECT is needed here: a failing ASSERT does a bare `return`, which does not
                // compile in a lambda that returns an optional.
                EXPECT_TRUE(decided.ok) << decided.error.value_or("");
                continue;
            }
            // The matching snapshot is stored as well as returned, so the list holds one unbroken
            // history across the calls to `until`.
            snapshots.push_back(e->payload.at("job"));
            if (snapshots.back().at("state") == json::value(state)) return snapshots.back();
        }
        return std::nullopt;
    };
    auto plan = until("plan");
    ASSERT_TRUE(plan) << "the plan did not come";
    ASSERT_EQ(plan->at("tasks").as_array().size(), 2u);
    EXPECT_EQ(task_field(*plan, "t1", "check"), "Greeting");

    auto approved = program.call("team_approve", json::object{{"job", id}});
    ASSERT_TRUE(approved.ok) << approved.error.value_or("");
    auto ready = until("ready");
    ASSERT_TRUE(ready) << "the job did not end ready; states so far: " << snapshots.size();
    // A copy of the job as it stood before the finish. The branch and worktree names are read from
    // it, and the pointers find_task gives below lead into it.
    const json::value job = *ready;
    EXPECT_EQ(task_field(job, "t1", "status"), "done") << task_field(job, "t1", "note");
    EXPECT_EQ(task_field(job, "t2", "status"), "done") << task_field(job, "t2", "note");
    EXPECT_EQ(find_task(job, "t1")->at("round"), json::value(2)) << "the failed check gave the worker a second turn";
    EXPECT_EQ(find_task(job, "t2")->at("round"), json::value(1));
    // One card for each turn that writes: t1 writes "helo" and then "hello", t2 writes once.
    // Comparing the whole map also fails the test if another task of the job had asked.
    EXPECT_EQ(cards, (std::map<std::string, int>{{"t1", 2}, {"t2", 1}}));
    EXPECT_EQ(job.at("verdict"), json::value("approved. Both files say what the job asked."));

    // Several snapshots can share a state, so only changes are kept: running, running, reviewing
    // becomes running, reviewing. Just neighbours are compared, which lets t1 show "working" and
    // "checking" twice. This has to come before team_finish, whose events add to `snapshots`.
    std::vector<std::string> states, t1;
    for (const auto& snapshot : snapshots) {
        std::string state(snapshot.at("state").as_string());
        if (states.empty() || states.back() != state) states.push_back(state);
        std::string status = task_field(snapshot, "t1", "status");
        if (!status.empty() && (t1.empty() || t1.back() != status)) t1.push_back(status);
        if (task_field(snapshot, "t2", "status") == "working") {
            EXPECT_EQ(task_field(snapshot, "t1", "status"), "done") << "t2 needs t1";
        }
    }
    EXPECT_EQ(states, (std::vector<std::string>{"planning", "plan", "running", "reviewing", "ready"}));
    EXPECT_EQ(t1, (std::vector<std::string>{"waiting", "working", "checking", "working", "checking", "done"}));
    // The whole history is searched because the note belongs to the moment between t1's two turns
    // and need not be in the final snapshot.
    EXPECT_TRUE(std::ranges::any_of(snapshots, [](const json::value& s) {
        return task_field(s, "t1", "note") == "The check Greeting failed, so the helper tries once more.";
    }));

    // Noted while the branches and worktrees still exist; after the merge the copies' paths are
    // used to see that they are gone.
    std::map<std::string, std::string> branches, copies;
    for (const auto& t : job.at("tasks").as_array()) {
        branches[std::string(t.at("id").as_string())] = std::string(t.at("branch").as_string());
        copies[std::string(t.at("id").as_string())] = std::string(t.at("worktree").as_string());
    }
    // A commit of the task's work on its branch after each of its turns.
    for (const auto& [task, title, turns] :
         {std::tuple{"t1", "Write the greeting", 2}, std::tuple{"t2", "Answer the greeting", 1}}) {
        const std::string& branch = branches[task];
        EXPECT_TRUE(branch.starts_with("quorvane/team-say-hello-and-")) << branch;
        // The title filter matters for t2: its branch is built on t1, so t1's commits lie in
        // `base..branch` too. Only the one commit with t2's own title line counts, giving 1, while
        // t1's branch gives 2.
        EXPECT_EQ(git(repo, "rev-list --count " + base + ".." + branch + " --grep='^Team: " + title + "$'"),
                  std::to_string(turns));
        EXPECT_TRUE(fs::is_directory(copies[task])) << copies[task];
    }
    // The `git` helper's result comes without the final newline, hence "hello" here but "hello\n"
    // where read_text reads the file after the merge.
    EXPECT_EQ(git(repo, "show " + branches["t1"] + ":hello.txt"), "hello") << "the second turn's fix";
    EXPECT_EQ(git(repo, "show " + branches["t2"] + ":hello.txt"), "hello") << "t2 was built on t1";
    // Porcelain status lists untracked files too, so an empty result also shows that neither the
    // workers' files nor their worktrees turned up inside the folder.
    EXPECT_EQ(git(repo, "status --porcelain"), "") << "the main folder is untouched until the merge";

    auto finished = program.call("team_finish", json::object{{"job", id}, {"how", "merge"}});
    ASSERT_TRUE(finished.ok) << finished.error.value_or("");
    auto done = until("done");
    ASSERT_TRUE(done) << "the finish sent no done snapshot";
    EXPECT_EQ(done->at("merged").as_array().size(), 2u) << write_json(done->at("merged"));

    EXPECT_EQ(git(repo, "rev-parse --abbrev-ref HEAD"), "main");
    // git log prints the newest first, so t2 on the upper line means t1 was merged before it. A
    // fast-forward would leave no merge commit and its line would be missing.
    EXPECT_EQ(git(repo, "log --merges --format=%s " + base + "..main"),
              "Team: Answer the greeting (Say hello and answer it)\n"
              "Team: Write the greeting (Say hello and answer it)")
        << "two merge commits, t1 first";
    // Reading from disk shows that the checked-out folder itself was brought up to date, not just
    // the branch.
    EXPECT_EQ(testing::read_text(repo / "hello.txt"), "hello\n");
    EXPECT_EQ(testing::read_text(repo / "answer.txt"), "hello to you\n");
    EXPECT_EQ(git(repo, "status --porcelain"), "");
    EXPECT_EQ(git(repo, "branch --list 'quorvane/*'"), "") << "the merged branches are gone";
    // The expected text is a single worktree block, the main folder on main, so one more
    // registered worktree would break the match.
    EXPECT_EQ(git(repo, "worktree list --porcelain"), "worktree " + repo.string() + "\nHEAD " +
                                                          git(repo, "rev-parse HEAD") + "\nbranch refs/heads/main")
        << "no copies are left";
    for (const auto& [task, copy] : copies) EXPECT_FALSE(fs::exists(copy)) << copy;
}

// Runs `script` (a function body) in the main page until it gives true;
// fails naming `what` when it has not by the limit.
bool page_shows(Program& program, const std::string& script, std::string_view what) {
    // Polls every 50 ms, so `script` can run many times and must not change the page. An eval that
    // fails counts as "not yet". Only a real JSON true ends the wait, not a truthy string or
    // number, which is why the scripts use `===` or `!!`.
    const auto deadline = std::chrono::steady_clock::now() + testing::kAnswerLimit;
    while (std::chrono::steady_clock::now() < deadline) {
        auto shown = program.eval(script);
        if (shown.ok && *shown.ok == json::value(true)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ADD_FAILURE() << "the Team page never showed " << what;
    return false;
}

// An empty result can mean that the element is absent or that it has no text. The selector passes
// through write_json so that quotes inside it, as in data-task="t1", stay valid in the script.
std::string page_text(Program& program, const std::string& selector) {
    auto text = program.eval("const e = document.querySelector(" + write_json(json::value(selector)) +
                             "); return e ? e.textContent : null;");
    return text.ok && text.ok->is_string() ? std::string(text.ok->as_string()) : std::string();
}

// The Team page stays open while the job goes from planning to its plan,
// through its run with the worker's waiting card, to the merge: every step
// reaches the page as a `team` event sent to every window.
TEST(TeamInProgram, the_open_team_page_follows_its_job_from_planning_to_the_merge) {
    TempDir home, data;
    // One task with no check: its worker takes a single turn and shows a single card, and the
    // merge button counts one branch.
    json::array tasks{json::object{{"id", "t1"},
                                   {"title", "Write the greeting"},
                                   {"brief", "Put hello in hello.txt."},
                                   {"files", json::array{"hello.txt"}}}};
    json::object answers{
        {"planner", "The plan:\n" + write_json(json::object{{"tasks", tasks}})},
        {"reviewer", R"(Looks right. {"verdict":"approve","summary":"It says hello."})"},
        {"workers", json::object{{"Write the greeting", writes("hello.txt", "hello\n")}}}};
    const fs::path repo = prepare_team(home, data, {{"README.md", "The app.\n"}}, answers);
    Program program(home.path(), data.path(), team_env(home));
    ASSERT_TRUE(program.connected());
    testing::wait_for_page(program);
    ASSERT_TRUE(page_shows(program, "return typeof window.showTeam === 'function' && !!document.querySelector('.pane');",
                           "its start"));

    // The page opens from the sidebar; each state its job card shows is kept in order.
    auto opened = program.eval(R"js(
        window.teamStates = [];
        const keep = (text) => { if (window.teamStates.at(-1) !== text) window.teamStates.push(text); };
        new MutationObserver((records) => {
          for (const r of records) for (const n of r.addedNodes) {
            if (n.nodeType === Node.TEXT_NODE && r.target.classList.contains('team-state')) keep(n.data);
            else if (n.nodeType === Node.ELEMENT_NODE) for (const s of n.querySelectorAll('.team-state')) keep(s.textContent);
          }
        }).observe(document.getElementById('admin'), { childList: true, subtree: true });
        document.getElementById('team').click();
        const box = document.querySelector('#admin .page.team .team-box');
        box.value = 'Say hello';
        box.dispatchEvent(new Event('input'));
        document.querySelector('.team-plan').click();
        return document.querySelector('.team-folder').value;
    )js");
    ASSERT_TRUE(opened.ok) << opened.error.value_or("");
    EXPECT_EQ(*opened.ok, json::value(repo.string()));

    // The state and the plan's row are awaited together, so the title can be read and the approve
    // button clicked straight afterwards.
    ASSERT_TRUE(page_shows(program,
                           "return document.querySelector('.team-job .team-state')?.textContent === 'Check the plan' && "
                           "document.querySelectorAll('.team-job .team-row.plan').length === 1;",
                           "the plan"));
    EXPECT_EQ(page_text(program, ".team-row.plan b"), "Write the greeting");
    // The button is held in `b`, so its text can still be read after the click even if the click
    // makes the page draw the job anew.
    auto approve = program.eval("const b = document.querySelector('.team-approve'); b.click(); return b.textContent;");
    ASSERT_TRUE(approve.ok) << approve.error.value_or("");
    EXPECT_EQ(*approve.ok, json::value("Approve and start"));

    // The worker's change waits for the user, and its row says so.
    auto card = program.wait_event([](const Program::Event& e) {
        return change_state_is(e, "waiting") && std::string(e.payload.at("pane").as_string()).starts_with("team:");
    });
    ASSERT_TRUE(card) << "the worker's change did not ask first";
    ASSERT_TRUE(page_shows(program,
                           "return document.querySelector('.team-row.run[data-task=\"t1\"] .team-status')?.textContent "
                           "=== 'Needs your OK';",
                           "that the task needs the user"));
    // The job as a whole stays "Working" while one of its tasks waits for an answer.
    EXPECT_EQ(page_text(program, ".team-job .team-state"), "Working");
    // The yes goes straight to the program rather than through a click, so the page can learn of
    // it only from the events that follow.
    auto decided =
        program.call("decide", json::object{{"id", card->payload.at("news").at("change").at("id")}, {"answer", "yes"}});
    ASSERT_TRUE(decided.ok) << decided.error.value_or("");

    ASSERT_TRUE(page_shows(program, "return document.querySelector('.team-merge')?.textContent === 'Merge 1 into main';",
                           "the finished job"));
    EXPECT_EQ(page_text(program, ".team-row.run[data-task=\"t1\"] .team-status"), "Done");
    // The task's chat was filled by its agent's news, and its turn's end finished the answer.
    auto chat = program.eval(R"js(
        const c = chats.find((x) => x.panes[0].id.startsWith('team:') && x.panes[0].id.endsWith(':t1'));
        const m = c.panes[0].messages;
        return { title: c.title, first: m[0].text, roles: m.map((x) => x.role), status: m.at(-1).status ?? null,
                 text: m.at(-1).text, cards: (m.at(-1).changes || []).map((x) => x.state) };
    )js");
    ASSERT_TRUE(chat.ok) << chat.error.value_or("");
    const auto& c = chat.ok->as_object();
    EXPECT_EQ(c.at("title"), json::value("Team: Write the greeting"));
    // The chat opens with the task as the worker got it: title, brief and files, parted by blank
    // lines.
    EXPECT_EQ(c.at("first"), json::value("Task: Write the greeting\n\nPut hello in hello.txt.\n\nFiles: hello.txt"));
    EXPECT_EQ(c.at("roles"), (json::array{"user", "assistant"}));
    // The script turns a missing status into null, so this holds once the last message no longer
    // carries one.
    EXPECT_EQ(c.at("status"), json::value(nullptr)) << write_json(*chat.ok);
    EXPECT_FALSE(c.at("text").as_string().empty()) << write_json(*chat.ok);
    EXPECT_EQ(c.at("cards").as_array().size(), 1u) << write_json(*chat.ok);

    ASSERT_TRUE(program.eval("document.querySelector('.team-merge').click(); return 1;").ok);
    ASSERT_TRUE(page_shows(program, "return document.querySelector('.team-job .team-state')?.textContent === 'Merged or left';",
                           "the merge"));
    EXPECT_EQ(page_text(program, ".team-log"), "Merged 1 branch into main. Nothing was pushed.");
    EXPECT_EQ(testing::read_text(repo / "hello.txt"), "hello\n");
    // The observer was set up before the plan button was clicked, so the list starts with the
    // planning state. It records each change as the page makes it, which also catches a state too
    // short-lived for page_shows to see between two polls. Repeats next to each other are dropped.
    auto states = program.eval("return window.teamStates;");
    ASSERT_TRUE(states.ok);
    EXPECT_EQ(*states.ok, (json::array{"Opus is planning", "Check the plan", "Working", "Opus is reviewing",
                                       "Finished, waiting for you", "Merged or left"}))
        << "the page left the Team page or missed a step";
    auto still = program.eval("return !!document.querySelector('#admin .page.team') && !document.getElementById('admin').hidden;");
    // The optional itself is compared, so an eval that failed does not equal true and fails here
    // too, without a separate check.
    EXPECT_EQ(still.ok, json::value(true)) << "the Team page was left";
}

}  // namespace
}  // namespace qv
