#include "sync/rounds.h"

#include "core/app_context.h"
#include "sync/apply.h"
#include "sync/chat_items.h"
#include "sync/gather.h"
#include "sync/journal_file.h"
#include "sync/merge_chats.h"
#include "sync/sync.h"
#include "sync/sync_server.h"
#include "sync/transfer.h"
#include "sync/wire_items.h"
#include "util/json_member.h"
#include "util/time.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>

#include <mutex>
#include <netdb.h>
#include <sys/socket.h>

namespace qv {

namespace {

constexpr std::size_t kMostNameChars = 60;
constexpr std::uint16_t kDeviceServerPort = 8797;

std::mutex g_tailscale_check_lock;
std::function<bool()> g_tailscale_check;

bool has_tailscale_address() {
    std::function<bool()> check;
    {
        std::lock_guard guard(g_tailscale_check_lock);
        check = g_tailscale_check;
    }
    return check && check();
}

// The template with each "{}" replaced by the next argument.
std::string fill(std::string_view pattern, std::initializer_list<std::string_view> args) {
    std::string out;
    auto arg = args.begin();
    for (std::size_t at = 0; at < pattern.size(); ++at) {
        if (pattern.substr(at, 2) == "{}" && arg != args.end()) {
            out += *arg++;
            ++at;
        } else {
            out.push_back(pattern[at]);
        }
    }
    return out;
}

std::string_view trim_space(std::string_view text) {
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    return text;
}

bool is_port(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty() || text.size() > 5) return false;
    unsigned value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    return value <= 65535;
}

bool on_tailnet(const asio::ip::address_v4& address) {
    const auto bytes = address.to_bytes();
    return bytes[0] == 100 && bytes[1] >= 64 && bytes[1] <= 127;
}

}  // namespace

std::optional<UrlParts> split_url(std::string_view url) {
    if (!url.starts_with("http://")) return std::nullopt;
    url.remove_prefix(7);
    const auto slash = url.find('/');
    std::string_view authority = url.substr(0, slash);
    UrlParts parts;
    parts.path = slash == url.npos ? "" : std::string(url.substr(slash));
    if (authority.empty() || authority.find_first_of("@?# ") != authority.npos) return std::nullopt;
    std::string_view port;
    if (authority.starts_with('[')) {
        const auto close = authority.find(']');
        if (close == authority.npos) return std::nullopt;
        parts.host = std::string(authority.substr(1, close - 1));
        std::string_view rest = authority.substr(close + 1);
        if (!rest.empty()) {
            if (!rest.starts_with(':')) return std::nullopt;
            port = rest.substr(1);
        }
    } else {
        const auto colon = authority.rfind(':');
        if (colon != authority.npos) {
            if (authority.find(':') != colon) return std::nullopt;
            port = authority.substr(colon + 1);
            authority = authority.substr(0, colon);
        }
        parts.host = std::string(authority);
    }
    if (parts.host.empty()) return std::nullopt;
    if (port.empty()) {
        parts.port = "80";
    } else {
        if (!is_port(port)) return std::nullopt;
        parts.port = std::to_string(std::stoul(std::string(port.starts_with('+') ? port.substr(1) : port)));
    }
    return parts;
}

namespace {

std::optional<asio::ip::address_v4> resolve_tailnet(const std::string& host, const std::string& port, bool& found) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    found = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &list) == 0;
    std::optional<asio::ip::address_v4> chosen;
    for (addrinfo* at = list; found && at && !chosen; at = at->ai_next) {
        if (at->ai_family != AF_INET) continue;
        const auto* in = reinterpret_cast<const sockaddr_in*>(at->ai_addr);
        const asio::ip::address_v4 address(ntohl(in->sin_addr.s_addr));
        if (on_tailnet(address)) chosen = address;
    }
    if (list) ::freeaddrinfo(list);
    return chosen;
}

}  // namespace

