// The sync task and its rounds: every 20 seconds, or at once when woken,
// while the device server serves on Tailscale, gather this computer's
// changes and pull each paired computer's pages of changes and files. Also
// the client side that every request to a paired computer shares.
#pragma once

#include "sync/devices.h"
#include "sync/journal.h"
#include "util/http_client.h"
#include "util/json.h"
#include "util/runtime.h"

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv {

class Sync;

inline constexpr std::chrono::seconds kSyncRoundInterval{20};
inline constexpr std::uint64_t kPageItemsAsked = 300;
inline constexpr std::size_t kMostAwayFilesPerRound = 5000;
inline constexpr std::chrono::seconds kPokeTimeLimit{4};
inline constexpr std::chrono::seconds kPeerConnectTimeLimit{4};
inline constexpr std::chrono::seconds kPeerTimeLimit{120};
// The most bytes read of a paired computer's JSON answer (a page of 300
// changes with small files inline stays well below).
inline constexpr std::size_t kPeerAnswerBytes = 64 * 1024 * 1024;
// A paired computer's answer that passed the most read of it: the name, then the bytes.
inline constexpr std::string_view kPeerAnswerTooLongText = "{} sent an answer longer than {} bytes.";
[[nodiscard]] std::string peer_answer_too_long_text(std::string_view name, std::size_t most);
// One computer's round ends after this many pages or this long, so that the
// others get theirs; the next round goes on from its cursor.
inline constexpr std::size_t kMostPagesPerRound = 2000;
inline constexpr std::chrono::milliseconds kMostRoundTime = std::chrono::minutes(1);
// A long round writes what it took in at most this often, and never more
// often than the last write took this many times over.
inline constexpr std::chrono::milliseconds kRoundWriteGap = std::chrono::seconds(5);
inline constexpr int kRoundWriteShare = 4;

// Gives whether this computer has a Tailscale address; set at start-up
// (the device server's room knows the interfaces). Unset: it has none.
void set_tailscale_check(std::function<bool()> check);

// The request settings of every request to a paired computer: no proxy, no
// redirects followed, 4 seconds to connect and 120 in all.
[[nodiscard]] HttpRequest peer_http_client();

// "http://host:port/path" from a stored address: "http://" and trailing
// slashes dropped, the port 8797 added when it has none, a bare IPv6
// address put in brackets.
[[nodiscard]] std::string peer_http_address(std::string_view address, std::string_view path);

// The parts of an "http://host[:port]/path" address: the host without
// brackets, the port in decimal ("80" when it has none), the path from its
// "/" on; none when it is no such address.
struct UrlParts {
    std::string host;
    std::string port;
    std::string path;
};
[[nodiscard]] std::optional<UrlParts> split_url(std::string_view url);

// An answer's body read as JSON; null when it is none.
[[nodiscard]] json::value body_json(const HttpResponse& answer);

// The request address of a paired computer, resolved and checked to lie on
// Tailscale (IPv4 in 100.64.0.0/10); otherwise a sentence for the user.
[[nodiscard]] asio::awaitable<std::expected<std::string, std::string>> peer_url(Runtime& runtime,
                                                                                 std::string address,
                                                                                 std::string path);

// The POST of `body` to `path` of a paired computer, as every request to
// one is made: its checked address, its token and the body as JSON; or
// peer_url's sentence.
[[nodiscard]] asio::awaitable<std::expected<HttpRequest, std::string>> peer_post(Runtime& runtime, const Peer& peer,
                                                                                 std::string path,
                                                                                 const json::value& body);

struct PeerRequestLimits {
    std::size_t max_body = kPeerAnswerBytes;
    std::chrono::milliseconds time_limit = kPeerTimeLimit;
};

// One authorised POST to a paired computer: the answer when its status is
// 200, otherwise a sentence for the user.
[[nodiscard]] asio::awaitable<std::expected<HttpResponse, std::string>> send_peer_request(
    Runtime& runtime, Peer peer, std::string path, json::value body, PeerRequestLimits limits = {});

// The file items marked away and not removed whose keys have a place here,
// in key order, at most 5000. Blocking: takes the index lock.
[[nodiscard]] std::vector<std::pair<std::string, Item>> list_away_files(Sync& sync);

// One round with one paired computer, `peer` being its record as the round
// began. Gives how many received items were taken in.
[[nodiscard]] asio::awaitable<std::size_t> sync_round(Runtime& runtime, Sync& sync, Peer peer);

// One round with every paired computer that may sync, after gathering.
[[nodiscard]] asio::awaitable<void> sync_all_computers(Runtime& runtime, Sync& sync);

// Runs for the life of the program: a round whenever woken or every 20
// seconds while the device server serves on Tailscale.
[[nodiscard]] asio::awaitable<void> sync_task(Runtime& runtime, std::shared_ptr<Sync> sync);

// Installs the poke of paired computers and starts sync_task.
void start_sync_task(Runtime& runtime, std::shared_ptr<Sync> sync);

}  // namespace qv
