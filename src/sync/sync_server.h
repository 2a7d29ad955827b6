// The serving side of the sync protocol: POST /sync/{what} with `what` one
// of hello, changes, file and poke, each authorised by the bearer token
// that the calling computer got at pairing.
#pragma once

#include "sync/devices.h"
#include "sync/tokens.h"
#include "util/http_server.h"
#include "util/json.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv {

class Runtime;
class Sync;

inline constexpr std::size_t kDefaultPageItems = 300;
inline constexpr std::size_t kMostPageItems = 1000;
// One file answer carries at most this many bytes.
inline constexpr std::uint64_t kFilePieceBytes = 4 * 1024 * 1024;

// Answers one sync request.
[[nodiscard]] asio::awaitable<ServedResponse> sync_route(Runtime& runtime, Sync& sync, std::string what,
                                                         RequestHeaders headers, std::string body);

// The compact JSON text of the changes answer {"items", "next", "more"}:
// the journal items after `since` in order of `seq`, at most `limit`.
// Blocking: holds the index lock.
[[nodiscard]] std::string changes_task(Sync& sync, std::uint64_t since, std::size_t limit);

struct FilePiece {
    std::string bytes;
    std::uint64_t size = 0;  // of the whole file
};
// The bytes from `from` (at most kFilePieceBytes) of the file that the
// journal holds under `k` with hash `h`, or of another present file item
// with that hash; none when nothing can be served. Blocking.
[[nodiscard]] std::optional<FilePiece> file_out_task(Sync& sync, std::string_view k, std::string_view h,
                                                     std::uint64_t from);

// An answer with `status` (100 to 999, else 200), content-type
// application/json and the value as compact JSON.
[[nodiscard]] ServedResponse json_answer(unsigned status, const json::value& value);

// Records the chats answering on `peer` as its hello said (none: the hello
// failed or held no list) and emits "sync-busy" when that changed the map.
void emit_sync_busy(Sync& sync, const Peer& peer, const json::array* busy);

}  // namespace qv
