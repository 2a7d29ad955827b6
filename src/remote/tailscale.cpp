/*
 * Finds this computer's tailnet address and drives the Tailscale command to give the device server
 * an https address. tailscale_https_address copies the serving address under its lock, lets
 * publish run status, serve status and serve in that order, and stores the outcome only if the
 * server still has the same address. remove_own_serve_setting is the counterpart at quit and takes
 * back only a setting that names our target. Each command goes through run_tailscale, which bounds
 * its time and turns a failure into text.
 */
#include "remote/tailscale.h"

#include "platform/proc.h"
#include "remote/headers.h"
#include "util/runtime.h"
#include "util/text.h"

#include <ifaddrs.h>
#include <netinet/in.h>

#include <array>

namespace qv {

namespace fs = std::filesystem;

namespace {

// These three are seconds, handed to run_tailscale as its time limit.
constexpr int kStatusLimit = 8;
constexpr int kServeLimit = 20;
constexpr int kOffLimit = 10;

std::string serve_target(std::uint16_t port) { return "http://127.0.0.1:" + std::to_string(port); }

std::string https_argument() { return "--https=" + std::to_string(https_port); }

std::string port_mark() { return ":" + std::to_string(https_port); }

bool is_loopback(const asio::ip::tcp::endpoint& endpoint) {
    const auto address = endpoint.address();
    if (address.is_v4()) return address.to_v4().to_bytes()[0] == 127;
    return address.to_v6() == asio::ip::address_v6::loopback();
}

// Whether the serve status has port 8443 served for something else than `target`.
bool port_taken(std::string_view status, std::string_view target) {
    // A plain search in the status text. Without the port mark the port is free; with both mark
    // and target the setting is ours and may be set again; only the mark without the target means
    // taken.
    return status.find(port_mark()) != std::string_view::npos &&
           status.find(target) == std::string_view::npos;
}

bool serves_ours(std::string_view status, std::string_view target) {
    return status.find(port_mark()) != std::string_view::npos &&
           status.find(target) != std::string_view::npos;
}

// Self.DNSName without trailing dots, or nothing.
std::optional<std::string> own_dns_name(const json::value& status) {
    // Every level is tested before it is opened, since as_object and as_string throw on another
    // type. "box.example." becomes "box.example", and a name of dots alone counts as none.
    if (!status.is_object()) return std::nullopt;
    const auto* self = status.as_object().if_contains("Self");
    if (!self || !self->is_object()) return std::nullopt;
    const auto* name = self->as_object().if_contains("DNSName");
    if (!name || !name->is_string()) return std::nullopt;
    const std::string_view text = without_trailing_dots(name->as_string());
    if (text.empty()) return std::nullopt;
    return std::string(text);
}

}  // namespace

std::optional<asio::ip::address_v4> tailscale_ip() {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return std::nullopt;
    std::optional<asio::ip::address_v4> found;
    // The first match ends the loop through its condition, not through a return, so the list is
    // freed on that path as well.
    for (ifaddrs* entry = list; entry && !found; entry = entry->ifa_next) {
        // An interface without an address has a null ifa_addr, so that test must come before the
        // family is read.
        if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET) continue;
        const auto* inet = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
        // The socket structure holds network byte order, while address_v4 takes the number in host
        // order.
        asio::ip::address_v4 address(ntohl(inet->sin_addr.s_addr));
        if (is_tailnet_address(asio::ip::address(address))) found = address;
    }
    ::freeifaddrs(list);
    return found;
}

std::optional<fs::path> find_tailscale_cli() {
    static const std::array<const char*, 4> kPlaces = {
        "/Applications/Tailscale.app/Contents/MacOS/Tailscale",
        "/opt/homebrew/bin/tailscale",
        "/usr/local/bin/tailscale",
        "/usr/bin/tailscale",
    };
    // The order of the places is the order of preference. The error_code overload makes a place
    // that cannot be examined count as absent instead of throwing, and symbolic links are
    // followed, so a linked command is found.
    for (const char* place : kPlaces) {
        std::error_code error;
        if (fs::is_regular_file(place, error)) return fs::path(place);
    }
    return std::nullopt;
}

asio::awaitable<std::expected<std::string, std::string>> run_tailscale(fs::path command,
                                                                       std::vector<std::string> arguments,
                                                                       int time_limit_seconds) {
    CaptureOptions options;
    options.program = std::move(command);
    options.arguments = std::move(arguments);
    options.time_limit = std::chrono::seconds(time_limit_seconds);
    auto running = run_captured(std::move(options));
    auto run = co_await std::move(running);
    if (!run) co_return std::unexpected(run.error());
    // Tested before the exit code, so a run cut off by the limit gets this sentence whatever code
    // it ended with.
    if (run->timed_out) co_return std::unexpected(std::string(kTailscaleSlowText));
    if (run->exit_code != 0) {
        const std::string error = lossy_utf8(run->err);
        // Cut to 300 characters because publish puts this text inside a note for the user.
        co_return std::unexpected(std::string(first_chars(trim_unicode_whitespace(error), 300)));
    }
    co_return lossy_utf8(run->out);
}

