/*
 * Turns a job text and a picked folder into a list of tasks that may depend on each other.
 * team_plan checks the folder with git, registers the job and returns its first snapshot at once,
 * while plan_team_job goes on in the background with one model turn. That turn's answer passes
 * through parse_team_plan, which cleans ids, fills defaults and uses check_plan_order to refuse a
 * plan that cannot be run. The job object is shared with other code, so it is read under its lock
 * and its outcome is written through change_team_job. The review of a finished job reads its fix
 * tasks with the same parser.
 */
#include "team/team_plan.h"

#include "team/copies.h"
#include "team/team_git.h"
#include "team/team_models.h"
#include "tools/catalogue.h"
#include "tools/files_state.h"
#include "util/runtime.h"
#include "util/text.h"
#include "util/uuid.h"

#include <algorithm>
#include <set>

namespace qv {

namespace fs = std::filesystem;

namespace {

// The JSON keys named here are the ones read_planned reads, so a key has to change in both places.
// The 2 to 8 tasks are only a request: the parser accepts a single task and reads up to
// kPlanTaskLimit.
constexpr std::string_view kPlannerPrompt =
    "You plan work for a small team of AI helpers. Split the job into 2 to 8 tasks. Each task is done by one helper in "
    "its own git branch, and the helper sees nothing but its brief and its files.\n"
    "Reply with ONE JSON object only, no other words:\n"
    R"({"tasks":[{"id":"t1","title":"3 to 6 words","brief":"short and complete: what to do and what done looks like","files":["paths it may change"],"depends_on":[],"tier":"think|code|quick","check":""}]})"
    "\n"
    "tier: think = hard design or tricky logic. code = normal coding. quick = small mechanical edits, docs, renames. "
    "Give tasks different files, so branches do not clash. Use depends_on only when a task needs another one's result. "
    "check is the name of one command from the list below, or empty.";

// These five texts stand in the order team_plan makes its checks, and the first check that fails
// decides which one is shown.
constexpr std::string_view kNotGitText = "Team mode only works in a git folder. This one is not.";
constexpr std::string_view kNotTopText =
    "Pick the main folder of the git project, the one that holds the .git folder";
constexpr std::string_view kNotOwnGitText =
    "This folder's git data belongs to another folder, so Team mode cannot work in it";
constexpr std::string_view kNoCommitText = "This git folder has no commit yet. Make one first.";
constexpr std::string_view kDetachedText = "Switch to a branch first. This folder is not on one.";

// One task as the planner writes it; every key may be missing.
struct Planned {
    std::string id;
    std::string title;
    std::string brief;
    std::vector<std::string> files;
    std::vector<std::string> depends_on;
    std::string tier;
    std::optional<std::string> check;
};

// With each key optional, a missing one leaves the empty default, and parse_team_plan decides what
// that means: an empty id or title is filled in, an empty brief fails the plan.
std::expected<Planned, std::string> read_planned(const json::value& value) {
    return read_record<Planned>(value, "Planned", [](RecordReader& r, Planned& p) {
        r.field("id", p.id, Presence::Optional);
        r.field("title", p.title, Presence::Optional);
        r.field("brief", p.brief, Presence::Optional);
        r.field("files", p.files, Presence::Optional);
        r.field("depends_on", p.depends_on, Presence::Optional);
        r.field("tier", p.tier, Presence::Optional);
        r.field("check", p.check, Presence::Optional);
    });
}

// Plain ranges keep the result independent of the locale and false for the bytes of a multi-byte
// UTF-8 character.
bool is_ascii_alnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool is_blank(std::string_view text) {
    return trim_unicode_whitespace(text).empty();
}

// The first `limit` lines of git's listing, a carriage return before a line break dropped.
std::string first_lines(std::string_view text, std::size_t limit) {
    // A line break at the very end adds no empty line, so "a\r\nb\n" gives "a\nb". Stopping at the
    // limit keeps a large folder's listing from filling the prompt.
    std::vector<std::string> lines;
    while (!text.empty() && lines.size() < limit) {
        const auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        lines.emplace_back(line);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return join_texts(lines, "\n");
}

// Empty commands and rules are written out as "none" and "(none)", so no heading is left with
// nothing under it. The <<< and >>> marks show the planner where the job text starts and ends.
std::string planner_turn_prompt(const std::vector<std::string>& commands, const std::string& rules,
                                const std::string& files, const std::string& job_text) {
    const std::string names = commands.empty() ? std::string("none") : join_texts(commands, ", ");
    return std::string(kPlannerPrompt) + "\nCommands for check: " + names +
           "\n\nThe folder's own rules:\n" + (rules.empty() ? std::string("(none)") : rules) +
           "\n\nFiles in the folder:\n" + files + "\n\nThe job:\n<<<\n" + job_text + "\n>>>";
}

// The arguments are taken by value because the coroutine outlives its caller's expressions: the
// copies live in its frame across each co_await, which also keeps the reference to `folder` in the
// blocking call valid.
asio::awaitable<std::expected<std::vector<TeamTask>, std::string>> planned_tasks(TeamContext team,
                                                                                 fs::path folder,
                                                                                 std::string job_id,
                                                                                 std::string job_text,
                                                                                 CancelToken stop) {
    const auto& files_state = team.state->files_state;
    // files_state may be null, in which case the planner is offered no commands and a check it
    // names is dropped.
    const std::vector<std::string> commands =
        files_state ? folder_commands(*files_state, folder.string()) : std::vector<std::string>{};
    auto rules = co_await team.app->runtime().run_blocking([&folder] { return read_folder_rules(folder); });
    std::vector<std::string> list_files{"ls-files"};
    auto listed = co_await run_team_git(folder, std::move(list_files), std::move(stop));
    if (!listed) co_return std::unexpected(std::move(listed.error()));
    const std::string prompt = planner_turn_prompt(commands, join_texts(rules, "\n---\n"),
                                                   first_lines(*listed, kPlannerFileLines), job_text);
    // Without a folder the planner has just the prompt to go on, which is why the rules, the file
    // listing and the command names are all written into it.
    TeamTurnRequest request{.folder = std::nullopt,
                            .team = team,
                            .tier = TeamTier::Think,
                            .pane = "team:" + job_id + ":plan",
                            .messages = {team_message("user", prompt, {})},
                            .role = "planner",
                            .preferred = std::nullopt,
                            .task = std::nullopt};
    auto turn = co_await pick_team_model(std::move(request));
    if (!turn) co_return std::unexpected(std::move(turn.error().text));
    // The same command list that went into the prompt filters the answer, so a check the planner
    // made up does not reach a task.
    co_return parse_team_plan(turn->text, commands);
}

}  // namespace

std::string_view planner_prompt() {
    return kPlannerPrompt;
}

std::string team_task_pane(std::string_view job_id, std::string_view task_id) {
    return "team:" + std::string(job_id) + ":" + std::string(task_id);
}

// The task id is expected to have gone through clean_task_id, which leaves no space, slash or dot
// to upset a git branch name. Tag "fix-login-3fa2" and task "t1" give a name ending in
// "team-fix-login-3fa2/t1".
std::string team_task_branch(std::string_view tag, std::string_view task_id) {
    return "quorvane/team-" + std::string(tag) + "/" + std::string(task_id);
}

// Words are runs of ASCII letters and digits, and runs of one character are skipped: "Add a
// login-page test" gives "add-login-page-" and the random digits. A text without such words falls
// back to "job". The random part tells apart jobs that start with the same words.
std::string team_job_tag(std::string_view job_text) {
    std::vector<std::string> words;
    std::string word;
    auto end_word = [&] {
        if (word.size() >= 2 && words.size() < 3) words.push_back(ascii_lower(word));
        word.clear();
    };
    for (char c : trim_unicode_whitespace(job_text)) {
        if (is_ascii_alnum(c)) word += c;
        else end_word();
    }
    // The last word has no separator after it, so without this call "Fix login" would lose
    // "login".
    end_word();
    const std::string slug = words.empty() ? std::string("job") : join_texts(words, "-");
    return slug + "-" + new_uuid().substr(0, 4);
}

// Each character, not each byte, becomes one "-", so "Task 1: Añadir" gives "task-1--a-adir". An
// id with no ASCII letter or digit comes back empty, and the caller has to deal with that.
std::string clean_task_id(std::string_view text) {
    const std::string lowered = to_lower(text);
    std::string id;
    std::string_view rest = lowered;
    while (!rest.empty()) {
        const Utf8Step step = decode_utf8(rest);
        const char c = rest.front();
        id += step.length == 1 && is_ascii_alnum(c) ? c : '-';
        rest.remove_prefix(step.length);
    }
    const auto first = id.find_first_not_of('-');
    if (first == std::string::npos) return {};
    id = id.substr(first, id.find_last_not_of('-') - first + 1);
    // Only ASCII is left by now, so cutting by bytes cannot split a character.
    if (id.size() > kTaskIdChars) id.resize(kTaskIdChars);
    return id;
}

std::expected<std::vector<std::string>, std::string> check_plan_order(const std::vector<TeamTask>& tasks) {
    // All ids are gathered before any dependency is looked up, because a task may wait for one
    // that stands later in the list.
    std::set<std::string, std::less<>> ids;
    for (const auto& task : tasks)
        if (!ids.insert(task.id).second) return std::unexpected(std::string("Two tasks have the same id"));
    for (const auto& task : tasks)
        for (const auto& need : task.depends_on)
            if (!ids.contains(need))
                return std::unexpected("Task " + task.id + " waits for " + need + ", which is not in the plan");
    std::vector<std::string> order;
    std::set<std::string, std::less<>> ordered;
    while (order.size() < tasks.size()) {
        // A pass is collected in full before `ordered` changes, so a task freed by this pass waits
        // for the next one. With t1 needing t3, and t2 and t3 free, the passes are t2, t3 and then
        // t1.
        std::vector<std::string> pass;
        for (const auto& task : tasks) {
            if (ordered.contains(task.id)) continue;
            const bool ready =
                std::ranges::all_of(task.depends_on, [&](const auto& need) { return ordered.contains(need); });
            if (ready) pass.push_back(task.id);
        }
        // Each remaining task waits for another remaining one, as when t1 needs t2 and t2 needs
        // t1. This return also guarantees that the loop ends, since any other pass adds at least
        // one id.
        if (pass.empty()) return std::unexpected(std::string("The tasks wait for each other in a loop"));
        for (auto& id : pass) {
            // The id is copied into the set before it is moved into the list; the other way round
            // would store a moved-from string.
            ordered.insert(id);
            order.push_back(std::move(id));
        }
    }
    return order;
}

std::expected<std::vector<TeamTask>, std::string> parse_team_plan(std::string_view answer,
                                                                  const std::vector<std::string>& commands) {
    // Taking the text from the first "{" to the last "}" lets an answer pass that has words or a
    // code fence around its JSON.
    const auto open = answer.find('{');
    const auto close = answer.rfind('}');
    if (open == std::string_view::npos || close == std::string_view::npos)
        return std::unexpected(std::string("The planner did not answer with a plan"));
    // For an answer such as "} {" the length would wrap around below zero, so an empty text is
    // parsed instead.
    const std::string_view plan = close < open ? std::string_view() : answer.substr(open, close - open + 1);
    auto parsed = parse_json(plan);
    if (!parsed) return std::unexpected(std::string("The planner's plan could not be read"));
    const json::value* listed = parsed->is_object() ? parsed->get_object().if_contains("tasks") : nullptr;
    if (!listed || !listed->is_array() || listed->get_array().empty())
        return std::unexpected(std::string("The plan has no tasks"));

    std::vector<TeamTask> tasks;
    const auto& elements = listed->get_array();
    // `n` counts from 1 because it also names tasks without an id. Elements past the limit are
    // dropped unread, while one unreadable element or blank brief within it fails the whole plan.
    for (std::size_t n = 1; n <= std::min(elements.size(), kPlanTaskLimit); ++n) {
        auto planned = read_planned(elements[n - 1]);
        if (!planned) return std::unexpected(std::string("A task in the plan could not be read"));
        TeamTask task;
        task.id = clean_task_id(planned->id);
        // A third task whose id is "!!" becomes "t3". Should another task already be called that,
        // check_plan_order refuses the plan.
        if (task.id.empty()) task.id = "t" + std::to_string(n);
        if (is_blank(planned->brief)) return std::unexpected("Task " + task.id + " has no brief");
        task.brief = planned->brief;
        task.title = is_blank(planned->title) ? std::string(first_chars(task.brief, kTitleFromBriefChars))
                                              : planned->title;
        // A missing or unknown tier counts as normal coding work rather than failing the plan.
        task.tier = team_tier_of(planned->tier).value_or(TeamTier::Code);
        // Dependencies get the same cleaning as ids, so "T1" still finds the task stored as "t1".
        for (const auto& need : planned->depends_on) task.depends_on.push_back(clean_task_id(need));
        // A blank path, one with ".." anywhere in it or one starting with "/" is dropped from the
        // list without failing the task.
        for (auto& file : planned->files)
            if (!is_blank(file) && file.find("..") == std::string::npos && !file.starts_with('/'))
                task.files.push_back(std::move(file));
        if (planned->check && std::ranges::find(commands, *planned->check) != commands.end())
            task.check = planned->check;
        tasks.push_back(std::move(task));
    }
    // This waits until every task has its final id, since a dependency may point forward. It
    // removes a task's wait for itself and for ids not in the list, including tasks cut off by the
    // limit, which leaves duplicate ids and loops for check_plan_order to refuse.
    for (auto& task : tasks) {
        std::erase_if(task.depends_on, [&](const std::string& need) {
            return need == task.id ||
                   std::ranges::none_of(tasks, [&](const TeamTask& other) { return other.id == need; });
        });
    }
    // The computed order is used only as proof that one exists; the tasks keep the planner's
    // order.
    if (auto order = check_plan_order(tasks); !order) return std::unexpected(std::move(order.error()));
    return tasks;
}

asio::awaitable<void> plan_team_job(TeamContext team) {
    fs::path folder;
    std::string job_id, job_text;
    CancelToken stop;
    {
        // The lock covers just this copying, so it is not held while the planner's turn is
        // awaited.
        std::lock_guard guard(team.job->lock);
        job_id = team.job->id;
        folder = team.job->folder;
        job_text = team.job->text;
        stop = team.job->stop_token;
    }
    auto planning = team.app->runtime().settle("team plan", planned_tasks(team, folder, job_id, job_text, stop));
    std::expected<std::vector<TeamTask>, std::string> tasks = co_await std::move(planning);
    // Tasks and state change in one call, so the job does not enter Plan before its tasks are
    // there.
    change_team_job(team, [&](TeamJob& job) {
        if (!tasks) {
            job.state = TeamJobState::Failed;
            job.error = std::move(tasks.error());
            return;
        }
        // Pane and branch are set here because they need the job's id and tag, which the parser is
        // not given.
        for (auto& task : *tasks) {
            task.pane = team_task_pane(job.id, task.id);
            task.branch = team_task_branch(job.tag, task.id);
        }
        job.tasks = std::move(*tasks);
        job.state = TeamJobState::Plan;
    });
}

asio::awaitable<std::expected<json::object, std::string>> team_plan(AppContext& app, std::shared_ptr<App> state,
                                                                     std::string job_text, std::string folder) {
    const std::string text(trim_unicode_whitespace(job_text));
    if (text.empty()) co_return std::unexpected(std::string("Write the job first"));
    Store& store = *state->store;
    const std::optional<std::string> sent_folder = folder;
    auto checked = co_await app.runtime().run_blocking([&] { return check_picked_folder(store, sent_folder); });
    if (!checked) co_return std::unexpected(std::move(checked.error()));
    if (!*checked) co_return std::unexpected(std::string(kPickFolderFirstText));
    const fs::path top_folder = **checked;

    // Each argument list is named first: g++ 12 frees braced temporaries
    // inside a co_await twice. There is no job to stop yet, so only git's
    // time limit ends these.
    const CancelToken no_stop;
    std::vector<std::string> show_top{"rev-parse", "--show-toplevel"};
    auto top = co_await run_team_git(top_folder, std::move(show_top), no_stop);
    // Any failure of this first git call is reported as "not a git folder", whatever git itself
    // said.
    if (!top) co_return std::unexpected(std::string(kNotGitText));
    std::error_code ec;
    // Git names the top of the repository even from a subfolder, so picking "src" inside a project
    // differs here and is refused. The comparison relies on check_picked_folder giving a path that
    // is already resolved.
    const fs::path resolved = fs::canonical(fs::path(*top), ec);
    if (ec || resolved != top_folder) co_return std::unexpected(std::string(kNotTopText));
    const bool own = co_await app.runtime().run_blocking([&] { return git_data_is_own(top_folder); });
    if (!own) co_return std::unexpected(std::string(kNotOwnGitText));
    // In a repository without a commit HEAD cannot be resolved and git fails; on a detached HEAD
    // it succeeds and prints "HEAD" in place of a branch name.
    std::vector<std::string> branch_name{"rev-parse", "--abbrev-ref", "HEAD"};
    auto branch = co_await run_team_git(top_folder, std::move(branch_name), no_stop);
    if (!branch) co_return std::unexpected(std::string(kNoCommitText));
    if (*branch == "HEAD") co_return std::unexpected(std::string(kDetachedText));
    // The commit the job starts from is kept as its base, and the review later compares each
    // task's branch with it.
    std::vector<std::string> head{"rev-parse", "HEAD"};
    auto base = co_await run_team_git(top_folder, std::move(head), no_stop);
    if (!base) co_return std::unexpected(std::move(base.error()));

    auto job = std::make_shared<TeamJob>();
    job->id = new_uuid();
    job->tag = team_job_tag(text);
    job->text = text;
    job->folder = top_folder;
    job->branch = std::move(*branch);
    job->base = std::move(*base);
    // The snapshot is taken before add_team_job makes the job visible to others, so it needs no
    // lock.
    json::object snapshot = team_job_snapshot(*job);
    add_team_job(job);
    {
        std::lock_guard guard(job->lock);
        app.shell().emit("team", json::object{{"job", snapshot}});
    }
    TeamContext team{.app = &app, .state = std::move(state), .job = std::move(job)};
    // The planner starts only after the first snapshot has been sent, so its result cannot reach
    // the pages ahead of it. The caller is not kept waiting, and later news comes through the job.
    app.runtime().spawn("team planner", plan_team_job(std::move(team)));
    co_return snapshot;
}

}  // namespace qv
