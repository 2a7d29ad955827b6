/*
 * Pairs this computer with another one on the Tailscale network, and changes or drops devices
 * already paired. sync_pair checks the input, gets the device server running and awaits
 * pair_with_computer, which turns the typed address into a peer's IPv4 address, posts the code and
 * a new token to its /pair, and stores the peer that the answer describes. remote_may and
 * remote_forget edit the shared device list in sync.cfg() and save it under its lock; they end
 * runs and sockets only after letting that lock go.
 */
#include "remote/computer_pairing.h"

#include "core/app_context.h"
#include "far/hosted_runs.h"
#include "remote/device_server.h"
#include "remote/pairing.h"
#include "remote/remote_switch.h"
#include "remote/tailscale.h"
#include "sync/devices.h"
#include "sync/rounds.h"
#include "sync/sync.h"
#include "util/http_client.h"
#include "util/json_member.h"
#include "util/text.h"

#include <boost/asio/ip/address.hpp>

#include <unicode/utf8.h>

#include <algorithm>
#include <vector>

namespace qv {

namespace {

constexpr std::string_view kNotServingText = "Tailscale is off on this device, so it cannot pair yet.";
constexpr std::string_view kNoCommandText =
    "The Tailscale command was not found on this computer, so Quorvane cannot check that address. Show the code "
    "here and type it on the other computer instead.";
constexpr std::string_view kStatusUnreadText = "Tailscale did not say which computers are yours";
constexpr std::string_view kNotOnTailnetText =
    "That is not a computer on your Tailscale network, so the code was not sent. Use the name or the address "
    "Tailscale shows for it.";
constexpr std::string_view kNotAnsweringText =
    "That device is not answering. Check the address, and that Quorvane is open on it.";
constexpr std::string_view kSaidNoText = "That device said no";

struct HostAndPort {
    std::string host;
    std::uint16_t port = 0;
};

// The host (lower case, without trailing dots) and port of what the user
// typed; none when it is no address.
std::optional<HostAndPort> typed_host(std::string_view address) {
    const auto parts = split_url(peer_http_address(trim_unicode_whitespace(address), "/"));
    if (!parts) return std::nullopt;
    // "Desk." becomes "desk", the form in which choose_peer compares DNS names.
    std::string host = ascii_lower(without_trailing_dots(parts->host));
    if (host.empty()) return std::nullopt;
    return HostAndPort{.host = std::move(host), .port = static_cast<std::uint16_t>(std::stoul(parts->port))};
}

// The addresses among a Tailscale peer's TailscaleIPs, in order.
std::vector<asio::ip::address> peer_addresses(const json::object& peer) {
    std::vector<asio::ip::address> addresses;
    const json::value* ips = peer.if_contains("TailscaleIPs");
    if (!ips || !ips->is_array()) return addresses;
    for (const json::value& ip : ips->get_array()) {
        // An entry that is not a string or does not parse is left out; the peer's other addresses
        // still count.
        if (!ip.is_string()) continue;
        boost::system::error_code error;
        const auto address = asio::ip::make_address(std::string(ip.get_string()), error);
        if (!error) addresses.push_back(address);
    }
    return addresses;
}

// The one peer that `accepts` takes; none when it takes none or several.
template <class Test>
const json::object* single_peer(const std::vector<const json::object*>& peers, Test accepts) {
    const json::object* chosen = nullptr;
    for (const json::object* peer : peers) {
        if (!accepts(*peer)) continue;
        // A second match makes the choice ambiguous. Giving none keeps the pairing code from going
        // to the wrong computer.
        if (chosen) return nullptr;
        chosen = peer;
    }
    return chosen;
}

// Tries the IP address, then the DNS name, then the host name. A typed IP address is not looked up
// as a name. Several DNS matches count as none, so the host name gets its turn then too. The
// result points into `status`, which must outlive it.
const json::object* choose_peer(const json::value& status, const std::string& host) {
    std::vector<const json::object*> peers;
    if (const json::object* root = status.if_object())
        if (const json::value* map = root->if_contains("Peer"); map && map->is_object())
            for (const auto& member : map->get_object())
                if (member.value().is_object()) peers.push_back(&member.value().get_object());

    boost::system::error_code not_ip;
    const auto typed_ip = asio::ip::make_address(host, not_ip);
    if (!not_ip) {
        return single_peer(peers, [&](const json::object& peer) {
            const auto addresses = peer_addresses(peer);
            return std::ranges::find(addresses, typed_ip) != addresses.end();
        });
    }
    const json::object* by_dns = single_peer(peers, [&](const json::object& peer) {
        const std::string dns = ascii_lower(without_trailing_dots(json_text_or_empty(peer, "DNSName")));
        if (dns.empty()) return false;
        // A peer named "desk.a.b" is found by the full name or by "desk" alone; a name without a
        // dot is compared whole both times.
        return dns == host || dns.substr(0, dns.find('.')) == host;
    });
    if (by_dns) return by_dns;
    return single_peer(peers, [&](const json::object& peer) {
        const std::string_view name = json_text_or_empty(peer, "HostName");
        return !name.empty() && equals_ignore_ascii_case(name, host);
    });
}

// The request goes to this address from the Tailscale status, not to the text the user typed. A
// peer without an IPv4 address ends the pairing with kNotOnTailnetText.
std::optional<std::string> first_ipv4(const json::object& peer) {
    for (const auto& address : peer_addresses(peer))
        if (address.is_v4()) return address.to_string();
    return std::nullopt;
}

std::string code_without_white_space(std::string_view code) {
    std::string kept;
    const char* bytes = code.data();
    const auto size = static_cast<std::int32_t>(code.size());
    for (std::int32_t at = 0; at < size;) {
        const std::int32_t start = at;
        UChar32 c = 0;
        // U8_NEXT moves `at` past one character and sets `c` negative for malformed bytes. Those
        // bytes are kept, so they fail the digit test in sync_pair instead of vanishing; "123 456"
        // becomes "123456".
        U8_NEXT(bytes, at, size, c);
        if (c >= 0 && is_unicode_whitespace(static_cast<char32_t>(c))) continue;
        kept.append(bytes + start, static_cast<std::size_t>(at - start));
    }
    return kept;
}

std::string could_not_save(const std::string& reason) { return std::string(kCouldNotSave) + reason; }

// Changes the first device with that id and saves; why not when there is
// none, `may_have` refuses it, or the save failed (the change then holds).
template <class Test, class Change>
std::expected<void, std::string> change_device(Sync& sync, std::string_view id, Test&& may_have, Change&& change) {
    // Held through the search, the change and the save, so that `found` stays valid and what is
    // saved is the list as changed here.
    auto cfg = sync.cfg().lock();
    auto found = std::ranges::find_if(cfg->peers, [&](const Peer& peer) { return peer.id == id; });
    if (found == cfg->peers.end()) return std::unexpected(std::string(kNotPairedAnyMoreText));
    if (!may_have(*found)) return std::unexpected(std::string(kOnlyComputersText));
    change(*found);
    if (auto saved = save_devices(sync, *cfg); !saved) return std::unexpected(could_not_save(saved.error()));
    return {};
}

}  // namespace

asio::awaitable<std::expected<std::string, std::string>> pair_with_computer(Runtime& runtime, RemoteState& remote,
                                                                            std::string address, std::string code) {
    Sync& sync = *remote.sync;
    // Copies the endpoint out; the lock ends with this statement and is not held across the awaits
    // below.
    std::optional<asio::ip::tcp::endpoint> serving = *sync.serve_addr().lock();
    if (!serving) co_return std::unexpected(std::string(kNotServingText));
    // One token serves both sides: it is sent in the request and also given to computer_peer_from
    // for the record kept here.
    const std::string token = new_device_token();
    const auto [my_id, my_name] = this_device(sync);

    auto status_run = tailscale_status();
    auto status = co_await std::move(status_run);
    if (!status) {
        switch (status.error().kind) {
        case TailscaleStatusFault::Kind::NoCommand: co_return std::unexpected(std::string(kNoCommandText));
        case TailscaleStatusFault::Kind::NotRun:
            co_return std::unexpected(std::string(kStatusUnreadText) + " (" + status.error().detail + ")");
        case TailscaleStatusFault::Kind::NotJson: break;
        }
        co_return std::unexpected(std::string(kStatusUnreadText));
    }

    const auto typed = typed_host(address);
    // `chosen` points into `status`, so `status` has to stay untouched until the IPv4 address has
    // been read.
    const json::object* chosen = typed ? choose_peer(*status, typed->host) : nullptr;
    const auto ipv4 = chosen ? first_ipv4(*chosen) : std::nullopt;
    if (!ipv4) co_return std::unexpected(std::string(kNotOnTailnetText));
    // An IPv4 address was found only if `typed` was set, so reading its port is valid here.
    const std::string peer_address = *ipv4 + ":" + std::to_string(typed->port);

    auto forming = peer_url(runtime, peer_address, "/pair");
    auto url = co_await std::move(forming);
    if (!url) co_return std::unexpected(std::move(url.error()));

    json::object computer;
    computer["id"] = my_id;
    computer["name"] = my_name;
    computer["token"] = token;
    computer["port"] = serving->port();
    computer["os"] = kThisDeviceOs;
    json::object body;
    body["code"] = std::move(code);
    body["computer"] = std::move(computer);

    HttpRequest request = peer_http_client();
    request.url = std::move(*url);
    request.headers.push_back({"Content-Type", "application/json"});
    request.body = write_json(body);
    request.max_body = kPeerAnswerBytes;
    auto sending = send_http(runtime, std::move(request));
    auto answer = co_await std::move(sending);
    if (!answer) co_return std::unexpected(std::string(kNotAnsweringText));

    const auto said = parse_json(answer->body);
    const json::object* object = said ? said->if_object() : nullptr;
    // Outside 200 to 299 the other device's own "error" string is passed on when there is one, so
    // its reason reaches the user; a missing or unreadable body gives the fixed text.
    if (answer->status < 200 || answer->status > 299) {
        const json::value* error = object ? object->if_contains("error") : nullptr;
        if (error && error->is_string()) co_return std::unexpected(std::string(error->get_string()));
        co_return std::unexpected(std::string(kSaidNoText));
    }
    const json::value* id = object ? object->if_contains("id") : nullptr;
    const json::value* name = object ? object->if_contains("name") : nullptr;
    // Past this test `object` cannot be null, because `id` is only found through it; the next line
    // relies on that.
    if (!id || !id->is_string() || !name || !name->is_string()) co_return std::unexpected(std::string(kOddAnswerText));
    std::optional<Peer> peer = computer_peer_from(*object, token, my_id);
    // An answer naming a paired browser's id would take that browser's place.
    if (!peer || is_browser_id(sync, peer->id)) co_return std::unexpected(std::string(kOddAnswerText));
    peer->addr = peer_address;
    // Both texts are copied now because `peer` is moved into add_peer below.
    const std::string their_id = peer->id;
    std::string their_name = peer->name;
    // Its old sockets end before its record is replaced.
    bye_device(remote, their_id, "removed");
    if (auto saved = add_peer(sync, std::move(*peer), SameId::ReplaceComputer); !saved) {
        // add_peer makes its own check for a browser's id, and that refusal gets the same text as
        // the test above.
        if (saved.error().kind == AddPeerFault::Kind::IdOfABrowser) co_return std::unexpected(std::string(kOddAnswerText));
        co_return std::unexpected(could_not_save(saved.error().text));
    }
    // Signalled only after the new peer is stored, so that whatever wakes on it can find the peer
    // in the list.
    sync.wake().signal();
    co_return their_name;
}

asio::awaitable<std::expected<std::string, std::string>> sync_pair(std::shared_ptr<RemoteState> remote,
                                                                   std::string address, std::string code) {
    const std::string digits = code_without_white_space(code);
    // The size counts bytes and only ASCII digits pass, so digits of other scripts are refused.
    const bool six_digits =
        digits.size() == 6 && std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; });
    if (trim_unicode_whitespace(address).empty() || !six_digits)
        co_return std::unexpected(std::string(kTypeAddressAndCodeText));
    // The other computer calls back on this one's device server.
    auto ensuring = ensure_remote_server(remote);
    if (auto serving = co_await std::move(ensuring); !serving) co_return std::unexpected(std::move(serving.error()));
    // pair_with_computer holds only references. The `remote` pointer in this coroutine's frame
    // keeps the state alive while it is suspended.
    auto pairing = pair_with_computer(remote->app->runtime(), *remote, std::move(address), digits);
    auto name = co_await std::move(pairing);
    if (name) emit_paired(*remote);
    co_return name;
}

