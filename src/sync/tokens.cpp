/*
 * Turns the credentials on a request into the paired device they belong to, by hashing what was
 * presented and comparing digests. Candidates come from the cookie, the socket sub-protocol list
 * or the Authorization header. The lookups walk the peers under the cfg lock and return a copy,
 * which stays valid once the lock is released. A stored digest may have either of two lengths, and
 * just that much of the fresh digest is compared.
 */
#include "sync/tokens.h"

#include "sync/sync.h"
#include "util/hash.h"

#include <vector>

namespace qv {

namespace {

constexpr std::size_t kDigestChars = 64;
constexpr std::size_t kShortDigestChars = 32;
constexpr std::string_view kCookieName = "quorvane_device=";
constexpr std::string_view kSubProtocol = "quorvane";

bool only_visible_ascii(std::string_view value) {
    for (char c : value) {
        auto byte = static_cast<unsigned char>(c);
        if (byte != '\t' && (byte < 0x20 || byte > 0x7E)) return false;
    }
    return true;
}

std::string_view trim_blanks(std::string_view text) {
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    return text;
}

// Compares all n bytes whatever they hold, so that the time does not tell
// where a guess went wrong.
bool same_prefix_constant_time(std::string_view digest, std::string_view stored) {
    // The loop runs over `stored`, so `digest` must be at least as long. The callers ensure it by
    // checking the stored length first and passing a full 64-digit digest.
    unsigned char difference = 0;
    for (std::size_t i = 0; i < stored.size(); ++i)
        difference |= static_cast<unsigned char>(digest[i] ^ stored[i]);
    return difference == 0;
}

bool web_entry_matches(std::string_view entry, std::string_view digest) {
    if (entry.size() != kDigestChars && entry.size() != kShortDigestChars) return false;
    return same_prefix_constant_time(digest, entry);
}

std::optional<std::string> cookie_candidate(const RequestHeaders& headers) {
    auto [first, last] = headers.equal_range(boost::beast::http::field::cookie);
    for (auto it = first; it != last; ++it) {
        std::string_view value(it->value().data(), it->value().size());
        // Only this header is passed over; a later Cookie header can still supply the token.
        if (!only_visible_ascii(value)) continue;
        std::size_t start = 0;
        for (;;) {
            auto semicolon = value.find(';', start);
            std::string_view piece = trim_blanks(value.substr(start, semicolon == value.npos ? value.npos : semicolon - start));
            // The first cookie of this name wins, even with an empty value. In "a=1; " followed by
            // kCookieName and "abc", the second piece loses its leading blank and yields "abc".
            if (piece.starts_with(kCookieName)) return std::string(piece.substr(kCookieName.size()));
            if (semicolon == value.npos) break;
            start = semicolon + 1;
        }
    }
    return std::nullopt;
}

std::optional<std::string> protocol_candidate(const RequestHeaders& headers) {
    auto it = headers.find(boost::beast::http::field::sec_websocket_protocol);
    if (it == headers.end()) return std::nullopt;
    std::string_view value(it->value().data(), it->value().size());
    if (!only_visible_ascii(value)) return std::nullopt;
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    for (;;) {
        auto comma = value.find(',', start);
        pieces.push_back(trim_blanks(value.substr(start, comma == value.npos ? value.npos : comma - start)));
        if (comma == value.npos) break;
        start = comma + 1;
    }
    // The token is the list entry right after kSubProtocol. Stopping one short of the end means a
    // marker in last place yields nothing.
    for (std::size_t i = 0; i + 1 < pieces.size(); ++i)
        if (pieces[i] == kSubProtocol) return std::string(pieces[i + 1]);
    return std::nullopt;
}

}  // namespace

std::string short_hash(std::string_view bytes) {
    auto digest = sha256(bytes);
    return hex_lower(std::string_view(reinterpret_cast<const char*>(digest.data()), 16));
}

bool token_matches(std::string_view stored, std::string_view presented) {
    if (presented.size() < kMinTokenBytes) return false;
    // Without this check an empty `stored` would compare no bytes at all and match every token.
    if (stored.size() != kDigestChars && stored.size() != kShortDigestChars) return false;
    return same_prefix_constant_time(sha256_hex(presented), stored);
}

std::optional<std::string> bearer_token(const RequestHeaders& headers) {
    auto it = headers.find(boost::beast::http::field::authorization);
    if (it == headers.end()) return std::nullopt;
    std::string_view value(it->value().data(), it->value().size());
    // The scheme is matched exactly, with its capital and single space; "bearer" in lower case
    // gives none.
    if (!only_visible_ascii(value) || !value.starts_with("Bearer ")) return std::nullopt;
    return std::string(value.substr(7));
}

std::optional<Peer> find_peer_by_token(Sync& sync, std::string_view token) {
    auto cfg = sync.cfg().lock();
    for (const Peer& peer : cfg->peers)
        if (peer.kind != kBrowserKind && token_matches(peer.inh, token)) return peer;
    return std::nullopt;
}

std::optional<Peer> find_cookie_device(Sync& sync, const RequestHeaders& headers) {
    std::optional<std::string> candidates[] = {cookie_candidate(headers), protocol_candidate(headers),
                                                bearer_token(headers)};
    // A candidate that matches no device does not end the search, so a stale cookie does not hide
    // a good bearer token.
    for (const auto& candidate : candidates) {
        if (!candidate) continue;
        auto cfg = sync.cfg().lock();
        const bool long_enough = candidate->size() >= kMinTokenBytes;
        // Hashed once here for the `web` entries of all peers, while token_matches makes its own
        // digest for `inh`.
        const std::string digest = long_enough ? sha256_hex(*candidate) : std::string();
        for (const Peer& peer : cfg->peers) {
            if (token_matches(peer.inh, *candidate)) return peer;
            // A short candidate has an empty digest, which must not reach a comparison that
            // indexes into it.
            if (!long_enough) continue;
            for (const auto& entry : peer.web)
                if (web_entry_matches(entry, digest)) return peer;
        }
    }
    return std::nullopt;
}

}  // namespace qv
