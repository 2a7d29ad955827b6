/*
 * Answers the requests of paired computers and keeps the map of chats busy on them. sync_route
 * settles who is calling from the bearer token before it looks at the body, then branches on
 * `what`. A page of changes and a file piece need the journal or the disk, so they run as blocking
 * tasks through the Runtime. The cfg, index and busy locks taken here are each held in a narrow
 * scope, never across a co_await.
 */
#include "sync/sync_server.h"

#include "core/app_context.h"
#include "sync/file_places.h"
#include "sync/journal.h"
#include "sync/sync.h"
#include "sync/wire_items.h"
#include "util/json_member.h"
#include "util/runtime.h"

#include <boost/beast/http/field.hpp>

#include <algorithm>
#include <fstream>
#include <vector>

namespace qv {

namespace {

ServedResponse error_answer(unsigned status, std::string_view text) {
    return json_answer(status, json::object{{"error", text}});
}

// Sets `path` only when the item still has the hash asked for, is neither gone nor away, and its
// key resolves to a path. It does not look at the disk; read_piece finds out whether the file
// opens.
bool usable_file(Sync& sync, std::string_view key, const Item& item, std::string_view h,
                 std::optional<std::filesystem::path>& path) {
    if (item.h != h || item.gone || item.away) return false;
    path = file_key_path(sync, key);
    return path.has_value();
}

std::optional<FilePiece> read_piece(const std::filesystem::path& path, std::uint64_t from) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    in.seekg(0, std::ios::end);
    const std::streamoff end = in.tellg();
    if (!in || end < 0) return std::nullopt;
    FilePiece piece;
    piece.size = static_cast<std::uint64_t>(end);
    // Clamping keeps `piece.size - start` from wrapping. A `from` at or past the end gives an
    // empty piece with the true size, not a failure: for a 10 MiB file, 8 MiB yields the last 2
    // MiB and 10 MiB yields nothing.
    const std::uint64_t start = std::min(from, piece.size);
    in.seekg(static_cast<std::streamoff>(start), std::ios::beg);
    if (!in) return std::nullopt;
    piece.bytes.resize(static_cast<std::size_t>(std::min(piece.size - start, kFilePieceBytes)));
    in.read(piece.bytes.data(), static_cast<std::streamsize>(piece.bytes.size()));
    if (in.bad()) return std::nullopt;
    // A file that shrank after it was measured reads short without setting bad(), so the unfilled
    // tail is cut off.
    piece.bytes.resize(static_cast<std::size_t>(in.gcount()));
    return piece;
}

}  // namespace

ServedResponse json_answer(unsigned status, const json::value& value) {
    if (status < 100 || status > 999) status = 200;
    ServedResponse answer;
    answer.status = static_cast<http::status>(status);
    answer.headers.set(http::field::content_type, "application/json");
    answer.body = write_json(value);
    return answer;
}

asio::awaitable<ServedResponse> sync_route(Runtime& runtime, Sync& sync, std::string what, RequestHeaders headers,
                                           std::string body) {
    const auto token = bearer_token(headers);
    if (!token) co_return error_answer(401, "Not paired");
    const auto peer = find_peer_by_token(sync, *token);
    if (!peer) co_return error_answer(401, "Not paired");
    if (!peer->may.sync) {
        const auto [id, name] = this_device(sync);
        co_return error_answer(403, "Sync with " + peer->name + " is turned off on " + name + ".");
    }
    // A body that is not a JSON object is not refused: the request stays empty and the branches go
    // on as if its fields were left out.
    json::object request;
    if (auto parsed = parse_json(body); parsed && parsed->is_object()) request = std::move(parsed->get_object());

    if (what == "hello") {
        const std::uint64_t since = json_count(request, "since");
        auto [id, name] = this_device(sync);
        json::array busy;
        {
            auto here = sync.busy_here().lock();
            for (const std::string& chat : *here) busy.emplace_back(chat);
        }
        const std::uint64_t waiting = count_waiting(sync, since, peer->id);
        co_return json_answer(200, json::object{{"id", id}, {"name", name}, {"busy", std::move(busy)},
                                                {"waiting", waiting}});
    }
    if (what == "changes") {
        const std::uint64_t since = json_count(request, "since");
        {
            auto cfg = sync.cfg().lock();
            // `peer` is a copy, so the live entry is looked up again by id; if it has gone
            // meanwhile, nothing is recorded.
            for (Peer& paired : cfg->peers)
                if (paired.id == peer->id) {
                    paired.sent = since;
                    break;
                }
        }
        std::uint64_t limit = json_unsigned(json_member(request, "limit")).value_or(kDefaultPageItems);
        // The lower bound matters: with 0, changes_task would stop at the first item yet answer
        // the journal's own seq as `next`, and the caller would skip items it never got.
        limit = std::clamp<std::uint64_t>(limit, 1, kMostPageItems);
        auto text = co_await runtime.settle_blocking(
            "answering a page of changes", [&sync, since, limit] { return changes_task(sync, since, limit); });
        if (!text) co_return error_answer(500, text.error());
        ServedResponse answer = json_answer(200, json::object());
        answer.body = std::move(*text);
        co_return answer;
    }
    if (what == "file") {
        std::string k(json_text_or_empty(request, "k"));
        std::string h(json_text_or_empty(request, "h"));
        const std::uint64_t from = json_count(request, "from");
        auto piece = co_await runtime.settle_blocking("serving a file to a paired computer",
                                                      [&sync, &k, &h, from] { return file_out_task(sync, k, h, from); });
        // A task that failed and a file that cannot be served get the same answer.
        if (!piece || !*piece) co_return error_answer(404, "Not here");
        ServedResponse answer;
        answer.status = http::status::ok;
        // The size of the whole file, not of this piece; sync_files compares its offset with it to
        // know when to stop asking.
        answer.headers.set("x-size", std::to_string((*piece)->size));
        answer.body = std::move((*piece)->bytes);
        co_return answer;
    }
    if (what == "poke") {
        sync.wake().signal();
        co_return json_answer(200, json::object());
    }
    co_return error_answer(404, "No such thing");
}

