// The device server's answer headers and the tests of hosts and origins on
// which its filter, CORS and the remote page's policy rest.
#pragma once

#include "answer/relay.h"
#include "util/http_server.h"
#include "util/json.h"

#include <boost/asio/ip/address.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

inline constexpr std::string_view kOnlyOwnDevicesText = "Only your own devices on Tailscale";

// IPv4 in 100.64.0.0/10.
[[nodiscard]] bool is_tailnet_address(const asio::ip::address& address);
// IPv4 in 127.0.0.0/8, or ::1.
[[nodiscard]] bool is_loopback_peer(const asio::ip::address& address);

// The Host value when the request has one Host header, of 1 to 199 bytes
// of letters, digits, '.', ':', '-', '[' and ']'; none otherwise.
[[nodiscard]] std::optional<std::string> host_header(const ServedRequest& request);

// Whether a Host value (with its port, if any) names this machine or this
// tailnet: with a '.', a name under the tailnet's domain, 127.0.0.1 or a
// tailnet address in its one dotted form; without, "localhost" or an IPv6
// address in brackets, written as it is always written. Any other single
// label (a name some resolver may turn into any address, or 0x7f000001)
// is refused.
[[nodiscard]] bool is_own_host(RemoteState& remote, std::string_view host);

// Whether an origin ("https://name:8443", or "http://" and a host) names this
// machine or this tailnet: a name under `tailnet_domain` (never when it is
// empty), 127.0.0.1, localhost, or an IPv4 address in 100.64.0.0/10.
[[nodiscard]] bool is_tailnet_origin(std::string_view origin, std::string_view tailnet_domain);
// The same with the domain this computer has learnt.
[[nodiscard]] bool is_tailnet_origin(RemoteState& remote, std::string_view origin);
// The tailnet name domain learnt so far; empty before Tailscale's status was read.
[[nodiscard]] std::string tailnet_domain(RemoteState& remote);

// An answer with the security headers and the plain policy.
[[nodiscard]] ServedResponse security_headers(http::status status, std::string_view content_type, std::string body);
// The same, the policy's connect-src widened for `host` (the request's Host)
// and the paired computers' addresses; without a host, the plain set.
[[nodiscard]] ServedResponse security_headers_wide(http::status status, std::string_view content_type,
                                                   std::string body, const std::optional<std::string>& host,
                                                   const std::vector<asio::ip::address>& addresses,
                                                   std::string_view tailnet_domain);
// The policy text with `widening` after connect-src 'self'.
[[nodiscard]] std::string content_security_policy(std::string_view widening);
// The widening of security_headers_wide.
[[nodiscard]] std::string policy_widening(const std::string& host, const std::vector<asio::ip::address>& addresses,
                                          std::string_view tailnet_domain);

// Compact JSON, application/json, the plain security headers.
[[nodiscard]] ServedResponse secure_json_answer(http::status status, const json::value& value);

// Adds the CORS headers (the request's Origin echoed) when that Origin is
// visible ASCII and names this tailnet or machine; otherwise unchanged.
[[nodiscard]] ServedResponse cors_headers(const ServedRequest& request, ServedResponse answer,
                                          std::string_view tailnet_domain);

// The addresses of the paired computers, in stored order, read under the Sync lock.
[[nodiscard]] std::vector<asio::ip::address> paired_computer_ips(Sync& sync);

}  // namespace qv
