// Device tokens: only their SHA-256 digests are ever kept, and a presented
// token is compared with a stored digest in constant time. The lookups turn
// a request into the paired device that made it.
#pragma once

#include "sync/devices.h"

#include <boost/beast/http/fields.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace qv {

class Sync;

using RequestHeaders = boost::beast::http::fields;

// The answer to a request whose token no paired device holds.
inline constexpr std::string_view kNotPairedText = "Not paired";

// A presented token shorter than this never matches.
inline constexpr std::size_t kMinTokenBytes = 32;

// The first 16 bytes of SHA-256 as 32 lower-case hex digits: the form of
// every content hash in the journal.
[[nodiscard]] std::string short_hash(std::string_view bytes);

// Whether `presented` is the token whose digest is `stored` (64 hex digits,
// or the older 32). Exact: an upper-case digest never matches.
[[nodiscard]] bool token_matches(std::string_view stored, std::string_view presented);

// The rest of the first Authorization header after "Bearer ", untrimmed;
// none when that header holds anything but tabs and visible ASCII.
[[nodiscard]] std::optional<std::string> bearer_token(const RequestHeaders& headers);

// The first paired computer (never a browser) whose `inh` matches. Takes
// the cfg lock: the caller must not hold it.
[[nodiscard]] std::optional<Peer> find_peer_by_token(Sync& sync, std::string_view token);

// The first paired device of any kind matched by the request's device
// cookie, its socket sub-protocol or its bearer token, tried in that order,
// through `inh` or a browser session in `web`. Takes the cfg lock.
[[nodiscard]] std::optional<Peer> find_cookie_device(Sync& sync, const RequestHeaders& headers);

}  // namespace qv
