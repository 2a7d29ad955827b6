// Which addresses the in-app browser may show: making an address of what a
// user or an agent typed, the rules every address must pass, the sites each
// chat allowed (browser.json), and the short form of an address an agent is
// shown, with secret-looking query values hidden.
#pragma once

#include "browser/url.h"
#include "core/store.h"

#include <expected>
#include <string>
#include <string_view>
#include <variant>

namespace qv {

inline constexpr std::size_t kLongestTypedAddress = 2000;

// An address of what was typed: "localhost:3000" gets "http://", a bare
// name "https://". Fails with "Give an address" or "That is not an address".
[[nodiscard]] std::expected<Url, std::string> normalize_address(std::string_view typed);

// Exactly "localhost", "127.0.0.1", "::1" or "[::1]".
[[nodiscard]] bool is_local_host(std::string_view host);
// A name under ".localhost": the program's own address, refused everywhere.
[[nodiscard]] bool is_own_host(std::string_view host);

// What the rules say of an address before the chat's allowed sites count.
struct AddressOpen {};
struct AddressNeedsSite {
    std::string host;
};
struct AddressRefused {
    std::string sentence;
};
using AddressRule = std::variant<AddressOpen, AddressNeedsSite, AddressRefused>;

// about:blank and local hosts open; other schemes, names or passwords in
// the address, a missing host and names under ".localhost" are refused;
// every other host needs the chat's permission.
[[nodiscard]] AddressRule address_rule(const Url& address);

// Whether browser.json lists `host` for `pane`; a missing or damaged file is no.
[[nodiscard]] bool site_allowed(Store& store, std::string_view pane, std::string_view host);

// The address without fragment, user name and password, and with the values
// of secret-looking query names replaced by "…". A text that is no address
// is cut before its first "?" or "#".
[[nodiscard]] std::string redact_address(std::string_view text);

}  // namespace qv
