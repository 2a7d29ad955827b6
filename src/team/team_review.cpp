/*
 * Has a model judge the finished work of a team job and turns its answer into either an approval
 * or a list of fix tasks. review_team_job copies what it needs from the job, joins the branches'
 * diffs into one size-limited text, and sends that with the job text as a single turn. The answer
 * is read leniently into a verdict, and requested fixes go through the planner's own parser so
 * that both kinds of task obey the same rules. The verdict is written to the job, and the fix
 * tasks are handed back to the caller.
 */
#include "team/team_review.h"

#include "agents/claude_turns.h"
#include "team/team_git.h"
#include "team/team_models.h"
#include "team/team_plan.h"
#include "tools/catalogue.h"
#include "util/text.h"

#include <algorithm>

namespace qv {

namespace fs = std::filesystem;

namespace {

// The limit of 4 fixes is only asked for here; parsing allows as many as the planner's limit. An
// answer without "fixes" as its verdict counts as approval.
constexpr std::string_view kReviewerText =
    "You review the work of a small team of AI helpers. You see the job and the combined diff of their branches, "
    "nothing else.\n"
    R"(Reply with ONE JSON object only. Either {"verdict":"approve","summary":"one line"} or )"
    R"({"verdict":"fixes","summary":"one line","tasks":[{"id":"f1","title":"3 to 6 words","brief":"short and complete","files":["paths"],"tier":"think|code|quick","check":""}]}.)"
    "\n"
    "Only ask for fixes for real bugs, or parts of the job that are missing. Style opinions are not fixes. At most 4 "
    "fixes.";

constexpr std::string_view kLeftOutText = "\n(more of the diff left out)\n";

// A copy of the few task fields the review needs, so the job's own list is not touched while git
// runs.
struct Reviewed {
    std::string id;
    std::string title;
    std::string branch;
};

}  // namespace

// The size is checked after the section is in, so the text can pass the limit by up to one
// section. Three full ASCII diffs of 30,000 characters already do, because their headings come on
// top of the 90,000 bytes.
bool append_review_section(std::string& combined, std::string_view id, std::string_view title, std::string_view diff) {
    combined += "\n=== Task ";
    combined += id;
    combined += ": ";
    combined += title;
    combined += " ===\n";
    combined += first_chars(diff, kReviewTaskDiffChars);
    combined += '\n';
    if (combined.size() <= kReviewDiffBytes) return true;
    combined += kLeftOutText;
    return false;
}

std::string review_prompt(std::string_view job_text, std::string_view combined) {
    return std::string(kReviewerText) + "\n\nThe job:\n<<<\n" + std::string(job_text) + "\n>>>\n\nThe combined diff:\n" +
           std::string(combined);
}

std::expected<ReviewAnswer, std::string> read_team_verdict(std::string_view answer) {
    const auto open = answer.find('{');
    const auto close = answer.rfind('}');
    if (open == std::string_view::npos || close == std::string_view::npos)
        return std::unexpected(std::string("The reviewer did not answer"));
    const std::string_view braced = close < open ? std::string_view() : answer.substr(open, close - open + 1);
    auto parsed = parse_json(braced);
    if (!parsed) return std::unexpected(std::string("The review could not be read"));
    ReviewAnswer read;
    const json::object* object = parsed->if_object();
    if (!object) return read;
    if (const auto* summary = object->if_contains("summary"); summary && summary->is_string())
        read.summary = std::string(first_chars(summary->get_string(), kReviewSummaryChars));
    const auto* verdict = object->if_contains("verdict");
    // A missing verdict, one that is not a string, or any other word leaves `fixes` false.
    read.fixes = verdict && verdict->is_string() && verdict->get_string() == "fixes";
    if (const auto* tasks = object->if_contains("tasks")) read.tasks = *tasks;
    return read;
}

// Wrapping the value as {"tasks": ...} gives it the shape parse_team_plan expects. A missing,
// empty or malformed list ends as no fix tasks, not as an error.
std::vector<TeamTask> review_fix_tasks(const json::value& tasks, const std::vector<std::string>& commands,
                                       const std::vector<std::string>& job_ids,
                                       const std::vector<std::string>& reviewed) {
    auto parsed = parse_team_plan(write_json(json::object{{"tasks", tasks}}), commands);
    if (!parsed) return {};
    std::size_t number = 0;
    for (auto& task : *parsed) {
        ++number;
        // The number is the task's place in the answer, so a second fix called "t1" becomes
        // "fix2-t1" when the job already has a "t1".
        if (std::ranges::find(job_ids, task.id) != job_ids.end())
            task.id = "fix" + std::to_string(number) + "-" + task.id;
        // Waits between the fixes themselves are replaced, so renaming an id above cannot leave a
        // dependency pointing at the old one.
        task.depends_on = reviewed;
        task.fix = true;
    }
    return std::move(*parsed);
}

std::string fixes_verdict(std::size_t count, std::string_view summary) {
    return std::to_string(count) + " fix" + (count == 1 ? "" : "es") + " asked for. " + std::string(summary);
}

asio::awaitable<std::expected<std::vector<TeamTask>, std::string>> review_team_job(TeamContext team) {
    std::string job_id, job_text, base;
    fs::path folder;
    std::vector<Reviewed> reviewed;
    CancelToken stop;
    // Only tasks that are Done are reviewed; the others appear neither in the diff nor in what the
    // fixes wait for.
    change_team_job(team, [&](TeamJob& job) {
        job_id = job.id;
        stop = job.stop_token;
        job_text = job.text;
        folder = job.folder;
        base = job.base;
        for (const auto& task : job.tasks)
            if (task.status == TeamTaskStatus::Done) reviewed.push_back(Reviewed{task.id, task.title, task.branch});
    });

    std::string combined;
    for (const auto& task : reviewed) {
        // The three dots make git compare the branch with the point where it left the base, so
        // only the branch's own changes show.
        std::vector<std::string> diff{"diff", base + "..." + task.branch};
        auto shown = co_await run_team_git(folder, std::move(diff), stop);
        // When git fails, the task still gets its heading with an empty diff, and the review goes
        // on.
        if (!append_review_section(combined, task.id, task.title, shown ? *shown : std::string())) break;
    }
    // A stop that came while git ran would miss the reviewer's turn, which starts only now.
    if (stop.is_cancelled()) co_return std::unexpected(std::string(kStoppedText));

    TeamTurnRequest request{.folder = std::nullopt,
                            .team = team,
                            .tier = TeamTier::Think,
                            .pane = "team:" + job_id + ":review",
                            .messages = {team_message("user", review_prompt(job_text, combined), {})},
                            .role = "reviewer",
                            .preferred = std::nullopt,
                            .task = std::nullopt};
    auto turn = co_await pick_team_model(std::move(request));
    if (!turn) co_return std::unexpected(std::move(turn.error().text));
    auto answer = read_team_verdict(turn->text);
    if (!answer) co_return std::unexpected(std::move(answer.error()));

    // On approval any tasks in the answer are ignored, and the empty list tells the caller that
    // nothing is left to fix.
    if (!answer->fixes) {
        change_team_job(team, [&](TeamJob& job) { job.verdict = "approved. " + answer->summary; });
        co_return std::vector<TeamTask>();
    }
    const auto& files = team.state->files_state;
    const std::vector<std::string> commands =
        files ? folder_commands(*files, folder.string()) : std::vector<std::string>{};
    // The ids of all the job's tasks are collected, not just the reviewed ones, so a fix cannot
    // take the id of a task that did not finish.
    std::vector<std::string> job_ids;
    {
        std::lock_guard guard(team.job->lock);
        for (const auto& task : team.job->tasks) job_ids.push_back(task.id);
    }
    std::vector<std::string> reviewed_ids;
    for (const auto& task : reviewed) reviewed_ids.push_back(task.id);
    auto fixes = review_fix_tasks(answer->tasks, commands, job_ids, reviewed_ids);
    // The count is of the fixes that could be read, so a "fixes" verdict with an unusable list is
    // recorded as "0 fixes asked for."
    change_team_job(team, [&](TeamJob& job) { job.verdict = fixes_verdict(fixes.size(), answer->summary); });
    co_return fixes;
}

}  // namespace qv