std::string changes_task(Sync& sync, std::uint64_t since, std::size_t limit) {
    auto journal = sync.index().lock();
    std::string items;
    std::size_t selected = 0;
    // Holds only when no item follows `since`; otherwise the walk overwrites it. With items at 12,
    // 15 and 20, `since` 10 and `limit` 2 give `next` 15 and `more` true, and the following page
    // starts at 20.
    std::uint64_t next = std::max(since, journal->seq());
    bool more = false;
    bool first = true;
    journal->for_each_after(since, [&](std::string_view key, const Item& item) {
        // Tested before counting, so `more` is true only when a further item exists; exactly
        // `limit` items leave it false.
        if (selected == limit) {
            more = true;
            return false;
        }
        // An item that append_item_for_wire declines still counts and still moves `next`, so the
        // caller gets past it. A page may therefore hold fewer items than `limit`, or none, while
        // `more` is true.
        ++selected;
        next = item.seq;
        // Taken before the comma, so that a declined item's comma and any half-written text are
        // cut away together.
        const std::size_t before = items.size();
        if (!first) items.push_back(',');
        if (append_item_for_wire(items, sync, key, item)) first = false;
        else items.resize(before);
        return true;
    });
    std::string out = "{\"items\":[";
    out += items;
    out += "],\"next\":";
    out += std::to_string(next);
    out += more ? ",\"more\":true}" : ",\"more\":false}";
    return out;
}

std::optional<FilePiece> file_out_task(Sync& sync, std::string_view k, std::string_view h, std::uint64_t from) {
    std::optional<std::filesystem::path> path;
    {
        auto journal = sync.index().lock();
        const Item* item = journal->find(k);
        if (!item || !usable_file(sync, k, *item, h, path)) {
            path.reset();
            // Equal hashes stand for equal content, so another item can supply the bytes when the
            // key asked for cannot. The first match is kept.
            journal->for_each_with_prefix("x/", [&](std::string_view key, const Item& other) {
                if (!path && key.size() > 2) usable_file(sync, key, other, h, path);
            });
        }
    }
    // The index lock is already released here, so a slow disk does not hold up the journal.
    if (!path) return std::nullopt;
    return read_piece(*path, from);
}

void emit_sync_busy(Sync& sync, const Peer& peer, const json::array* busy) {
    json::object payload;
    {
        auto there = sync.busy_there().lock();
        const auto before = *there;
        // The peer's entries are dropped and rebuilt from its list, so a null `busy` just clears
        // them. A chat also listed under another device passes to this peer.
        std::erase_if(*there, [&](const auto& entry) { return entry.second.first == peer.id; });
        if (busy)
            for (const json::value& chat : *busy)
                if (chat.is_string()) (*there)[std::string(chat.get_string())] = {peer.id, peer.name};
        // Names are compared too, so a renamed peer with the same chats still causes an event.
        if (*there == before) return;
        for (const auto& [chat, device] : *there) payload[chat] = device.second;
    }
    if (AppContext* app = sync.app_handle()) app->shell().emit("sync-busy", payload);
}

}  // namespace qv
