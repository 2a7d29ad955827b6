/*
 * Pairs a new device with this computer. One code at a time sits in a slot under pairing_lock; it
 * is drawn, offered as digits, link and QR code, and ends by a right answer, by its deadline or by
 * too many wrong tries. A request passes the origin test, then the code leads to a new browser or
 * computer record, or a ticket to one more session of a computer already stored. The fresh token
 * goes out in the answer, while the record here keeps only its digest. The peer list is shared
 * under the Sync configuration lock, and a change to it is taken back when saving fails.
 */
#include "remote/pairing.h"

#include "remote/headers.h"
#include "remote/qr_code.h"
#include "remote/device_server.h"
#include "remote/tickets.h"
#include "sync/devices.h"
#include "sync/sync.h"
#include "sync/tokens.h"
#include "util/hash.h"
#include "util/json_member.h"
#include "util/random.h"
#include "util/test_limits.h"
#include "util/time.h"
#include "util/uuid.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace qv {

namespace {

using Clock = std::chrono::steady_clock;

bool is_open(const PairingSlot& slot, Clock::time_point now) {
    return slot.code && now < slot.code->deadline && slot.wrong < kWrongCodesAllowed;
}

// Equal length and every byte the same, found by OR-ing the XOR of every
// byte pair over the whole length.
bool same_code(std::string_view open, std::string_view given) {
    unsigned char difference = open.size() == given.size() ? 0 : 1;
    const std::size_t n = std::max(open.size(), given.size());
    // Runs over the longer text with 0 for missing bytes and never leaves early, so the time taken
    // does not tell how many leading digits were right. "123456" against "123457" differs only in
    // the last pair, '6' ^ '7' = 1.
    for (std::size_t i = 0; i < n; ++i) {
        const auto a = i < open.size() ? static_cast<unsigned char>(open[i]) : 0;
        const auto b = i < given.size() ? static_cast<unsigned char>(given[i]) : 0;
        difference |= static_cast<unsigned char>(a ^ b);
    }
    return difference == 0;
}

bool dropped_control(UChar32 c) { return (c >= 0x00 && c <= 0x1F) || (c >= 0x7F && c <= 0x9F); }

constexpr std::string_view kDefaultDeviceName = "A device";
constexpr std::size_t kBrowserNameLimit = 40;
constexpr std::size_t kComputerIdLimit = 64;
constexpr std::size_t kComputerNameLimit = 60;
constexpr std::size_t kComputerOsLimit = 12;
constexpr std::size_t kTicketBrowsersKept = 5;

// An Origin passes when it is this request's own Host (the page the server
// gave) or names this tailnet or machine.
bool origin_allowed(RemoteState& remote, const ServedRequest& request) {
    if (request.find(http::field::origin) == request.end()) return true;
    auto origin = header_text(request, "Origin");
    if (!origin) return false;
    // The Host keeps its port here, so the server's own page passes under any name host_header
    // accepts, even one the tailnet test does not know.
    if (auto host = host_header(request); host && (*origin == "http://" + *host || *origin == "https://" + *host))
        return true;
    return is_tailnet_origin(remote, *origin);
}

json::object body_object(const ServedRequest& request) {
    auto parsed = parse_json(request.body());
    // Anything but a JSON object becomes an empty one. With no ticket and no code in it, such a
    // request counts as a wrong try when a code is open.
    if (parsed && parsed->is_object()) return std::move(parsed->as_object());
    return {};
}

std::optional<std::uint16_t> port_of(const json::value* value) {
    if (!value) return std::nullopt;
    if (value->is_int64() && value->as_int64() >= 0 && value->as_int64() <= 65535)
        return static_cast<std::uint16_t>(value->as_int64());
    if (value->is_uint64() && value->as_uint64() <= 65535) return static_cast<std::uint16_t>(value->as_uint64());
    return std::nullopt;
}

std::string socket_text(const asio::ip::address& address, std::uint16_t port) {
    const std::string ip = address.to_string();
    return (address.is_v6() ? "[" + ip + "]" : ip) + ":" + std::to_string(port);
}

Peer new_peer(std::string id, std::string name, std::string_view token) {
    Peer peer;
    peer.id = std::move(id);
    peer.name = std::move(name);
    peer.added = unix_seconds_now();
    peer.seen = unix_seconds_now();
    peer.inh = sha256_hex(token);
    return peer;
}

ServedResponse answer_browser(RemoteState& remote, const ServedRequest& request, const json::object& body,
                              std::string_view token, const std::string& this_name) {
    std::string name = clip_text_field(body.if_contains("name"), kBrowserNameLimit);
    if (name.empty()) name = kDefaultDeviceName;
    Peer peer = new_peer(new_uuid(), name, token);
    peer.kind = kBrowserKind;
    peer.may = May{.remote = true, .sync = false, .work = false};
    if (auto saved = add_peer(*remote.sync, std::move(peer), SameId::Add); !saved)
        return pair_error_reply(remote, request, http::status::internal_server_error,
                                std::string(kCouldNotSave) + saved.error().text);
    emit_paired(remote);
    // With "keep" the caller stores the token itself and reads it from the body, hence the CORS
    // headers; `name` is then this computer's. Otherwise the token travels only in the cookie, and
    // `name` is the device's own, as clipped.
    if (json_true(body, "keep")) {
        json::object answer{{"ok", true}, {"name", this_name}, {"token", token}};
        return cors_headers(request, secure_json_answer(http::status::ok, answer), tailnet_domain(remote));
    }
    ServedResponse answer = secure_json_answer(http::status::ok, json::object{{"ok", true}, {"name", name}});
    set_session_cookie(request, answer, token);
    return answer;
}

ServedResponse answer_computer(RemoteState& remote, const ServedRequest& request, const json::object& computer,
                               std::string_view token, const std::pair<std::string, std::string>& me) {
    std::optional<Peer> peer = computer_peer_from(computer, token, me.first);
    // The stored address joins the request's peer IP with the port the body names; without either
    // the pairing is refused.
    const auto port = port_of(computer.if_contains("port"));
    const auto peer_ip = peer_address(request);
    // A computer replaces only a computer's record of its id, never a
    // paired browser's: that one would lose its place and its cookie.
    if (!peer || !port || !peer_ip || is_browser_id(*remote.sync, peer->id))
        return pair_error_reply(remote, request, http::status::bad_request, kNotAnotherComputer);
    peer->seen = peer->added;
    peer->addr = socket_text(*peer_ip, *port);
    const std::string id = peer->id;
    const std::string name = peer->name;

    // Its old sockets end before its record is replaced.
    bye_device(remote, id, "removed");
    // The id may have become a browser's since the test above, so add_peer tests again under the
    // lock it replaces the record under.
    if (auto saved = add_peer(*remote.sync, std::move(*peer), SameId::ReplaceComputer); !saved) {
        if (saved.error().kind == AddPeerFault::Kind::IdOfABrowser)
            return pair_error_reply(remote, request, http::status::bad_request, kNotAnotherComputer);
        return pair_error_reply(remote, request, http::status::internal_server_error,
                                std::string(kCouldNotSave) + saved.error().text);
    }
    remote.sync->again = true;
    remote.sync->wake().signal();
    if (remote.app) remote.app->shell().emit("sync", json::object{{"paired", name}});
    emit_paired(remote);
    json::object answer{{"id", me.first}, {"name", me.second}, {"token", token}, {"os", kThisDeviceOs}};
    return secure_json_answer(http::status::ok, answer);
}

// The browser holding a ticket counts as the computer that asked for it,
// through a session digest at the front of that computer's `web`.
ServedResponse answer_ticket(RemoteState& remote, const ServedRequest& request, std::string_view ticket,
                             std::string_view token) {
    const auto computer = take_ticket(remote, ticket);
    if (!computer) return pair_error_reply(remote, request, http::status::forbidden, kTicketRanOut);
    {
        // Held to the end of the block, error replies included; those take tailnet_domain_lock
        // inside it, so the two must not be taken in the opposite order elsewhere.
        auto cfg = remote.sync->cfg().lock();
        auto found = std::ranges::find_if(cfg->peers, [&](const Peer& peer) { return peer.id == *computer; });
        if (found == cfg->peers.end() || !found->may.remote)
            return pair_error_reply(remote, request, http::status::forbidden, kTicketRanOut);
        // The whole list is kept for the way back: once the cut has dropped the oldest entry,
        // erasing the front would not restore it.
        const std::vector<std::string> before = found->web;
        found->web.insert(found->web.begin(), sha256_hex(token));
        // The newest stands first, so a sixth browser pushes out the one that came first, whose
        // digest is then gone.
        if (found->web.size() > kTicketBrowsersKept) found->web.resize(kTicketBrowsersKept);
        if (auto saved = save_devices(*remote.sync, *cfg); !saved) {
            found->web = before;
            return pair_error_reply(remote, request, http::status::internal_server_error,
                                    std::string(kCouldNotSave) + saved.error());
        }
    }
    ServedResponse answer = secure_json_answer(http::status::ok, json::object{{"ok", true}});
    set_session_cookie(request, answer, token);
    return answer;
}

}  // namespace