json::value body_json(const HttpResponse& answer) {
    auto parsed = parse_json(answer.body);
    return parsed ? std::move(*parsed) : json::value();
}

namespace {

// The first `count` characters of UTF-8 text.
std::string first_chars(std::string_view text, std::size_t count) {
    std::size_t at = 0;
    for (std::size_t seen = 0; at < text.size() && seen < count; ++seen) {
        ++at;
        while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) ++at;
    }
    return std::string(text.substr(0, at));
}

// Writes into the pairing the round began with: same id and same inbound
// token, so a computer paired again meanwhile keeps its fresh record.
template <class Change>
void write_peer(Sync& sync, const Peer& copy, Change&& change) {
    auto cfg = sync.cfg().lock();
    for (Peer& paired : cfg->peers)
        if (paired.id == copy.id && paired.inh == copy.inh) {
            change(paired);
            break;
        }
    (void)save_devices(sync, *cfg);
}

void emit_running(Sync& sync, bool running) {
    if (AppContext* app = sync.app_handle()) app->shell().emit("sync", json::object{{"running", running}});
}

}  // namespace

void set_tailscale_check(std::function<bool()> check) {
    std::lock_guard guard(g_tailscale_check_lock);
    g_tailscale_check = std::move(check);
}

HttpRequest peer_http_client() {
    HttpRequest request;
    request.method = "POST";
    request.direct = true;
    request.connect_time_limit = kPeerConnectTimeLimit;
    request.time_limit = kPeerTimeLimit;
    return request;
}

std::string peer_http_address(std::string_view address, std::string_view path) {
    std::string_view text = trim_space(address);
    while (text.starts_with("http://")) text.remove_prefix(7);
    while (text.ends_with('/')) text.remove_suffix(1);
    // An IPv6 address already in brackets only lacks the port.
    if (text.size() > 2 && text.starts_with('[') && text.ends_with(']'))
        return fill("http://{}:{}{}", {text, std::to_string(kDeviceServerPort), path});
    const auto last = text.rfind(':');
    if (last != text.npos && last > 0 && is_port(text.substr(last + 1)) && text[last - 1] != ':' &&
        (text.find(':') == last || text[last - 1] == ']'))
        return fill("http://{}{}", {text, path});
    if (last != text.npos) return fill("http://[{}]:{}{}", {text, std::to_string(kDeviceServerPort), path});
    return fill("http://{}:{}{}", {text, std::to_string(kDeviceServerPort), path});
}

asio::awaitable<std::expected<std::string, std::string>> peer_url(Runtime& runtime, std::string address,
                                                                   std::string path) {
    if (!has_tailscale_address()) co_return std::unexpected(std::string("Tailscale is off on this computer."));
    const auto parts = split_url(peer_http_address(address, path));
    if (!parts) co_return std::unexpected(std::string("That is not an address"));
    bool found = false;
    const auto chosen = co_await runtime.run_blocking([&] { return resolve_tailnet(parts->host, parts->port, found); });
    if (!found) co_return std::unexpected(fill("{} was not found", {parts->host}));
    if (!chosen)
        co_return std::unexpected(fill("{} is not on Tailscale, so nothing was sent to it.", {parts->host}));
    co_return fill("http://{}:{}{}", {chosen->to_string(), parts->port, parts->path});
}

asio::awaitable<std::expected<HttpRequest, std::string>> peer_post(Runtime& runtime, const Peer& peer, std::string path,
                                                                  const json::value& body) {
    auto url = co_await peer_url(runtime, peer.addr, std::move(path));
    if (!url) co_return std::unexpected(std::move(url.error()));
    HttpRequest request = peer_http_client();
    request.url = std::move(*url);
    request.headers.push_back({"Authorization", "Bearer " + peer.out});
    request.headers.push_back({"Content-Type", "application/json"});
    request.body = write_json(body);
    co_return request;
}

