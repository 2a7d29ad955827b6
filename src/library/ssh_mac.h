// Short shell scripts run on the user's other computers over ssh, with the
// user's own keys and configuration. Every way a run can fail is one
// sentence that names the computer.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace qv {

// Never looked for on PATH.
inline const std::filesystem::path kSshProgram = "/usr/bin/ssh";

// One script for one computer. `host` must be an id of list_macs (byte for
// byte); `args` must be empty or words of ASCII letters, digits, "_", "-"
// and "." split by single blanks, since the remote login shell reads that
// line; anything else is refused before ssh starts.
struct MacScript {
    std::string host;
    std::string script;
    std::string args;
    // How long ssh may run once the script is written; then its group is killed.
    unsigned timeout_secs = 0;
    // The most of the remote standard output taken: the other computer is
    // not trusted to keep to what the script prints, so past this ssh is
    // killed and the run fails with mac_answer_unreadable.
    std::size_t output_limit = 0;
    // Each piece of the remote standard output as it comes, one at a time
    // (from the reader's thread); never called once the run has returned.
    std::function<void(std::string_view)> on_output;
};

// Runs `script` with `sh -s` on the computer, `args` becoming its
// positional parameters. Nothing on status 0 (the output went to
// on_output), else the sentence for the user.
[[nodiscard]] boost::asio::awaitable<std::expected<void, std::string>> ssh_mac(MacScript run);

// "Your {name} sent an answer that could not be read".
[[nodiscard]] std::string mac_answer_unreadable(std::string_view name);

// Standard error is read only for its first telling line and a few words.
inline constexpr std::size_t kMacErrorLimit = 64 * 1024;

}  // namespace qv
