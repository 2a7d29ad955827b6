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
#include "util/scope_guard.h"
#include "util/test_limits.h"
#include "util/time.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>

#include <cctype>
#include <charconv>
#include <deque>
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

std::string peer_answer_too_long_text(std::string_view name, std::size_t most) {
    return fill(kPeerAnswerTooLongText, {name, std::to_string(most)});
}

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
// token, so a computer paired again meanwhile keeps its fresh record. A
// failed save leaves the record in memory as changed: this run goes on from
// it, and the next save writes it.
template <class Change>
void write_peer(Sync& sync, const Peer& copy, Change&& change) {
    auto cfg = sync.cfg().lock();
    for (Peer& paired : cfg->peers)
        if (paired.id == copy.id && paired.inh == copy.inh) {
            change(paired);
            break;
        }
    save_devices_or_log(sync, *cfg);
}

// The same for what only this run keeps: nothing is written.
template <class Change>
void note_peer(Sync& sync, const Peer& copy, Change&& change) {
    auto cfg = sync.cfg().lock();
    for (Peer& paired : cfg->peers)
        if (paired.id == copy.id && paired.inh == copy.inh) {
            change(paired);
            break;
        }
}

// What one round with a computer took in and has not written: the chats
// and the journal in memory, and the cursor of the last page they hold.
// Written at the round's end and, in a long round, at a bounded rate; the
// cursor reaches devices.json only with the journal that holds its pages,
// so a round killed at any point goes on from a cursor whose pages the
// disk kept.
class RoundIntake {
public:
    RoundIntake(Runtime& runtime, Sync& sync, const Peer& peer, std::uint64_t since) :
        m_runtime(runtime), m_sync(sync), m_peer(peer), m_since(since), m_written_since(since),
        m_last_write(std::chrono::steady_clock::now()) {}

    ReceivedChats& chats() { return m_chats; }
    std::uint64_t since() const { return m_since; }

    // A page up to `next` is in the journal in memory.
    void took(std::uint64_t next) {
        m_since = next;
        note_peer(m_sync, m_peer, [&](Peer& paired) { paired.taken = std::max(paired.taken, next); });
    }

    // Each write costs about the whole list: spaced so that writing takes a
    // bounded share of a long round.
    bool write_due() const {
        const auto gap = std::max<std::chrono::steady_clock::duration>(
            shortened_in_tests("QUORVANE_SYNC_WRITE_GAP_MS", kRoundWriteGap), kRoundWriteShare * m_last_cost);
        return std::chrono::steady_clock::now() - m_last_write >= gap;
    }

    asio::awaitable<void> write() {
        const auto start = std::chrono::steady_clock::now();
        auto writing = m_runtime.settle_blocking("writing what a sync round took in",
                                                 [this] { return write_received(m_sync, m_chats); });
        auto written = co_await std::move(writing);
        m_last_write = std::chrono::steady_clock::now();
        m_last_cost = m_last_write - start;
        if (!written || !written->journal_saved || m_since == m_written_since) co_return;
        m_written_since = m_since;
        write_peer(m_sync, m_peer, [&](Peer& paired) { paired.cursor = std::max(paired.cursor, m_written_since); });
        chat_list_written("cursor");
    }

private:
    Runtime& m_runtime;
    Sync& m_sync;
    const Peer& m_peer;
    ReceivedChats m_chats;
    std::uint64_t m_since;
    std::uint64_t m_written_since;
    std::chrono::steady_clock::time_point m_last_write;
    std::chrono::steady_clock::duration m_last_cost{};
};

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

