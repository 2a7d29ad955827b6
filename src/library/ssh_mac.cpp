/*
 * Runs a shell script on a listed computer through ssh and turns a failed run into a sentence for
 * the user. `ssh_mac` checks the host, the argument words and the ssh program first, so a bad
 * request ends before a process starts. It then gives `run_captured` the argument list, the script
 * as standard input and a callback that counts the output bytes. The result is judged in a fixed
 * order: not started, timed out, cut short, then the exit status. Error output is searched for a
 * reason only when the status has no sentence of its own.
 */
#include "library/ssh_mac.h"

#include "library/library_texts.h"
#include "library/mac_library.h"
#include "platform/proc.h"
#include "util/linux_words.h"
#include "util/text.h"

#include <chrono>
#include <optional>
#include <sys/stat.h>

namespace qv {

namespace {

namespace fs = std::filesystem;

// With `-s`, sh reads the script from standard input, and the words after `--` become $1, $2 and
// so on. The arguments are appended directly, so the last blank must stay.
constexpr std::string_view kRemotePath = "PATH=/usr/bin:/bin:/opt/homebrew/bin:/usr/local/bin sh -s -- ";

// ssh passes on the exit status of the remote command, so these numbers must match those the
// script exits with.
constexpr int kNeedsNewerSystemStatus = 3;
constexpr int kChatGoneStatus = 4;
constexpr int kNoMessagesStatus = 5;

std::string your(std::string_view name, std::string_view rest) {
    return "Your " + std::string(name) + std::string(rest);
}

std::string not_answering(std::string_view name) {
    return your(name, linux_words::kMacNotAnswering);
}

std::string chat_gone(std::string_view name) {
    return "That chat is not on your " + std::string(name) + " any more";
}

bool plain_word_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
           c == '.';
}

// Empty, or words split by single blanks: nothing the remote shell could
// read as more than words.
bool plain_words(std::string_view args) {
    if (args.empty()) return true;
    if (args.front() == ' ' || args.back() == ' ') return false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == ' ') {
            // Reading `i + 1` stays in range because a blank at the end was refused above. "a b"
            // passes, while two blanks in a row fail at the first one.
            if (args[i + 1] == ' ') return false;
        } else if (!plain_word_char(args[i])) {
            return false;
        }
    }
    return true;
}

bool regular_file_at(const fs::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// BatchMode stops ssh from asking for a password, as standard input carries the script. A silent
// connection is given up after three unanswered probes 5 seconds apart, about 15 seconds.
std::vector<std::string> ssh_arguments(std::string_view host, std::string_view args) {
    // "--" first: no host is ever read as an option.
    return {"-T", "-C", "-o", "BatchMode=yes", "-o", "ConnectTimeout=5", "-o", "ServerAliveInterval=5",
            "-o", "ServerAliveCountMax=3", "--", std::string(host), std::string(kRemotePath) + std::string(args)};
}

// The first line of the error output that is not blank, trimmed.
std::optional<std::string> first_error_line(std::string_view err) {
    while (!err.empty()) {
        const auto end = err.find('\n');
        std::string_view line = err.substr(0, end);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (auto trimmed = trim_unicode_whitespace(line); !trimmed.empty()) return std::string(trimmed);
        if (end == std::string_view::npos) break;
        err.remove_prefix(end + 1);
    }
    return std::nullopt;
}

std::string failure_text(std::string_view name, std::string_view err_bytes) {
    const std::string err = lossy_utf8(err_bytes);
    const auto line = first_error_line(err);
    if (!line) return not_answering(name);
    // The two refusals are looked for in the first line only and win over the connection words
    // below, which are searched in the whole text.
    if (line->find("Permission denied") != std::string::npos) return your(name, linux_words::kMacLetNobodyIn);
    if (line->find("refused") != std::string::npos) return your(name, " is on, but Remote Login is off on it.");
    for (std::string_view word : {"timed out", "resolve hostname", "No route", "unreachable", "closed by",
                                  "not responding", "reset"})
        if (err.find(word) != std::string::npos) return not_answering(name);
    return your(name, " could not be read: " + *line);
}

}  // namespace

std::string mac_answer_unreadable(std::string_view name) {
    return your(name, " sent an answer that could not be read");
}

boost::asio::awaitable<std::expected<void, std::string>> ssh_mac(MacScript run) {
    const auto mac = find_listed_mac(run.host);
    if (!mac) co_return std::unexpected(std::string(kUnknownComputerText));
    const std::string_view name = mac->name;
    if (!plain_words(run.args)) co_return std::unexpected(chat_gone(name));
    if (!regular_file_at(kSshProgram)) co_return std::unexpected(std::string(linux_words::kNoSsh));

    std::size_t taken = 0;
    auto take = [&taken, limit = run.output_limit, sink = std::move(run.on_output)](std::string_view piece) {
        // `taken` never exceeds `limit`, so the subtraction cannot wrap. With a limit of 10 and 8
        // bytes taken, a piece of 3 is refused whole and the sink sees none of it.
        if (piece.size() > limit - taken) return false;
        taken += piece.size();
        if (sink) sink(piece);
        return true;
    };
    CaptureOptions options{.program = kSshProgram,
                           .arguments = ssh_arguments(run.host, run.args),
                           .input = std::move(run.script),
                           .time_limit = std::chrono::seconds(run.timeout_secs),
                           .on_output = std::move(take),
                           .error_limit = kMacErrorLimit};
    auto running = run_captured(std::move(options));
    auto ran = co_await std::move(running);
    if (!ran) co_return std::unexpected("The connection to your " + std::string(name) + " did not start: " + ran.error());
    // Both flags come before the exit status, since the status of a run that was stopped says
    // nothing about the script's own outcome.
    if (ran->timed_out) co_return std::unexpected(not_answering(name));
    if (ran->cut_short) co_return std::unexpected(mac_answer_unreadable(name));
    switch (ran->exit_code) {
    case 0:
        co_return std::expected<void, std::string>();
    case kNeedsNewerSystemStatus:
        co_return std::unexpected(your(name, " needs a newer macOS before its chats can be read."));
    case kChatGoneStatus:
        co_return std::unexpected(chat_gone(name));
    case kNoMessagesStatus:
        co_return std::unexpected(std::string(kNoMessagesYetText));
    default:
        // ssh exits with 255 when the connection itself fails, so those failures land here
        // together with unlisted statuses of the script.
        co_return std::unexpected(failure_text(name, ran->err));
    }
}

}  // namespace qv
