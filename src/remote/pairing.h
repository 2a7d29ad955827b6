// Pairing: the six-digit code a new device types, and POST /pair, through
// which a browser, another computer or a ticket holder becomes a paired
// device. Only the SHA-256 of a token handed out is ever kept.
#pragma once

#include "answer/relay.h"
#include "remote/router.h"
#include "sync/devices.h"
#include "util/http_server.h"
#include "util/json.h"

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace qv {

// How long a pairing code works.
inline constexpr std::chrono::seconds kPairingCodeLife{600};
// The wait after a wrong code, outside every lock.
inline constexpr std::chrono::seconds kWrongCodeWait{1};
// The fifth wrong code voids the open one.
inline constexpr std::uint32_t kWrongCodesAllowed = 5;

[[nodiscard]] std::chrono::milliseconds pairing_code_life();
[[nodiscard]] std::chrono::milliseconds wrong_code_wait();

// Six decimal digits from 16 random bytes, read as a big-endian number
// modulo 1,000,000, with leading zeros.
[[nodiscard]] std::string pairing_digits(std::string_view sixteen_bytes);

// Puts a new code in the slot (replacing any open one, wrong tries back at
// 0) and gives its digits.
std::string open_new_pairing_code(RemoteState& remote);

// The digits of the open code: stored, before its deadline, and fewer than
// five wrong tries against it.
[[nodiscard]] std::optional<std::string> open_pairing_digits(RemoteState& remote);

// Whole seconds left on the stored code, rounded down; 0 when none or past.
[[nodiscard]] std::uint64_t pairing_seconds_left(RemoteState& remote);

// The addresses a code record shows, taken from the serving record; none
// while the server does not serve.
struct PairingAddresses {
    std::string http;
    std::optional<std::string> https;
    std::string addr;  // "ip:port", an IPv6 address in brackets
};

// {"digits", "left", "url", "qr", "addr"}; fails only when the QR code
// cannot be drawn. Takes the pairing lock.
[[nodiscard]] std::expected<json::value, std::string> pairing_code_record(
    RemoteState& remote, std::string_view digits, const std::optional<PairingAddresses>& serving);

// What the code check decided about a request's digits.
enum class CodeCheck { NoCode, RanOut, Wrong, TooManyWrong, Right };

// Checks the digits against the open code under the pairing lock and
// changes the slot as the outcome says. The comparison does not stop at the
// first differing digit.
[[nodiscard]] CodeCheck check_pairing_code(RemoteState& remote, std::string_view digits);

// The refusal text of a code check that is not Right.
[[nodiscard]] std::string_view code_refusal(CodeCheck check);

// A non-text value gives the empty text; else control characters are
// dropped, the first `n` characters kept and white space trimmed off both ends.
[[nodiscard]] std::string clip_text_field(const json::value* value, std::size_t n);

// The ASCII digits of a `code` text, everything else dropped; none for a non-text.
[[nodiscard]] std::string code_digits(const json::value* value);

// A new device token: two random UUIDs as 64 lower-case hex digits.
[[nodiscard]] std::string new_device_token();

// The refusal of a ticket that is unknown, used, past its time, or of a computer no longer allowed.
inline constexpr std::string_view kTicketRanOut = "That link ran out. Press Open again in Quorvane.";
inline constexpr std::string_view kNotAnotherComputer = "That is not another Quorvane";
// Before the reason save_devices gives.
inline constexpr std::string_view kCouldNotSave = "Could not save: ";
// A 2xx answer of another computer that lacks what it should carry.
inline constexpr std::string_view kOddAnswerText = "That device answered something odd";

// The record of another computer from what it sent of itself (`id`,
// `name`, `token`, `os`): id, name and os cleaned, syncing only, `out` its
// token and `inh` the hash of `token`, added now. None when its token is not
// a text of at least kMinTokenBytes, or its id is empty or `own_id`.
[[nodiscard]] std::optional<Peer> computer_peer_from(const json::object& computer, std::string_view token,
                                                     std::string_view own_id);

// How add_peer treats a device already paired under the new one's id.
enum class SameId {
    Add,              // a browser: its id is new
    ReplaceComputer,  // a computer paired again takes the place of its own record
};

struct AddPeerFault {
    enum class Kind {
        IdOfABrowser,  // a computer named the id of a paired browser, whose record stays
        NotSaved,      // devices.json could not be written; `text` says why
    } kind;
    std::string text;
};

// Appends `peer` (after taking out every computer with its id, for
// ReplaceComputer) and saves devices.json; on a fault the list is as it was.
[[nodiscard]] std::expected<void, AddPeerFault> add_peer(Sync& sync, Peer peer, SameId same);

// Whether a paired browser has that id: a computer may never take it over.
[[nodiscard]] bool is_browser_id(Sync& sync, std::string_view id);

// "remote" {"what": "paired"} to the main window, when there is an app.
void emit_paired(RemoteState& remote);

// POST /pair: a browser with the code (and a name), another computer with
// the code and its own record, or a ticket. A request whose Origin is
// neither its Host nor of this tailnet is refused before the code is
// touched; a wrong code is answered after kWrongCodeWait, outside the lock;
// a pairing is answered 200 only once devices.json holds it.
[[nodiscard]] asio::awaitable<ServedResponse> pair_request(std::shared_ptr<RemoteState> remote, RouteRequest request);

// {"error": text} with that status and the CORS headers for the request's Origin.
[[nodiscard]] ServedResponse pair_error_reply(RemoteState& remote, const ServedRequest& request, http::status status,
                                              std::string_view text);

// Adds the device cookie, Secure when the request came through Tailscale's https.
void set_session_cookie(const ServedRequest& request, ServedResponse& answer, std::string_view token);

}  // namespace qv
