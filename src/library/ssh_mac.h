// Short shell scripts run on the user's other computers over ssh, with the
// user's own keys and configuration. Every way a run can fail is one
// sentence that names the computer.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <filesystem>
#include <string>

namespace qv {

// Never looked for on PATH.
inline const std::filesystem::path kSshProgram = "/usr/bin/ssh";

// Runs `script` with `sh -s` on the computer whose id in list_macs is `host`
// (byte for byte), `args` becoming its positional parameters. `args` must be
// empty or words of ASCII letters, digits, "_", "-" and "." split by single
// blanks, since the remote login shell reads that line; anything else is
// refused before ssh starts. Waits at most `timeout_secs` once the script is
// written, then kills ssh's process group. The remote standard output on
// status 0, else the sentence for the user.
[[nodiscard]] boost::asio::awaitable<std::expected<std::string, std::string>> ssh_mac(std::string host,
                                                                                      std::string script,
                                                                                      std::string args,
                                                                                      unsigned timeout_secs);

}  // namespace qv