std::optional<Peer> computer_peer_from(const json::object& computer, std::string_view token,
                                       std::string_view own_id) {
    const json::value* their_token = computer.if_contains("token");
    std::string id = clip_text_field(computer.if_contains("id"), kComputerIdLimit);
    // `id` is already clipped, so one of only white space counts as empty. The own id is refused
    // so that a computer cannot become its own peer.
    if (!their_token || !their_token->is_string() || their_token->as_string().size() < kMinTokenBytes ||
        id.empty() || id == own_id)
        return std::nullopt;
    std::string name = clip_text_field(computer.if_contains("name"), kComputerNameLimit);
    if (name.empty()) name = kDefaultDeviceName;
    Peer peer;
    peer.id = std::move(id);
    peer.name = std::move(name);
    peer.os = clip_text_field(computer.if_contains("os"), kComputerOsLimit);
    peer.may = May{.remote = false, .sync = true, .work = false};
    peer.added = unix_seconds_now();
    // Their token is kept whole and ours only as a digest: a digest is enough to recognise a
    // token, not to send one.
    peer.out = std::string(their_token->as_string());
    peer.inh = sha256_hex(token);
    return peer;
}

std::expected<void, AddPeerFault> add_peer(Sync& sync, Peer peer, SameId same) {
    // One lock covers the test, the change and the save, so no other holder sees a list that was
    // not stored.
    auto cfg = sync.cfg().lock();
    const auto same_id = [&](const Peer& old) { return old.id == peer.id; };
    // Has to come before the erase, which removes by id alone and would take a browser's record
    // too.
    if (same == SameId::ReplaceComputer &&
        std::ranges::any_of(cfg->peers, [&](const Peer& old) { return same_id(old) && !old.is_computer(); }))
        return std::unexpected(AddPeerFault{AddPeerFault::Kind::IdOfABrowser, {}});
    // Taken before the erase, so a failed save brings back the replaced record as well as removing
    // the new one.
    std::vector<Peer> before = cfg->peers;
    if (same == SameId::ReplaceComputer) std::erase_if(cfg->peers, same_id);
    cfg->peers.push_back(std::move(peer));
    if (auto saved = save_devices(sync, *cfg); !saved) {
        cfg->peers = std::move(before);
        return std::unexpected(AddPeerFault{AddPeerFault::Kind::NotSaved, std::move(saved.error())});
    }
    return {};
}

