/*
 * Decides whether a team task's named check may run, runs it in the task's copy and turns the
 * result into the task's next step. check_team_task marks the task as checking and calls
 * run_allowed_check, which compares the command with what the user allowed before a shell starts.
 * Exit code 0 ends the check well, a first failure gives a message for another worker turn, and a
 * second gives an error. A check that is not allowed, or whose script changed, leaves a note and
 * does not fail the task.
 */
#include "team/team_check.h"

#include "agents/claude_turns.h"
#include "apps/command_fingerprint.h"
#include "apps/regular_file.h"
#include "platform/proc.h"
#include "team/team_git.h"
#include "tools/command_runner.h"
#include "tools/files_state.h"
#include "util/runtime.h"
#include "util/test_limits.h"
#include "util/text.h"

namespace qv {

namespace fs = std::filesystem;

namespace {

// A check runs until it exits or its task is stopped; this only keeps the
// shell runner's deadline arithmetic finite.
constexpr auto kNoTimeLimit = std::chrono::hours(24 * 365 * 100);

// The file's bytes with every CR LF made LF; none when it is not a regular file.
std::optional<std::string> script_bytes(const fs::path& path) {
    RegularFileRead read = read_regular_file(path);
    if (read.outcome != RegularFileRead::Outcome::Read) return std::nullopt;
    std::string out;
    out.reserve(read.bytes.size());
    // Drops a carriage return only when a line feed follows: "a\r\nb\rc" becomes "a\nb\rc". The
    // bound keeps a carriage return that is the file's last byte.
    for (std::size_t i = 0; i < read.bytes.size(); ++i)
        if (!(read.bytes[i] == '\r' && i + 1 < read.bytes.size() && read.bytes[i + 1] == '\n')) out += read.bytes[i];
    return out;
}

CheckError check_error(CheckFailure kind, std::string_view text) {
    return CheckError{kind, std::string(text)};
}

// The command text the check may run, or why it may not.
std::expected<std::string, CheckError> allowed_run(FilesState& files, const fs::path& main, const fs::path& copy,
                                                   std::string_view name) {
    // The book can be null; an empty one then stands in, so the lookup below needs no case of its
    // own.
    const auto book = files.command_book.get();
    const CommandBook none;
    const CommandBook& commands = book ? *book : none;
    auto found = find_named_command(commands, files.commands_file, main.string(), name);
    if (!found) return std::unexpected(check_error(CheckFailure::Failed, found.error()));
    // Without a fingerprint nothing counts as allowed.
    if (!commands.fingerprint || !found->ok)
        return std::unexpected(check_error(CheckFailure::NotAllowedYet, kNotAllowedYetText));
    // A fingerprint that matches in the copy settles it. Otherwise the yes must still hold for the
    // main folder, and only then are the scripts compared. A mismatch in the main folder too means
    // the yes was for something else, so the answer is "not allowed yet" and not "script changed".
    if (commands.fingerprint(copy.string(), found->run) == *found->ok) return std::move(found->run);
    if (commands.fingerprint(main.string(), found->run) != *found->ok)
        return std::unexpected(check_error(CheckFailure::NotAllowedYet, kNotAllowedYetText));
    if (!same_scripts(main, copy, found->run))
        return std::unexpected(check_error(CheckFailure::ScriptChanged, kScriptChangedText));
    return std::move(found->run);
}

void set_task_note(const TeamContext& team, std::string_view task_id, std::string note) {
    change_team_job(team, [&](TeamJob& job) {
        // An id the job does not have is passed over, and the note is dropped.
        if (TeamTask* task = job.find_task(task_id)) task->note = std::move(note);
    });
}

}  // namespace

bool same_scripts(const fs::path& main, const fs::path& copy, std::string_view run) {
    for (const auto& word : command_words(run)) {
        const auto allowed = script_bytes(main / word);
        const auto used = script_bytes(copy / word);
        // Words that name no regular file in either folder, such as plain options, decide nothing.
        // A script present in only one folder counts as changed.
        if (!allowed && !used) continue;
        if (!allowed || !used || *allowed != *used) return false;
    }
    return true;
}

std::string last_chars(std::string_view text, std::size_t n) {
    // With n = 2, "abcdef" gives "def". Trimming comes after the cut, so white space at the edges
    // makes the result shorter still.
    return std::string(trim_unicode_whitespace(final_chars(text, n + 1)));
}

std::chrono::milliseconds check_output_after_exit() {
    return shortened_in_tests("QUORVANE_TEST_CHECK_TAIL_MS", kCheckOutputAfterExit);
}

void log_check_not_run(const TeamContext& team, std::string_view task_id, std::string_view name) {
    set_task_note(team, task_id,
                  "The check " + std::string(name) +
                      " was not run: this helper changed the script it uses, and you allowed the old one.");
}

asio::awaitable<std::expected<CheckRun, CheckError>> run_allowed_check(AllowedCheck check) {
    if (!check.files) co_return std::unexpected(check_error(CheckFailure::NotAllowedYet, kNotAllowedYetText));
    FilesState& files = *check.files;
    auto look = [&] { return allowed_run(files, check.main, check.copy, check.name); };
    auto run = co_await files.runtime.run_blocking(look);
    if (!run) co_return std::unexpected(std::move(run.error()));
    // A stop can arrive while the list and the scripts are being read, so the token is looked at
    // again before the command goes to the shell.
    if (check.stop.is_cancelled()) co_return std::unexpected(check_error(CheckFailure::Stopped, kStoppedText));

    // The line callback holds its own share of this text, so it does not point into the
    // coroutine's frame.
    auto output = std::make_shared<std::string>();
    ShellCommandOptions options{.command = std::move(*run),
                                .folder = check.copy,
                                .time_limit = kNoTimeLimit,
                                .stop = check.stop,
                                .on_line = [output](std::string line) { push_output_tail_plain(*output, line); },
                                .output_after_exit = check_output_after_exit()};
    auto ran = co_await run_shell_command(std::move(options));
    if (!ran) co_return std::unexpected(check_error(CheckFailure::Failed, ran.error()));
    // The time limit is out of reach in practice, so an end other than an exit is reported as a
    // stop.
    if (ran->outcome != ShellOutcome::Exited)
        co_return std::unexpected(check_error(CheckFailure::Stopped, kStoppedText));
    co_return CheckRun{.exit_code = ran->exit_code, .output = std::move(*output)};
}

asio::awaitable<std::expected<std::optional<Message>, std::string>> check_team_task(TaskCheck check) {
    const TeamContext& team = check.team;
    fs::path main;
    // The count goes up before the command is looked at, so a check that is then refused is
    // counted too.
    change_team_job(team, [&](TeamJob& job) {
        job.checks += 1;
        if (TeamTask* task = job.find_task(check.task)) task->status = TeamTaskStatus::Checking;
        main = job.folder;
    });

    // These fields are copied, not moved, because the task id and the check's name are read again
    // after the run.
    AllowedCheck allowed{.files = team.state->files_state,
                         .main = main,
                         .copy = check.copy,
                         .name = check.check,
                         .stop = check.stop};
    auto ran = co_await run_allowed_check(std::move(allowed));
    const std::string& name = check.check;
    if (!ran) {
        // The two refusals answer with no message, which lets the task succeed; the note tells the
        // user that nothing was checked. A stop or a failure to run becomes the task's error.
        switch (ran.error().kind) {
        case CheckFailure::NotAllowedYet:
            set_task_note(team, check.task,
                          "The check " + name + " was not run: you have not allowed it in this folder yet.");
            co_return std::optional<Message>();
        case CheckFailure::ScriptChanged:
            log_check_not_run(team, check.task, name);
            co_return std::optional<Message>();
        case CheckFailure::Stopped:
        case CheckFailure::Failed: break;
        }
        co_return std::unexpected(std::move(ran.error().text));
    }
    // Only zero passes. A shell ended by a signal has exit code -1 and is handled as a failed
    // check.
    if (ran->exit_code == 0) co_return std::optional<Message>();

    const std::string code = std::to_string(ran->exit_code);
    const std::string tail = last_chars(ran->output, kCheckOutputChars);
    // The task goes back to Working because the returned message starts another worker turn. The
    // caller must pass a nonzero attempt after that turn, or a failure would ask for one more each
    // time.
    if (check.attempt == 0) {
        change_team_job(team, [&](TeamJob& job) {
            if (TeamTask* task = job.find_task(check.task)) {
                task->status = TeamTaskStatus::Working;
                task->note = "The check " + name + " failed, so the helper tries once more.";
            }
        });
        co_return std::optional<Message>(team_message(
            "user",
            "The check " + name + " failed (exit code " + code + "). Its output:\n" + tail +
                "\n\nFix it, then say in one line what you changed.",
            {}));
    }
    // The note is cut from the already shortened tail: 5000 kept characters leave at most 3001 in
    // the tail and 301 here.
    set_task_note(team, check.task,
                  "The check " + name + " failed twice (exit " + code + "): " + last_chars(tail, kCheckNoteChars));
    co_return std::unexpected("The check " + name + " failed twice");
}

}  // namespace qv
