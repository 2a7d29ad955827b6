/*
 * Turns typed text into a Url, judges whether a Url may open, and rewrites addresses for showing.
 * normalize_address only builds the Url; address_rule then judges it from the address alone,
 * without reading any file. When the answer is AddressNeedsSite, the host in it is what
 * site_allowed looks up in the stored list for one pane. redact_address stands apart from that
 * path and also accepts text that does not parse. Nothing here keeps state between calls except
 * the compiled pattern of secret names.
 */
#include "browser/addresses.h"

#include "util/percent.h"
#include "util/text.h"

#include <re2/re2.h>

#include <algorithm>

namespace qv {

namespace {

constexpr std::string_view kBlank = "about:blank";

bool scheme_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
           c == '.';
}

bool has_own_scheme(std::string_view text) {
    auto marker = text.find("://");
    if (marker == std::string_view::npos || marker == 0) return false;
    for (char c : text.substr(0, marker))
        if (!scheme_char(c)) return false;
    return true;
}

bool starts_as_local(std::string_view text) {
    for (std::string_view local : {"localhost", "127.0.0.1", "[::1]"}) {
        if (text == local) return true;
        if (text.starts_with(local) && text.size() > local.size() &&
            (text[local.size()] == ':' || text[local.size()] == '/'))
            return true;
    }
    return false;
}

const RE2& secret_name() {
    // Matches anywhere in a name and in any case, so "accessToken" counts; only "sid" has to stand
    // at the end.
    static const RE2 pattern("(?i)code|token|key|state|sess|sig|secret|auth|pass|pwd|cred|jwt|otp|nonce|bearer|ticket|sid$");
    return pattern;
}

// Form decoding: "+" is a space, "%XX" a byte, bytes that are not UTF-8 U+FFFD.
std::string form_decode(std::string_view text) {
    // Plus signs go first, so that a "%2B" decoded afterwards stays a real plus.
    std::string spaced(text);
    for (char& c : spaced)
        if (c == '+') c = ' ';
    return lossy_utf8(percent_decode(spaced));
}

// Form encoding: letters, digits, "*", "-", "." and "_" stay, a space is "+".
std::string form_encode(std::string_view text) {
    // Spaces pass through unencoded only to become "+" below; a real "+" is percent-encoded here
    // and so cannot be mixed up with them.
    std::string out = percent_encode(
        text, [](unsigned char c) { return (is_unreserved(c) && c != '~') || c == '*' || c == ' '; });
    std::ranges::replace(out, ' ', '+');
    return out;
}

}  // namespace

std::expected<Url, std::string> normalize_address(std::string_view typed) {
    std::string_view text = trim_unicode_whitespace(typed);
    // The length is counted in bytes after trimming, and too long a text gets the same message as
    // an empty one.
    if (text.empty() || text.size() > kLongestTypedAddress) return std::unexpected(std::string("Give an address"));
    std::string address;
    if (has_own_scheme(text) || (text.size() > 5 && text.starts_with("about:"))) address = text;
    else if (starts_as_local(text)) address = "http://" + std::string(text);
    else address = "https://" + std::string(text);
    auto parsed = parse_url(address);
    if (!parsed) return std::unexpected(std::string("That is not an address"));
    return std::move(*parsed);
}

bool is_local_host(std::string_view host) {
    return host == "localhost" || host == "127.0.0.1" || host == "::1" || host == "[::1]";
}

bool is_own_host(std::string_view host) { return host.ends_with(".localhost") || host.ends_with(".localhost."); }

AddressRule address_rule(const Url& address) {
    // Must come before the scheme check, which would refuse about:blank.
    if (address.href() == kBlank) return AddressOpen{};
    if (address.scheme != "http" && address.scheme != "https")
        return AddressRefused{"Only http and https pages open in the browser"};
    if (!address.username.empty() || !address.password.empty())
        return AddressRefused{"Addresses with a name or password in them are not opened"};
    if (!address.host || address.host->empty()) return AddressRefused{"That address has no site in it"};
    if (is_local_host(*address.host)) return AddressOpen{};
    if (is_own_host(*address.host)) return AddressRefused{"That address belongs to Quorvane itself"};
    return AddressNeedsSite{*address.host};
}

bool site_allowed(Store& store, std::string_view pane, std::string_view host) {
    auto file = read_store_file_locked(store, "browser");
    if (!file || !file->is_object()) return false;
    const auto* sites = file->get_object().if_contains(pane);
    if (!sites || !sites->is_array()) return false;
    for (const auto& site : sites->get_array())
        if (site.is_string() && site.get_string() == host) return true;
    return false;
}

std::string redact_address(std::string_view text) {
    auto parsed = parse_url(text);
    if (!parsed) return std::string(text.substr(0, text.find_first_of("?#")));
    Url address = std::move(*parsed);
    address.fragment.reset();
    address.username.clear();
    address.password.clear();
    // Rebuilds the query pair by pair: "a=1&&token=xyz" keeps "a=1", drops the empty pair and
    // hides the value of "token". A name without "=" gains one.
    if (address.query) {
        std::string rewritten;
        std::string_view rest = *address.query;
        for (;;) {
            const auto amp = rest.find('&');
            std::string_view pair = rest.substr(0, amp);
            if (!pair.empty()) {
                const auto equals = pair.find('=');
                // The name is decoded before it is matched, so "%74oken" is recognised as "token".
                std::string name = form_decode(pair.substr(0, equals));
                std::string value =
                    equals == std::string_view::npos ? std::string() : form_decode(pair.substr(equals + 1));
                if (RE2::PartialMatch(name, secret_name())) value = "\u2026";
                if (!rewritten.empty()) rewritten += '&';
                rewritten += form_encode(name) + "=" + form_encode(value);
            }
            if (amp == std::string_view::npos) break;
            rest.remove_prefix(amp + 1);
        }
        // A query with nothing but "&" in it goes away together with its "?".
        if (rewritten.empty()) address.query.reset();
        else address.query = std::move(rewritten);
    }
    return address.href();
}

}  // namespace qv