bool is_browser_id(Sync& sync, std::string_view id) {
    // True only while the lock is held. It lets answer_computer refuse before it closes any
    // sockets; the binding test is the one in add_peer.
    auto cfg = sync.cfg().lock();
    return std::ranges::any_of(cfg->peers, [&](const Peer& peer) { return peer.id == id && !peer.is_computer(); });
}

void emit_paired(RemoteState& remote) {
    if (remote.app) emit_to_main(*remote.app, "remote", json::object{{"what", "paired"}});
}

std::chrono::milliseconds pairing_code_life() {
    return shortened_in_tests("QUORVANE_PAIRING_CODE_MS", kPairingCodeLife);
}

std::chrono::milliseconds wrong_code_wait() { return shortened_in_tests("QUORVANE_WRONG_CODE_WAIT_MS", kWrongCodeWait); }

std::string pairing_digits(std::string_view sixteen_bytes) {
    // Long division by 1,000,000, byte by byte from the most significant one.
    std::uint64_t remainder = 0;
    // Horner's rule on a big-endian number: the remainder stays below 1,000,000, so a step never
    // exceeds 255,999,999. Fourteen zero bytes followed by 0x12 0x34 give 18, then 18 * 256 + 52 =
    // 4660.
    for (char c : sixteen_bytes) remainder = (remainder * 256 + static_cast<unsigned char>(c)) % 1'000'000;
    std::string digits = std::to_string(remainder);
    // Leading zeros are part of the code, which is compared as text: 4660 becomes "004660".
    return std::string(6 - digits.size(), '0') + digits;
}

