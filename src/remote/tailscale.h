// What the program asks of Tailscale: this computer's Tailscale address, the
// `tailscale` command (run with a time limit) and publishing the device
// server as HTTPS through its serve setting.
#pragma once

#include "answer/relay.h"
#include "util/json.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address_v4.hpp>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

inline constexpr std::uint16_t device_server_port = 8797;
inline constexpr std::uint16_t https_port = 8443;

inline constexpr std::string_view kNoTailscaleCommandNote =
    "The Tailscale command was not found, so there is no https address.";
inline constexpr std::string_view kNoTailscaleNameNote =
    "Tailscale gave this computer no name, so there is no https address.";
inline constexpr std::string_view kTailscaleSlowText = "Tailscale did not answer in time";

// The first IPv4 address in 100.64.0.0/10 among the interfaces, in the
// system's order; none when there is none.
[[nodiscard]] std::optional<asio::ip::address_v4> tailscale_ip();

// The first regular file of the fixed places where Tailscale installs its
// command; PATH is not searched.
[[nodiscard]] std::optional<std::filesystem::path> find_tailscale_cli();

// The command's standard output, or why not: "Tailscale did not answer in
// time" (it is killed at the limit), the system's text, or its standard
// error trimmed and cut to 300 characters.
[[nodiscard]] asio::awaitable<std::expected<std::string, std::string>> run_tailscale(
    std::filesystem::path command, std::vector<std::string> arguments, int time_limit_seconds);

// Why `tailscale status --json` gave nothing to read: no command, a failed
// run (`detail` says why, as run_tailscale does), or output that is not JSON.
struct TailscaleStatusFault {
    enum class Kind { NoCommand, NotRun, NotJson } kind;
    std::string detail;
};

// Tailscale's status, parsed: the command found and run with its time limit.
[[nodiscard]] asio::awaitable<std::expected<json::value, TailscaleStatusFault>> tailscale_status();

// A DNS name without its trailing dots.
[[nodiscard]] std::string_view without_trailing_dots(std::string_view dns_name);

// Publishes the serving record's address as https on port 8443 and stores
// the outcome (`https`, `note`) in the record, unless the server moved
// meanwhile. Learns this tailnet's name domain from the status. Nothing
// runs when there is no record, it has an https address already, or it
// serves on a loopback address.
asio::awaitable<void> tailscale_https_address(std::shared_ptr<RemoteState> remote);

// Removes the https serve setting on port 8443 when Tailscale's serve status
// shows it pointing at this program's device server; nothing otherwise.
asio::awaitable<void> remove_own_serve_setting();

// The tailnet's name domain in a machine's DNSName: the name without its
// first label and trailing dots, in lower case; empty when it has only one label.
[[nodiscard]] std::string tailnet_domain_of(std::string_view dns_name);

}  // namespace qv