asio::awaitable<std::expected<HttpResponse, std::string>> send_peer_request(Runtime& runtime, Peer peer,
                                                                            std::string path, json::value body,
                                                                            PeerRequestLimits limits) {
    auto posting = peer_post(runtime, peer, std::move(path), body);
    auto prepared = co_await std::move(posting);
    if (!prepared) co_return std::unexpected(std::move(prepared.error()));
    HttpRequest request = std::move(*prepared);
    request.max_body = limits.max_body;
    request.time_limit = limits.time_limit;
    auto answer = co_await send_http(runtime, std::move(request));
    if (!answer) {
        if (answer.error().detail == kAnswerTooLargeText)
            co_return std::unexpected(fill("{} sent an answer longer than {} bytes.", {peer.name, std::to_string(limits.max_body)}));
        co_return std::unexpected(fill("{} is not answering. It may be off or asleep, Tailscale may be off, or its Quorvane is closed or "
                 "older than this one.",
                 {peer.name}));
    }
    if (answer->status == 200) co_return std::move(*answer);
    if (answer->status == 404) co_return std::unexpected(fill("{} needs the newest Quorvane.", {peer.name}));
    if (answer->status == 401)
        co_return std::unexpected(fill("{} does not know this device any more. Pair them again.", {peer.name}));
    const json::value value = body_json(*answer);
    if (const json::object* object = value.if_object())
        if (const json::value* error = object->if_contains("error"); error && error->is_string())
            co_return std::unexpected(std::string(error->get_string()));
    co_return std::unexpected(fill("{} said no ({})", {peer.name, std::to_string(answer->status)}));
}

std::vector<std::pair<std::string, Item>> list_away_files(Sync& sync) {
    std::vector<std::pair<std::string, Item>> list;
    auto journal = sync.index().lock();
    // Only the file items are walked, not the whole journal.
    journal->for_each_with_prefix("x/", [&](std::string_view key, const Item& item) {
        if (list.size() >= kMostAwayFilesPerRound || !item.away || item.gone) return;
        if (resolve_item(sync, key)) list.emplace_back(std::string(key), item);
    });
    return list;
}