namespace {

// The runs this computer hosts for that computer, stopped.
void stop_hosted_runs(RemoteState& remote, std::string_view id) {
    // Does nothing when there is no app or it has no Far state.
    if (auto far = remote.app ? remote.app->state<Far>() : nullptr) stop_far_runs_of(far, id);
}

}  // namespace

// "sync" and "work" can be set for computers only, "remote" for any paired device. Each switch
// changes the list first and then acts on what is already running.
std::expected<void, std::string> remote_may(RemoteState& remote, std::string_view id, std::string_view what, bool on) {
    Sync& sync = *remote.sync;
    const auto a_computer = [](const Peer& peer) { return peer.is_computer(); };
    if (what == "sync") {
        auto changed = change_device(sync, id, a_computer, [&](Peer& peer) { peer.may.sync = on; });
        sync.wake().signal();
        return changed;
    }
    if (what == "work") {
        auto changed = change_device(sync, id, a_computer, [&](Peer& peer) { peer.may.work = on; });
        // Runs whatever `changed` holds: after a failed save the permission is still off in
        // memory, so the hosted runs have to end as well.
        if (!on) stop_hosted_runs(remote, id);
        return changed;
    }
    if (what == "remote") {
        auto changed = change_device(sync, id, [](const Peer&) { return true; }, [&](Peer& peer) {
            peer.may.remote = on;
            // Its ticket browsers lose their access with it.
            if (!on) peer.web.clear();
        });
        // Like the runs above, the connections are ended even when the save failed.
        if (!on) bye_device(remote, id, "off");
        return changed;
    }
    // An unknown permission changes nothing: the test refuses every device, so the answer is
    // kOnlyComputersText, or kNotPairedAnyMoreText when the id is not in the list.
    return change_device(sync, id, [](const Peer&) { return false; }, [](Peer&) {});
}

json::value remote_forget(RemoteState& remote, std::string_view id) {
    Sync& sync = *remote.sync;
    // A failed save does not stop the forgetting. The device is already out of the list in memory,
    // so the clean-up goes on and the reason travels in the record's "problem" member.
    std::optional<std::string> not_saved;
    {
        // This block and the next each release their lock at the closing brace, so the two are not
        // held together, nor during the calls that follow. An id that is not in the list removes
        // nothing, yet the remaining steps still run.
        auto cfg = sync.cfg().lock();
        std::erase_if(cfg->peers, [&](const Peer& peer) { return peer.id == id; });
        if (auto saved = save_devices(sync, *cfg); !saved) not_saved = could_not_save(saved.error());
    }
    {
        auto busy = sync.busy_there().lock();
        // The device's id is the first half of each entry's value, not its key, so the whole map
        // is searched and several entries may go.
        std::erase_if(*busy, [&](const auto& entry) { return entry.second.first == id; });
    }
    stop_hosted_runs(remote, id);
    bye_device(remote, id, "removed");
    emit_remote_serving(remote);
    json::value record = remote_state_record(remote);
    if (not_saved)
        if (json::object* object = record.if_object()) (*object)["problem"] = *not_saved;
    return record;
}

}  // namespace qv
