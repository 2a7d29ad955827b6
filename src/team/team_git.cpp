/*
 * Runs git commands for team mode and gathers the small texts that its model turns are given.
 * run_team_git narrows the fuller result of run_team_git_outcome to one string, either output or a
 * message fit to show. On the reading side, read_folder_rules goes through read_folder_file, so
 * rule files pass the same path guard as other named files. Nothing here keeps state between
 * calls.
 */
#include "team/team_git.h"

#include "agents/claude_turns.h"
#include "team/copies.h"
#include "team/git_run.h"
#include "tools/path_guard.h"
#include "util/test_limits.h"
#include "util/text.h"

namespace qv {

namespace fs = std::filesystem;

std::chrono::milliseconds team_git_time_limit() {
    return shortened_in_tests("QUORVANE_TEST_TEAM_GIT_MS", kTeamGitTimeLimit);
}

asio::awaitable<std::expected<GitOutcome, std::string>> run_team_git_outcome(fs::path folder,
                                                                             std::vector<std::string> arguments,
                                                                             GitRunOptions options) {
    // Git takes "-c" settings only ahead of the subcommand, so they must come before the caller's
    // arguments. They hold for this one command and leave the user's config files alone; with
    // signing off, a commit can't stall on a passphrase prompt.
    std::vector<std::string> full{"-c", "user.name=Quorvane", "-c", "user.email=" + std::string(kQuorvaneGitEmail),
                                  "-c", "commit.gpgsign=false"};
    full.insert(full.end(), std::make_move_iterator(arguments.begin()), std::make_move_iterator(arguments.end()));
    co_return co_await run_git(std::move(folder), std::move(full), std::move(options));
}

asio::awaitable<std::expected<std::string, std::string>> run_team_git(fs::path folder,
                                                                        std::vector<std::string> arguments,
                                                                        CancelToken stop) {
    GitRunOptions limits{.time_limit = team_git_time_limit(), .stop = std::move(stop)};
    auto run = co_await run_team_git_outcome(std::move(folder), std::move(arguments), std::move(limits));
    // Without an outcome there is nothing to dereference, so this test comes first.
    if (!run) co_return std::unexpected(std::string(kNoGitForTeamText));
    // How the run ended is looked at before its exit, so a command cut short reports the reason
    // and not half-written output.
    if (run->end == GitEnd::TimedOut) co_return std::unexpected(std::string(kGitTooLongText));
    if (run->end == GitEnd::Stopped) co_return std::unexpected(std::string(kStoppedText));
    std::string out(trim_unicode_whitespace(run->out));
    if (run->ok) co_return out;
    // Git prints some failures, merge conflicts among them, on standard output, so that text
    // stands in when standard error is empty.
    co_return std::unexpected(run->err.empty() ? std::move(out) : std::move(run->err));
}

std::expected<std::string, std::string> read_folder_file(const fs::path& folder, std::string_view name) {
    auto guarded = guard_tool_path(folder, name, MissingPath::Refused);
    if (!guarded) return std::unexpected(std::move(guarded.error()));
    auto text = read_text_file(*guarded);
    if (!text) return std::unexpected(std::move(text.error()));
    if (std::string_view(*text).starts_with(kByteOrderMark)) text->erase(0, kByteOrderMark.size());
    return std::move(*text);
}

std::vector<std::string> read_folder_rules(const fs::path& folder) {
    std::vector<std::string> rules;
    for (std::string_view name : {"CLAUDE.md", "AGENTS.md"}) {
        auto text = read_folder_file(folder, name);
        // A missing or refused rule file is no error for the caller; its entry is simply absent,
        // so positions in the result don't tell which file a text came from.
        if (!text) continue;
        std::string kept(first_chars(*text, kRuleFileChars));
        if (!kept.empty()) rules.push_back(std::move(kept));
    }
    return rules;
}

Message team_message(std::string_view role, std::string_view text,
                     const std::vector<std::pair<std::string, std::string>>& files) {
    json::array attached;
    for (const auto& [name, body] : files) attached.emplace_back(json::object{{"name", name}, {"text", body}});
    json::object record{{"role", role}, {"text", text}, {"files", std::move(attached)}};
    // Going through the JSON reader spares this code the layout of attachments; the fallback would
    // carry role and text but no files.
    auto message = read_json<Message>(record);
    // The record is built above in the reader's own shape, so it always reads.
    return message ? std::move(*message) : Message{.role = std::string(role), .text = std::string(text)};
}

}  // namespace qv
