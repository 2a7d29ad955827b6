// Web addresses read as browsers read them: the URL standard's parser, with
// hosts made ASCII by ICU's IDNA rules, and the address written back in its
// one serialised form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

struct Url {
    std::string scheme;  // lower case, without ":"
    std::string username;
    std::string password;
    // The serialised host: a lower-case ASCII domain, dotted IPv4, IPv6 in
    // brackets, or an opaque host; none for an address without one.
    std::optional<std::string> host;
    // None when absent or the scheme's default.
    std::optional<std::uint16_t> port;
    // An opaque path ("about:blank") is path[0] alone.
    bool opaque_path = false;
    std::vector<std::string> path;
    std::optional<std::string> query;     // without "?"
    std::optional<std::string> fragment;  // without "#"

    [[nodiscard]] bool special() const;
    // The whole address as the standard writes it.
    [[nodiscard]] std::string href() const;
    [[nodiscard]] std::string pathname() const;
    // The host without the brackets of an IPv6 address; empty without a host.
    [[nodiscard]] std::string hostname() const;
    // The port, or the scheme's default; none when the scheme has neither.
    [[nodiscard]] std::optional<std::uint16_t> port_or_default() const;
};

// Parses `input` (UTF-8; invalid bytes read as U+FFFD), relative to `base`
// when given. None when the standard calls it a failure.
[[nodiscard]] std::optional<Url> parse_url(std::string_view input, const Url* base = nullptr);

// The default port of a special scheme (80 for http, 443 for https, ...).
[[nodiscard]] std::optional<std::uint16_t> default_port(std::string_view scheme);

}  // namespace qv