asio::awaitable<std::size_t> sync_round(Runtime& runtime, Sync& sync, Peer peer) {
    json::value hello_body = json::object{{"since", peer.cursor}};
    auto hello = co_await send_peer_request(runtime, peer, "/sync/hello", std::move(hello_body));
    if (!hello) {
        emit_sync_busy(sync, peer, nullptr);
        write_peer(sync, peer, [&](Peer& paired) {
            paired.err = hello.error();
            paired.ok = false;
        });
        co_return 0;
    }
    {
        const json::value said = body_json(*hello);
        const json::object* object = said.if_object();
        const json::value* busy = object ? object->if_contains("busy") : nullptr;
        emit_sync_busy(sync, peer, busy && busy->is_array() ? &busy->get_array() : nullptr);
        const std::uint64_t waiting = json_unsigned(object ? object->if_contains("waiting") : nullptr).value_or(0);
        const json::value* name = object ? object->if_contains("name") : nullptr;
        write_peer(sync, peer, [&](Peer& paired) {
            paired.get = waiting;
            paired.ok = true;
            if (name && name->is_string()) paired.name = first_chars(name->get_string(), kMostNameChars);
        });
    }

    std::uint64_t since = peer.cursor;
    std::size_t applied = 0;
    for (;;) {
        json::value page_body = json::object{{"since", since}, {"limit", kPageItemsAsked}};
        auto page = co_await send_peer_request(runtime, peer, "/sync/changes", std::move(page_body));
        if (!page) {
            write_peer(sync, peer, [&](Peer& paired) { paired.err = page.error(); });
            co_return applied;
        }
        json::value said = body_json(*page);
        page->body.clear();
        const json::object* object = said.if_object();
        WireTexts texts;
        std::vector<ReceivedChange> changes;
        if (const json::value* items = object ? object->if_contains("items") : nullptr; items && items->is_array())
            changes = read_wire_items(items->get_array(), texts);
        auto taken = co_await runtime.settle_blocking("applying a page of changes", [&] {
            return apply_received_items(sync, changes, peer.name);
        });
        if (!taken) {
            write_peer(sync, peer, [&](Peer& paired) { paired.err = taken.error(); });
            co_return applied;
        }
        applied += taken->applied;
        for (auto& [key, item] : taken->fetch) {
            if (!resolve_item(sync, key)) continue;
            std::optional<std::string> data;
            const std::pair<std::string, std::string> asked(item.src ? *item.src : key, item.h);
            const std::pair<std::string, std::string> own(key, item.h);
            auto found = texts.find(asked);
            if (found == texts.end()) found = texts.find(own);
            if (found != texts.end()) data = found->second;
            auto fetched = sync_files(runtime, sync, peer, key, item, std::move(data));
            (void)co_await std::move(fetched);
        }
        if (taken->error) {
            // The page's settings were not adopted: it comes again next round.
            write_peer(sync, peer, [&](Peer& paired) { paired.err = *taken->error; });
            co_return applied;
        }
        if (auto next = json_unsigned(object ? object->if_contains("next") : nullptr)) {
            since = *next;
            write_peer(sync, peer, [&](Peer& paired) { paired.cursor = since; });
        }
        const json::value* more = object ? object->if_contains("more") : nullptr;
        if (!(more && more->is_bool() && more->get_bool())) break;
    }

    auto away = co_await runtime.settle_blocking("listing missing files", [&sync] { return list_away_files(sync); });
    if (away)
        for (auto& [key, item] : *away) {
            auto fetched = sync_files(runtime, sync, peer, key, item, std::nullopt);
            (void)co_await std::move(fetched);
        }
    co_await runtime.run_blocking([&sync] { save_index_locked(sync); });
    write_peer(sync, peer, [&](Peer& paired) {
        paired.err.clear();
        paired.last = unix_millis_now();
        paired.get = 0;
    });
    co_return applied;
}

asio::awaitable<void> sync_all_computers(Runtime& runtime, Sync& sync) {
    sync.running = true;
    emit_running(sync, true);
    const bool force = sync.again.exchange(false);
    auto gathered = co_await runtime.settle_blocking("gathering local changes",
                                                     [&sync, force] { return gather_items(sync, force); });
    if (gathered && *gathered) poke_computers(sync);
    std::vector<Peer> computers;
    {
        auto cfg = sync.cfg().lock();
        for (const Peer& peer : cfg->peers)
            if (peer.is_computer() && peer.may.sync) computers.push_back(peer);
    }
    std::size_t total = 0;
    for (Peer& peer : computers) {
        auto round = sync_round(runtime, sync, std::move(peer));
        auto taken = co_await runtime.settle("a sync round", std::move(round));
        if (taken) total += *taken;
    }
    if (total > 0) poke_computers(sync);
    sync.running = false;
    emit_running(sync, false);
}

asio::awaitable<void> sync_task(Runtime& runtime, std::shared_ptr<Sync> sync) {
    for (;;) {
        if (sync->serving) {
            auto round = sync_all_computers(runtime, *sync);
            (void)co_await runtime.settle("a sync pass", std::move(round));
        }
        co_await sync->wake().wait_for(kSyncRoundInterval);
    }
}

void start_sync_task(Runtime& runtime, std::shared_ptr<Sync> sync) {
    sync->set_peer_poke([&runtime](const Peer& peer) {
        runtime.spawn("poking a paired computer", [&runtime, peer]() -> asio::awaitable<void> {
            auto poked = send_peer_request(runtime, peer, "/sync/poke", json::object(),
                                           PeerRequestLimits{.time_limit = kPokeTimeLimit});
            (void)co_await runtime.settle("poking a paired computer", std::move(poked));
        });
    });
    runtime.spawn("sync task", sync_task(runtime, std::move(sync)));
}

}  // namespace qv
