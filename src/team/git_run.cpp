/*
 * Runs git in a given folder and turns the captured run into a GitOutcome. A git that ran and
 * failed is still an outcome, with `ok` false; the error side is for a run that gave no result at
 * all. The blocking form drives the same coroutine on a context of its own, so both forms share
 * arguments, environment and trimming.
 */
#include "team/git_run.h"

#include "platform/proc.h"
#include "util/runtime.h"
#include "util/text.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <exception>

namespace qv {

namespace fs = std::filesystem;

namespace {

// Only the end is trimmed, because leading spaces can carry meaning, as in the " M file" lines of
// a short status. The NUL that ends a -z list is not trimmed either.
std::string_view trim_end(std::string_view text) {
    while (!text.empty() && (text.back() == ' ' || text.back() == '\n' || text.back() == '\r' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

}  // namespace

asio::awaitable<std::expected<GitOutcome, std::string>> run_git(fs::path folder, std::vector<std::string> arguments,
                                                                GitRunOptions options) {
    // Options for git itself have to come before the subcommand. With core.quotepath off, names
    // with non-ASCII letters are printed as they are instead of as quoted escapes.
    std::vector<std::string> full{"-C", folder.string(), "-c", "core.quotepath=off"};
    full.insert(full.end(), std::make_move_iterator(arguments.begin()), std::make_move_iterator(arguments.end()));
    // Git must not wait for a person: it may not prompt on the terminal, and the editor is a
    // command that ends at once. The removed variables, if inherited, could point git at another
    // repository or index than the folder's.
    CaptureOptions capture{
        .program = "git",
        .arguments = std::move(full),
        .extra_env = {{"GIT_TERMINAL_PROMPT", "0"}, {"GIT_EDITOR", "true"}},
        .removed_env = {"GIT_DIR", "GIT_WORK_TREE", "GIT_INDEX_FILE", "GIT_OBJECT_DIRECTORY", "GIT_COMMON_DIR"},
        .time_limit = options.time_limit,
        .stop = options.stop,
    };
    auto running = run_captured(std::move(capture));
    auto run = co_await std::move(running);
    if (!run) co_return std::unexpected(std::move(run.error()));
    // Only `end` is set for a run that was cut short; the other fields keep their defaults, so
    // callers look at `end` first.
    if (run->timed_out) co_return GitOutcome{.end = GitEnd::TimedOut};
    if (run->stopped) co_return GitOutcome{.end = GitEnd::Stopped};
    GitOutcome outcome;
    outcome.out = std::string(trim_end(lossy_utf8(run->out)));
    outcome.err = std::string(trim_unicode_whitespace(lossy_utf8(run->err)));
    // An exit status is never negative; -1 is how the run reports a signal.
    if (run->exit_code >= 0) outcome.code = run->exit_code;
    outcome.ok = outcome.code == 0;
    co_return outcome;
}

std::expected<GitOutcome, std::string> run_git_blocking(const fs::path& folder, const std::vector<std::string>& arguments) {
    // A context of this thread's own, so that a blocking caller waits on
    // the very runner the asynchronous callers use.
    asio::io_context context(1);
    std::optional<std::expected<GitOutcome, std::string>> result;
    std::exception_ptr failure;
    asio::co_spawn(context, run_git(folder, arguments),
                   [&](std::exception_ptr error, std::expected<GitOutcome, std::string> outcome) {
                       // This handler runs inside context.run() on the calling thread, so the
                       // locals it writes need no lock.
                       failure = error;
                       if (!error) result = std::move(outcome);
                   });
    // Returns once the context has no work left, which is after the coroutine has ended.
    context.run();
    // An exception from the coroutine goes on to the blocking caller as if git had been run
    // directly here.
    if (failure) std::rethrow_exception(failure);
    if (!result) return std::unexpected(std::string("git did not end"));
    return std::move(*result);
}

}  // namespace qv