std::string_view without_trailing_dots(std::string_view dns_name) {
    while (dns_name.ends_with('.')) dns_name.remove_suffix(1);
    // Still a view into the caller's text, which must outlive it.
    return dns_name;
}

// "Box.Example.net." gives "example.net", and a bare "box" gives the empty text. With the trailing
// dots gone first, the dot found is never the last character, so the rest is not empty.
std::string tailnet_domain_of(std::string_view dns_name) {
    dns_name = without_trailing_dots(dns_name);
    const auto dot = dns_name.find('.');
    if (dot == std::string_view::npos) return {};
    return ascii_lower(dns_name.substr(dot + 1));
}

namespace {

// Either `https` is set and the note is empty, or there is no address and the note says why.
struct Published {
    std::optional<std::string> https;
    std::string note;
};

using Args = std::vector<std::string>;

// Built outside the coroutines: g++ 12 cannot keep a braced list of texts
// in a coroutine frame.
Args status_args() { return {"status", "--json"}; }
Args serve_status_args() { return {"serve", "status", "--json"}; }
// `--bg` makes the setting outlast the command, which is why remove_own_serve_setting exists.
Args serve_args(const std::string& target) { return {"serve", "--bg", https_argument(), target}; }
Args off_args() { return {"serve", https_argument(), "off"}; }

asio::awaitable<Published> publish(RemoteState& remote, std::uint16_t port) {
    auto status = co_await tailscale_status();
    if (!status && status.error().kind == TailscaleStatusFault::Kind::NoCommand)
        co_return Published{std::nullopt, std::string(kNoTailscaleCommandNote)};
    const auto command = find_tailscale_cli();
    // `command` is part of the condition, so once there is a name the command can be dereferenced
    // below.
    const auto name = status && command ? own_dns_name(*status) : std::nullopt;
    if (!name) co_return Published{std::nullopt, std::string(kNoTailscaleNameNote)};
    if (std::string domain = tailnet_domain_of(*name); !domain.empty()) {
        // Stored before serving is tried, so the domain is known even when no https address comes
        // of it. The lock covers just this assignment and is released before the next command
        // runs.
        std::lock_guard guard(remote.tailnet_domain_lock);
        remote.tailnet_domain = std::move(domain);
    }
    const std::string target = serve_target(port);
    auto serve_status = co_await run_tailscale(*command, serve_status_args(), kStatusLimit);
    // A serve status that failed does not stop the attempt; the serve command below then decides
    // by its own result.
    if (serve_status && port_taken(*serve_status, target))
        co_return Published{std::nullopt, "Port " + std::to_string(https_port) +
                                              " is already used by another Tailscale serve setting, so there is "
                                              "no https address."};
    auto served = co_await run_tailscale(*command, serve_args(target), kServeLimit);
    if (!served)
        co_return Published{std::nullopt, "Tailscale did not give an https address (" + served.error() +
                                              "). Turn on HTTPS certificates in the Tailscale admin page, then turn "
                                              "the switch on the Devices page off and on."};
    co_return Published{"https://" + *name + ":" + std::to_string(https_port), {}};
}

}  // namespace

asio::awaitable<std::expected<json::value, TailscaleStatusFault>> tailscale_status() {
    using Kind = TailscaleStatusFault::Kind;
    const auto command = find_tailscale_cli();
    if (!command) co_return std::unexpected(TailscaleStatusFault{Kind::NoCommand, {}});
    auto text = co_await run_tailscale(*command, status_args(), kStatusLimit);
    if (!text) co_return std::unexpected(TailscaleStatusFault{Kind::NotRun, std::move(text.error())});
    auto parsed = parse_json(*text);
    if (!parsed) co_return std::unexpected(TailscaleStatusFault{Kind::NotJson, {}});
    co_return std::move(*parsed);
}

asio::awaitable<void> tailscale_https_address(std::shared_ptr<RemoteState> remote) {
    asio::ip::tcp::endpoint addr;
    {
        std::lock_guard guard(remote->serving_lock);
        // Nothing to do when the server is stopped, already has an https address or listens on
        // loopback only.
        if (!remote->serving || remote->serving->https || is_loopback(remote->serving->addr)) co_return;
        addr = remote->serving->addr;
    }
    // No lock is held while a command runs.
    Published outcome = co_await publish(*remote, addr.port());
    std::lock_guard guard(remote->serving_lock);
    // The commands can take many seconds, in which the server may have stopped or moved to another
    // address; the outcome would then describe the wrong server and is dropped.
    if (!remote->serving || remote->serving->addr != addr) co_return;
    remote->serving->https = std::move(outcome.https);
    remote->serving->note = std::move(outcome.note);
}

asio::awaitable<void> remove_own_serve_setting() {
    const auto command = find_tailscale_cli();
    if (!command) co_return;
    auto status = co_await run_tailscale(*command, serve_status_args(), kStatusLimit);
    // Without a readable status, or with the port serving another target, the setting is left as
    // it is, since it may be the user's own.
    if (!status || !serves_ours(*status, serve_target(device_server_port))) co_return;
    // Nothing more can be done at quit: a setting left behind relays to a closed port.
    (void)co_await run_tailscale(*command, off_args(), kOffLimit);
}

}  // namespace qv
