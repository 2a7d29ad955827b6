/*
 * Decides which hosts, origins and peer addresses belong to this machine or its tailnet, and
 * builds answers whose headers rest on those tests. The origin test that takes a domain is the
 * core: the Host test hands it any dotted host as an http origin, and the CORS headers and the
 * policy widening ask it before they let a caller's text into a header. The learnt domain and the
 * stored peers are shared state, each copied out under its own lock before the text is worked on.
 */
#include "remote/headers.h"

#include "sync/sync.h"

#include <boost/beast/http/field.hpp>

#include <charconv>

namespace qv {

namespace {

bool visible_ascii(std::string_view text) {
    for (unsigned char c : text)
        if (c < 0x21 || c > 0x7e) return false;
    return true;
}

std::optional<asio::ip::address> read_address(std::string_view text) {
    boost::system::error_code error;
    auto address = asio::ip::make_address(std::string(text), error);
    if (error) return std::nullopt;
    return address;
}

// "a.b.c.d:port" or "[v6]:port".
std::optional<asio::ip::tcp::endpoint> read_socket_address(std::string_view text) {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string_view host = text.substr(0, colon);
    const std::string_view port_text = text.substr(colon + 1);
    unsigned port = 0;
    auto [end, error] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    // from_chars stops at the first character that is not a digit, so "80x" is caught by `end`
    // falling short; 65536 still fits `unsigned` and needs the bound before the cast to 16 bits.
    if (port_text.empty() || error != std::errc() || end != port_text.data() + port_text.size() || port > 65535)
        return std::nullopt;
    const bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
    if (bracketed) host = host.substr(1, host.size() - 2);
    auto address = read_address(host);
    if (!address || address->is_v6() != bracketed) return std::nullopt;
    return asio::ip::tcp::endpoint(*address, static_cast<std::uint16_t>(port));
}

}  // namespace

bool is_tailnet_address(const asio::ip::address& address) {
    if (!address.is_v4()) return false;
    const auto bytes = address.to_v4().to_bytes();
    return bytes[0] == 100 && bytes[1] >= 64 && bytes[1] <= 127;
}

bool is_loopback_peer(const asio::ip::address& address) {
    if (address.is_v4()) return address.to_v4().to_bytes()[0] == 127;
    return address.to_v6() == asio::ip::address_v6::loopback();
}

std::optional<std::string> host_header(const ServedRequest& request) {
    // With two, a check could read one and a later reader the other.
    if (request.count(http::field::host) != 1) return std::nullopt;
    auto found = request.find(http::field::host);
    if (found == request.end()) return std::nullopt;
    const std::string_view value(found->value().data(), found->value().size());
    if (value.empty() || value.size() > 199) return std::nullopt;
    for (char c : value) {
        // Leaves out spaces, ';', '*' and '/', so a value that passes cannot split or end a
        // directive of the policy it may be copied into.
        const bool fits = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                          c == ':' || c == '-' || c == '[' || c == ']';
        if (!fits) return std::nullopt;
    }
    return std::string(value);
}

bool is_tailnet_origin(std::string_view origin, std::string_view domain) {
    std::string_view authority;
    if (origin.starts_with("http://")) authority = origin.substr(7);
    else if (origin.starts_with("https://")) authority = origin.substr(8);
    else return false;
    std::string_view host;
    if (authority.starts_with('[')) {
        const auto start = authority.find_first_not_of('[');
        const auto close = authority.find(']');
        if (start == std::string_view::npos || close == std::string_view::npos || close < start) host = {};
        else host = authority.substr(start, close - start);
    } else {
        host = authority.substr(0, authority.find(':'));
    }
    if (host == "127.0.0.1" || host == "localhost") return true;
    // At least one character and a dot must stand before the domain. With "d.example",
    // "a.d.example" passes (11 > 10, dot at index 1), while "d.example" and "xxd.example" fail.
    // The size test runs first and keeps the index from wrapping below zero.
    if (!domain.empty() && host.size() > domain.size() + 1 && host.ends_with(domain) &&
        host[host.size() - domain.size() - 1] == '.')
        return true;
    if (host.find(':') != std::string_view::npos) return false;  // IPv6 literals never count
    boost::system::error_code error;
    auto v4 = asio::ip::make_address_v4(std::string(host), error);
    // Only the one dotted form: no leading zeros or shortened parts.
    return !error && v4.to_string() == host && is_tailnet_address(asio::ip::address(v4));
}

bool is_own_host(RemoteState& remote, std::string_view host) {
    // A dot sends the host to the origin test, port and all. A bracketed IPv6 address with a
    // dotted IPv4 tail goes this way too and is refused there for its colons.
    if (host.find('.') != std::string_view::npos) return is_tailnet_origin(remote, "http://" + std::string(host));
    std::string_view name = host;
    if (host.starts_with('[')) {
        const auto close = host.find(']');
        if (close == std::string_view::npos) return false;
        const std::string literal(host.substr(1, close - 1));
        boost::system::error_code error;
        const auto v6 = asio::ip::make_address_v6(literal, error);
        // Writing the parsed address back refuses other spellings: "0:0:0:0:0:0:0:1" parses but
        // prints as "::1".
        if (error || v6.to_string() != literal) return false;
        name = host.substr(close + 1);
        return name.empty() || name.starts_with(':');
    }
    return name.substr(0, name.find(':')) == "localhost";
}

// Returns a copy, since a view into the shared string could change under the reader once the lock
// is gone.
std::string tailnet_domain(RemoteState& remote) {
    std::lock_guard guard(remote.tailnet_domain_lock);
    return remote.tailnet_domain;
}

bool is_tailnet_origin(RemoteState& remote, std::string_view origin) {
    return is_tailnet_origin(origin, tailnet_domain(remote));
}

// `widening` continues the connect-src list, so it must be empty or start with a space, and a ';'
// in it would begin a new directive.
std::string content_security_policy(std::string_view widening) {
    std::string policy =
        "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data: blob:; media-src 'self' blob:; "
        "connect-src 'self'";
    policy += widening;
    policy += "; frame-ancestors 'none'; base-uri 'none'; form-action 'self'";
    return policy;
}

std::string policy_widening(const std::string& host, const std::vector<asio::ip::address>& addresses,
                            std::string_view domain) {
    std::string widening;
    // The host goes in as sent, port included, hence the second test: a space would add a source,
    // '*' a wildcard, and ';' would end the directive.
    if (is_tailnet_origin("http://" + host, domain) && host.find_first_of(" *;") == std::string::npos)
        widening += " ws://" + host + " wss://" + host;
    widening += " http://127.0.0.1:* ws://127.0.0.1:*";
    // Names under the tailnet's domain only once it is known: another
    // tailnet's machines share the service's domain, never this one.
    if (!domain.empty())
        for (std::string_view scheme : {"http", "https", "ws", "wss"})
            widening += " " + std::string(scheme) + "://*." + std::string(domain) + ":*";
    for (const auto& address : addresses) {
        if (!is_tailnet_address(address)) continue;
        const std::string text = address.to_string();
        widening += " http://" + text + ":* ws://" + text + ":*";
    }
    return widening;
}

namespace {

ServedResponse with_security_headers(http::status status, std::string_view content_type, std::string body,
                                     std::string_view widening) {
    ServedResponse answer = plain_response(status, std::move(body));
    answer.headers.set(http::field::content_type, content_type);
    answer.headers.set(http::field::cache_control, "no-store");
    answer.headers.set("X-Frame-Options", "DENY");
    answer.headers.set("X-Content-Type-Options", "nosniff");
    answer.headers.set("Referrer-Policy", "no-referrer");
    answer.headers.set("Content-Security-Policy", content_security_policy(widening));
    return answer;
}

}  // namespace

ServedResponse security_headers(http::status status, std::string_view content_type, std::string body) {
    return with_security_headers(status, content_type, std::move(body), {});
}

ServedResponse security_headers_wide(http::status status, std::string_view content_type, std::string body,
                                     const std::optional<std::string>& host,
                                     const std::vector<asio::ip::address>& addresses, std::string_view domain) {
    if (!host) return security_headers(status, content_type, std::move(body));
    return with_security_headers(status, content_type, std::move(body), policy_widening(*host, addresses, domain));
}

ServedResponse secure_json_answer(http::status status, const json::value& value) {
    return security_headers(status, "application/json", write_json(value));
}

ServedResponse cors_headers(const ServedRequest& request, ServedResponse answer, std::string_view domain) {
    auto found = request.find(http::field::origin);
    if (found == request.end()) return answer;
    const std::string_view origin(found->value().data(), found->value().size());
    // The Origin is about to be copied into a header, so anything with a space, a control or a
    // byte above 0x7e is turned away first.
    if (!visible_ascii(origin) || !is_tailnet_origin(origin, domain)) return answer;
    answer.headers.set(http::field::access_control_allow_origin, origin);
    answer.headers.set(http::field::access_control_allow_headers, "content-type, authorization");
    answer.headers.set(http::field::access_control_allow_methods, "GET, POST");
    // The answer depends on the Origin echoed above, and Vary keeps a cache from giving it to a
    // page of another origin.
    answer.headers.set(http::field::vary, "Origin");
    return answer;
}

std::vector<asio::ip::address> paired_computer_ips(Sync& sync) {
    std::vector<std::string> stored;
    {
        // Only the texts are copied under the lock; the parsing below runs after this block has
        // released it.
        auto cfg = sync.cfg().lock();
        for (const Peer& peer : cfg->peers)
            if (peer.is_computer()) stored.push_back(peer.addr);
    }
    std::vector<asio::ip::address> addresses;
    for (const std::string& text : stored) {
        std::string_view rest(text);
        const auto first = rest.find_first_not_of(" \t\r\n\f\v");
        if (first == std::string_view::npos) continue;
        rest = rest.substr(first, rest.find_last_not_of(" \t\r\n\f\v") - first + 1);
        while (rest.starts_with("http://")) rest.remove_prefix(7);
        while (rest.ends_with('/')) rest.remove_suffix(1);
        if (auto endpoint = read_socket_address(rest)) {
            addresses.push_back(endpoint->address());
        } else if (auto address = read_address(rest.substr(0, rest.find(':')))) {
            addresses.push_back(*address);
        }
    }
    return addresses;
}

}  // namespace qv