namespace {

// The answer of a request made by peer_post, as send_peer_request gives it.
asio::awaitable<std::expected<HttpResponse, std::string>> send_prepared(Runtime& runtime, const Peer& peer,
                                                                        HttpRequest request,
                                                                        PeerRequestLimits limits) {
    request.max_body = limits.max_body;
    request.time_limit = limits.time_limit;
    auto answer = co_await send_http(runtime, std::move(request));
    if (!answer) {
        if (answer.error().kind == HttpFailure::TooLarge)
            co_return std::unexpected(peer_answer_too_long_text(peer.name, limits.max_body));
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

}  // namespace

asio::awaitable<std::expected<HttpResponse, std::string>> send_peer_request(Runtime& runtime, Peer peer,
                                                                            std::string path, json::value body,
                                                                            PeerRequestLimits limits) {
    auto posting = peer_post(runtime, peer, std::move(path), body);
    auto prepared = co_await std::move(posting);
    if (!prepared) co_return std::unexpected(std::move(prepared.error()));
    auto sending = send_prepared(runtime, peer, std::move(*prepared), limits);
    co_return co_await std::move(sending);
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

namespace {

// A page of changes as it was read, not yet applied.
struct ReadPage {
    std::vector<ReceivedChange> changes;
    WireTexts texts;
    std::optional<std::uint64_t> next;  // none: no usable `next`
    bool more = false;
    bool brought = false;  // `items` held at least one element
};

// `changes` is the round's request for pages, its address found once.
asio::awaitable<std::expected<std::string, std::string>> fetch_page(Runtime& runtime, const Peer& peer,
                                                                     const HttpRequest& changes, std::uint64_t since) {
    HttpRequest request = changes;
    request.body = write_json(json::object{{"since", since}, {"limit", kPageItemsAsked}});
    auto asking = send_prepared(runtime, peer, std::move(request), PeerRequestLimits{});
    auto answer = co_await std::move(asking);
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    co_return std::move(answer->body);
}

// The `next` of an answer that begins and ends as this program writes a
// page that brings changes, `{"items":[{..."next":N,"more":true}`, read
// from its first and last bytes without parsing it, so that the next page
// can be asked for while this one is taken in. Only a guess: the page so
// asked for is used when the parsed answer agrees.
std::optional<std::uint64_t> next_at_end(std::string_view body) {
    constexpr std::string_view kStart = "{\"items\":[{";
    constexpr std::string_view kEnd = ",\"more\":true}";
    constexpr std::string_view kNext = "\"next\":";
    if (!body.starts_with(kStart) || !body.ends_with(kEnd)) return std::nullopt;
    body.remove_suffix(kEnd.size());
    std::size_t digits = 0;
    while (digits < body.size() && digits < 20 && std::isdigit(static_cast<unsigned char>(body[body.size() - 1 - digits])))
        ++digits;
    if (digits == 0 || !body.substr(0, body.size() - digits).ends_with(kNext)) return std::nullopt;
    std::uint64_t next = 0;
    const char* first = body.data() + body.size() - digits;
    auto [end, error] = std::from_chars(first, body.data() + body.size(), next);
    if (error != std::errc()) return std::nullopt;
    return next;
}

// The pages of one round asked for ahead of the one read: each answer's
// end names the next page's cursor (next_at_end), so the next is asked for
// as soon as an answer is in, up to kPagesAhead ahead of the reader. An
// answer for a cursor the reader does not want (a guess that went another
// way) is dropped. The asking task is the round's: finish() stops it and
// waits for its end.
class PagesAhead {
public:
    PagesAhead(Runtime& runtime, const Peer& peer, HttpRequest changes, std::uint64_t since) :
        m_state(std::make_shared<State>()) {
        m_state->ask = since;
        runtime.spawn("asking a paired computer for pages ahead",
                      [&runtime, state = m_state, peer = peer, changes = std::move(changes)]() -> asio::awaitable<void> {
                          ScopeGuard ended([&] {
                              state->lock.lock();
                              state->ended = true;
                              state->lock.unlock();
                              state->to_reader.signal();
                          });
                          for (;;) {
                              std::optional<std::uint64_t> since;
                              {
                                  std::lock_guard guard(state->lock);
                                  if (state->stop) co_return;
                                  if (state->ask && state->ready.size() < kPagesAhead) {
                                      since = state->ask;
                                      state->ask.reset();
                                      state->asking = since;
                                  }
                              }
                              if (!since) {
                                  co_await state->to_asker.wait_for(kAskerWait);
                                  continue;
                              }
                              auto fetching = fetch_page(runtime, peer, changes, *since);
                              std::expected<std::string, std::string> body = co_await std::move(fetching);
                              {
                                  std::lock_guard guard(state->lock);
                                  const std::optional<std::uint64_t> guess = body ? next_at_end(*body) : std::nullopt;
                                  if (guess && *guess > *since && !state->ask) state->ask = guess;
                                  state->ready.emplace_back(*since, std::move(body));
                                  state->asking.reset();
                              }
                              state->to_reader.signal();
                          }
                      });
    }
    PagesAhead(const PagesAhead&) = delete;
    PagesAhead& operator=(const PagesAhead&) = delete;

    // The answer for `since`, asked for now unless it was asked for already.
    asio::awaitable<std::expected<std::string, std::string>> take(std::uint64_t since) {
        for (;;) {
            {
                std::lock_guard guard(m_state->lock);
                while (!m_state->ready.empty()) {
                    auto [asked, body] = std::move(m_state->ready.front());
                    m_state->ready.pop_front();
                    if (asked == since) {
                        m_state->to_asker.signal();
                        co_return std::move(body);
                    }
                }
                if (m_state->ended) co_return std::unexpected(std::string(kFailedInsideText));
                if (m_state->asking != since && m_state->ask != since) m_state->ask = since;
            }
            m_state->to_asker.signal();
            co_await m_state->to_reader.wait_for(kAskerWait);
        }
    }

    // Stops the asking and waits for the task's end: a request in flight ends
    // at its time limit at the latest.
    asio::awaitable<void> finish() {
        for (;;) {
            {
                std::lock_guard guard(m_state->lock);
                m_state->stop = true;
                if (m_state->ended) co_return;
            }
            m_state->to_asker.signal();
            co_await m_state->to_reader.wait_for(kAskerWait);
        }
    }

private:
    struct State {
        std::mutex lock;
        std::deque<std::pair<std::uint64_t, std::expected<std::string, std::string>>> ready;
        std::optional<std::uint64_t> ask;     // the next cursor to ask for
        std::optional<std::uint64_t> asking;  // the cursor asked for now
        bool stop = false;
        bool ended = false;
        WakeSignal to_asker;
        WakeSignal to_reader;
    };
    static constexpr std::size_t kPagesAhead = 3;
    // How long a side waits before it looks again without being woken.
    static constexpr auto kAskerWait = std::chrono::seconds(1);

    std::shared_ptr<State> m_state;
};

asio::awaitable<std::expected<ReadPage, std::string>> read_page(Runtime& runtime, std::string body) {
    auto reading = runtime.settle_blocking("reading a page of changes", [&] {
        ReadPage page;
        auto parsed = parse_json(body);
        body = std::string();
        json::value said = parsed ? std::move(*parsed) : json::value();
        json::object* object = said.if_object();
        if (json::value* items = object ? object->if_contains("items") : nullptr; items && items->is_array()) {
            page.brought = !items->get_array().empty();
            page.changes = read_wire_items(items->get_array(), page.texts);
        }
        page.next = json_unsigned(json_member(said, "next"));
        page.more = json_true(said, "more");
        return page;
    });
    co_return co_await std::move(reading);
}

// Applies a page read, and fetches the files it wants now.
asio::awaitable<std::expected<AppliedPage, std::string>> apply_page(Runtime& runtime, Sync& sync, const Peer& peer,
                                                                     ReceivedChats& chats, ReadPage& page) {
    auto applying = runtime.settle_blocking("applying a page of changes", [&] {
        return apply_received_items(sync, std::move(page.changes), peer.name, chats);
    });
    auto applied = co_await std::move(applying);
    if (!applied) co_return std::unexpected(std::move(applied.error()));
    for (auto& [key, item] : applied->fetch) {
        if (!resolve_item(sync, key)) continue;
        std::optional<std::string> data;
        const std::pair<std::string, std::string> asked(item.src ? *item.src : key, item.h);
        const std::pair<std::string, std::string> own(key, item.h);
        auto found = page.texts.find(asked);
        if (found == page.texts.end()) found = page.texts.find(own);
        if (found != page.texts.end()) data = found->second;
        auto fetched = sync_files(runtime, sync, peer, key, item, std::move(data));
        // A file that did not arrive stays away in the journal and is asked for again.
        (void)co_await std::move(fetched);
    }
    co_return std::move(*applied);
}

// Nothing to wait for, where a stage of the pipeline has nothing to do.
template <class T>
asio::awaitable<std::optional<T>> nothing() {
    co_return std::nullopt;
}

template <class T>
asio::awaitable<std::optional<T>> some(asio::awaitable<T> work) {
    co_return co_await std::move(work);
}

}  // namespace

asio::awaitable<std::size_t> sync_round(Runtime& runtime, Sync& sync, Peer peer) {
    using namespace asio::experimental::awaitable_operators;
    // Where this run got to, though the disk may keep an earlier cursor.
    const std::uint64_t start = std::max(peer.cursor, peer.taken);
    json::value hello_body = json::object{{"since", start}};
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

    RoundIntake intake(runtime, sync, peer, start);
    // What ends the round early; none: it ended as the pages said.
    std::optional<std::string> failure;
    bool cut_short = false;
    std::size_t taken_in = 0;
    std::size_t pages = 0;
    const auto round_start = std::chrono::steady_clock::now();
    const auto round_limit = shortened_in_tests("QUORVANE_SYNC_ROUND_MS", kMostRoundTime);
    // The address is found and checked once for all the pages of the round;
    // each page sets its own body. Named, since peer_post reads it after a wait.
    const json::value no_body = json::object();
    auto posting = peer_post(runtime, peer, "/sync/changes", no_body);
    const std::expected<HttpRequest, std::string> changes = co_await std::move(posting);
    std::optional<std::string> body;  // a page's answer, to be read next
    std::optional<PagesAhead> ahead;
    if (!changes) {
        failure = changes.error();
    } else {
        ahead.emplace(runtime, peer, *changes, start);
        auto fetching = ahead->take(start);
        auto first = co_await std::move(fetching);
        if (first) body = std::move(*first);
        else failure = first.error();
    }
    // A pipeline: while one page is applied the next is read, and the pages
    // after it are asked for meanwhile, so that the other computer's
    // answering and this one's reading and applying overlap.
    std::optional<ReadPage> waiting;  // read, to be applied next
    bool waiting_forward = false;
    while (body || waiting) {
        if (body) ++pages;
        const bool bounded =
            pages >= kMostPagesPerRound || std::chrono::steady_clock::now() - round_start >= round_limit;
        auto applying = waiting ? some(apply_page(runtime, sync, peer, intake.chats(), *waiting))
                                : nothing<std::expected<AppliedPage, std::string>>();
        auto reading = body ? some(read_page(runtime, std::move(*body))) : nothing<std::expected<ReadPage, std::string>>();
        auto both = std::move(applying) && std::move(reading);
        auto [applied, read] = co_await std::move(both);
        body.reset();

        if (applied) {
            if (!*applied) {
                failure = applied->error();
                break;
            }
            taken_in += (*applied)->applied;
            if ((*applied)->error) {
                // The page's settings were not adopted: it comes again next round.
                failure = *(*applied)->error;
                break;
            }
            if (waiting_forward) intake.took(*waiting->next);
            waiting.reset();
            if (intake.write_due()) co_await intake.write();
        }
        if (!read) break;  // the last page was applied
        if (!*read) {
            failure = read->error();
            break;
        }
        waiting = std::move(**read);
        waiting_forward = waiting->next && *waiting->next > intake.since();
        // A page that brings nothing or leaves the cursor where it was would
        // only be asked again: the round with this computer ends there. And
        // one computer's round is bounded, so that the others get theirs;
        // the next round goes on from the cursor.
        if (!waiting->more || !waiting->brought || !waiting_forward || bounded) {
            if (waiting->more) {
                cut_short = true;
                if (bounded && waiting->brought && waiting_forward) sync.wake().signal();
            }
            continue;  // only this page is still applied
        }
        auto fetching = ahead->take(*waiting->next);
        std::expected<std::string, std::string> next_body = co_await std::move(fetching);
        // When the next page cannot be had, the one read is still applied.
        if (next_body) body = std::move(*next_body);
        else failure = next_body.error();
    }
    if (ahead) co_await ahead->finish();

    if (!failure) {
        auto away = co_await runtime.settle_blocking("listing missing files", [&sync] { return list_away_files(sync); });
        if (away)
            for (auto& [key, item] : *away) {
                auto fetched = sync_files(runtime, sync, peer, key, item, std::nullopt);
                // As above: what did not arrive is asked for in a later round.
                (void)co_await std::move(fetched);
            }
    }
    // What the pages brought is kept before the round ends, however it ends.
    co_await intake.write();
    if (failure) {
        write_peer(sync, peer, [&](Peer& paired) { paired.err = *failure; });
    } else if (!cut_short) {
        write_peer(sync, peer, [&](Peer& paired) {
            paired.err.clear();
            paired.last = unix_millis_now();
            paired.get = 0;
        });
    }
    co_return taken_in;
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
            // A failure is reported by settle; the next pass runs all the same.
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
            // A poke is a hint: one that does not arrive only leaves the other to its own timer.
            (void)co_await runtime.settle("poking a paired computer", std::move(poked));
        });
    });
    runtime.spawn("sync task", sync_task(runtime, std::move(sync)));
}

}  // namespace qv