std::string open_new_pairing_code(RemoteState& remote) {
    // A version-4 UUID's bytes: random, with its version and variant bits set.
    std::string bytes = random_bytes(16);
    bytes[6] = static_cast<char>((static_cast<unsigned char>(bytes[6]) & 0x0F) | 0x40);
    bytes[8] = static_cast<char>((static_cast<unsigned char>(bytes[8]) & 0x3F) | 0x80);
    std::string digits = pairing_digits(bytes);
    const auto deadline = Clock::now() + pairing_code_life();
    std::lock_guard lock(remote.pairing_lock);
    auto* slot = &remote.pairing;
    slot->code = PairingSlot::Code{.digits = digits, .deadline = deadline};
    // A new code replaces an open one at once and must start from zero, or wrong tries at the old
    // code would count against it.
    slot->wrong = 0;
    return digits;
}

std::optional<std::string> open_pairing_digits(RemoteState& remote) {
    std::lock_guard lock(remote.pairing_lock);
    auto* slot = &remote.pairing;
    if (!is_open(*slot, Clock::now())) return std::nullopt;
    return slot->code->digits;
}

std::uint64_t pairing_seconds_left(RemoteState& remote) {
    const auto now = Clock::now();
    std::lock_guard lock(remote.pairing_lock);
    auto* slot = &remote.pairing;
    // Excluding a passed deadline keeps the difference positive for the unsigned cast. Seconds are
    // cut, so 59.9 left reads 59 and the last part of a second reads 0.
    if (!slot->code || slot->code->deadline <= now) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(slot->code->deadline - now).count());
}

std::expected<json::value, std::string> pairing_code_record(RemoteState& remote, std::string_view digits,
                                                            const std::optional<PairingAddresses>& serving) {
    const std::uint64_t left = pairing_seconds_left(remote);
    std::string base;
    if (serving) base = serving->https ? *serving->https : serving->http;
    // The digits follow '#', a part browsers do not send to the server, so the page has to read
    // them itself. Without a serving address the link is only "/pair#" and the digits.
    std::string url = base + "/pair#" + std::string(digits);
    auto modules = qr_encode(url);
    if (!modules) return std::unexpected(std::move(modules.error()));
    json::object record;
    record["digits"] = digits;
    record["left"] = left;
    record["url"] = url;
    record["qr"] = qr_svg(*modules);
    if (serving) record["addr"] = serving->addr;
    else record["addr"] = nullptr;
    return record;
}

CodeCheck check_pairing_code(RemoteState& remote, std::string_view digits) {
    const auto now = Clock::now();
    // Test and use happen under one lock, so two requests with the right digits cannot both
    // succeed.
    std::lock_guard lock(remote.pairing_lock);
    auto* slot = &remote.pairing;
    // A code voided by wrong tries is gone, as if never drawn.
    if (!slot->code || slot->wrong >= kWrongCodesAllowed) {
        slot->code.reset();
        return CodeCheck::NoCode;
    }
    // Tested before the digits, so a late try is told the code ran out, whatever it holds. The
    // slot is emptied, and the next try gets NoCode.
    if (now >= slot->code->deadline) {
        slot->code.reset();
        return CodeCheck::RanOut;
    }
    if (!same_code(slot->code->digits, digits)) {
        // The try that reaches the limit already voids the code and gets TooManyWrong; later ones
        // get NoCode.
        slot->wrong += 1;
        if (slot->wrong < kWrongCodesAllowed) return CodeCheck::Wrong;
        slot->code.reset();
        return CodeCheck::TooManyWrong;
    }
    // Used up before anything is saved: if storing the device then fails, a new code is needed.
    slot->code.reset();
    return CodeCheck::Right;
}

std::string_view code_refusal(CodeCheck check) {
    switch (check) {
    case CodeCheck::NoCode:
        return "No pairing code is open. On that computer, open Devices in Quorvane and press Add a device.";
    case CodeCheck::RanOut: return "That code ran out. Make a new one on that computer.";
    case CodeCheck::Wrong: return "That code is wrong.";
    case CodeCheck::TooManyWrong:
        return "Too many wrong codes. That code no longer works. Make a new one on that computer.";
    case CodeCheck::Right: return "";
    }
    return "";
}

std::string clip_text_field(const json::value* value, std::size_t n) {
    if (!value || !value->is_string()) return {};
    const auto& text = value->get_string();
    const char* bytes = text.data();
    const auto size = static_cast<std::int32_t>(text.size());
    // Kept characters as (start, end) byte offsets.
    std::vector<std::pair<std::int32_t, std::int32_t>> kept;
    std::string clipped;
    std::int32_t at = 0;
    // The limit counts code points, including white space that is trimmed only later: with n = 3,
    // "  abc" keeps two spaces and 'a', and the result is "a".
    while (at < size && kept.size() < n) {
        const std::int32_t start = at;
        UChar32 c = 0;
        // U8_NEXT moves `at` past the character and gives a negative value for malformed UTF-8,
        // which is dropped without ending the loop.
        U8_NEXT(bytes, at, size, c);
        if (c < 0 || dropped_control(c)) continue;
        kept.emplace_back(start, at);
    }
    // Trim white space off both ends of what was kept.
    std::size_t first = 0, last = kept.size();
    auto is_space = [&](std::size_t i) {
        std::int32_t offset = kept[i].first;
        UChar32 c = 0;
        U8_NEXT(bytes, offset, size, c);
        return u_isUWhiteSpace(c) != 0;
    };
    while (first < last && is_space(first)) ++first;
    while (last > first && is_space(last - 1)) --last;
    for (std::size_t i = first; i < last; ++i)
        clipped.append(bytes + kept[i].first, static_cast<std::size_t>(kept[i].second - kept[i].first));
    return clipped;
}

std::string code_digits(const json::value* value) {
    if (!value || !value->is_string()) return {};
    std::string digits;
    // "123 456" and "123-456" both give "123456". Extra digits are kept, so a seventh makes the
    // code wrong; a JSON number gives nothing.
    for (char c : value->get_string())
        if (c >= '0' && c <= '9') digits.push_back(c);
    return digits;
}

std::string new_device_token() {
    std::string token;
    // Each UUID without its four hyphens is 32 hex digits, so the token has 64 and fits a cookie
    // without quoting.
    for (int i = 0; i < 2; ++i)
        for (char c : new_uuid())
            if (c != '-') token.push_back(c);
    return token;
}

ServedResponse pair_error_reply(RemoteState& remote, const ServedRequest& request, http::status status,
                                std::string_view text) {
    return cors_headers(request, secure_json_answer(status, json::object{{"error", text}}), tailnet_domain(remote));
}

void set_session_cookie(const ServedRequest& request, ServedResponse& answer, std::string_view token) {
    // Secure is added only when a proxy in front reports https; over plain http a browser would
    // refuse such a cookie, and the pairing would not last. HttpOnly keeps it from page scripts.
    const auto proto = header_text(request, "X-Forwarded-Proto");
    std::string cookie = "quorvane_device=" + std::string(token) +
                         "; HttpOnly; SameSite=Strict; Path=/; Max-Age=31536000" +
                         (proto && *proto == "https" ? "; Secure" : "");
    answer.headers.insert(http::field::set_cookie, cookie);
}

asio::awaitable<ServedResponse> pair_request(std::shared_ptr<RemoteState> remote, RouteRequest route) {
    // The coroutine owns `remote` and `route`, so `request` stays valid across the wait.
    const ServedRequest& request = route.http;
    // A page of some other site must not burn the code.
    if (!origin_allowed(*remote, request))
        co_return pair_error_reply(*remote, request, http::status::forbidden, kOnlyOwnDevicesText);

    const std::string token = new_device_token();
    const json::object body = body_object(request);
    // A string ticket settles the request alone: a code beside it is not tried and stays open.
    if (const json::value* ticket = body.if_contains("ticket"); ticket && ticket->is_string())
        co_return answer_ticket(*remote, request, ticket->get_string(), token);

    const CodeCheck check = check_pairing_code(*remote, code_digits(body.if_contains("code")));
    // Only wrong digits wait. The try is already counted and the lock released, so the delay slows
    // this caller without holding up others or blocking the thread.
    if (check == CodeCheck::Wrong || check == CodeCheck::TooManyWrong) {
        asio::steady_timer wait(co_await asio::this_coro::executor, wrong_code_wait());
        co_await wait.async_wait(asio::use_awaitable);
    }
    if (check != CodeCheck::Right)
        co_return pair_error_reply(*remote, request, http::status::forbidden, code_refusal(check));

    const auto me = this_device(*remote->sync);
    // A "computer" that is not an object is passed over, and the caller is stored as a browser.
    if (const json::value* computer = body.if_contains("computer"); computer && computer->is_object())
        co_return answer_computer(*remote, request, computer->as_object(), token, me);
    co_return answer_browser(*remote, request, body, token, me.second);
}

}  // namespace qv
