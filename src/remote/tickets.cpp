/*
 * Covers both ends of opening one paired computer's pages from another. On the computer being
 * opened, ticket_request hands out a ticket and files it in remote.tickets under its SHA-256, and
 * take_ticket later redeems it by hashing what it is given. On the asking computer, remote_open
 * fetches a ticket from the peer, builds the pair page's address around it and has the main thread
 * start the browser. Every access to the table here holds tickets_lock.
 */
#include "remote/tickets.h"

#include "models/side_calls.h"
#include "remote/headers.h"
#include "remote/pairing.h"
#include "sync/rounds.h"
#include "sync/sync.h"
#include "sync/tokens.h"
#include "util/hash.h"
#include "util/oneshot.h"
#include "util/percent.h"
#include "util/test_limits.h"

#include <algorithm>

namespace qv {

namespace {

using Clock = std::chrono::steady_clock;

std::string remote_off_text(std::string_view here, std::string_view asking) {
    return "Remote control is off for this computer on " + std::string(here) + ". Turn it on there: Devices, " +
           std::string(asking) + ".";
}

}  // namespace

std::chrono::milliseconds ticket_life() { return shortened_in_tests("QUORVANE_TICKET_MS", kTicketLife); }

ServedResponse ticket_request(RemoteState& remote, const RouteRequest& request) {
    const auto token = bearer_token(request.http.base());
    // A missing token and one that matches no peer both end in the same 401.
    const auto computer = token ? find_peer_by_token(*remote.sync, *token) : std::nullopt;
    if (!computer) return secure_json_answer(http::status::unauthorized, json::object{{"error", kNotPairedText}});
    if (!computer->may.remote) {
        const std::string here = this_device(*remote.sync).second;
        return secure_json_answer(http::status::forbidden,
                                  json::object{{"error", remote_off_text(here, computer->name)}});
    }
    std::string ticket = new_device_token();
    const auto now = Clock::now();
    {
        std::lock_guard guard(remote.tickets_lock);
        // Tickets that nobody redeems leave the table only here, so without this sweep they would
        // pile up. A deadline equal to now counts as expired, as in take_ticket: with a life of 60
        // s, a ticket issued at second 10 is dead at second 70 exactly.
        std::erase_if(remote.tickets, [&](const auto& entry) { return entry.second.deadline <= now; });
        // The table holds only the hash; the ticket's plain text leaves in the answer and is not
        // kept in the table.
        remote.tickets.insert_or_assign(sha256_hex(ticket),
                                        RemoteState::Ticket{.computer = computer->id, .deadline = now + ticket_life()});
    }
    return secure_json_answer(http::status::ok, json::object{{"ticket", ticket}});
}

std::optional<std::string> take_ticket(RemoteState& remote, std::string_view ticket) {
    std::lock_guard guard(remote.tickets_lock);
    auto found = remote.tickets.find(sha256_hex(ticket));
    if (found == remote.tickets.end()) return std::nullopt;
    // Moved out first, because erasing the entry destroys it. Lookup and erasure share one lock,
    // so two callers with the same ticket can't both get it.
    RemoteState::Ticket taken = std::move(found->second);
    remote.tickets.erase(found);
    // Checked after the erasure, so a late ticket is used up as well.
    if (Clock::now() >= taken.deadline) return std::nullopt;
    return std::move(taken.computer);
}

std::size_t ticket_count(RemoteState& remote) {
    std::lock_guard guard(remote.tickets_lock);
    return remote.tickets.size();
}

asio::awaitable<std::expected<void, std::string>> remote_open(std::shared_ptr<RemoteState> remote, std::string id) {
    std::optional<Peer> computer;
    {
        // The peer is copied and the block closed before the first co_await, so the settings lock
        // is not held while the network is slow.
        auto cfg = remote->sync->cfg().lock();
        for (const Peer& peer : cfg->peers)
            if (peer.id == id && peer.is_computer()) {
                computer = peer;
                break;
            }
    }
    if (!computer) co_return std::unexpected(std::string(kComputerGoneText));
    Runtime& runtime = remote->app->runtime();
    auto asking = send_peer_request(runtime, *computer, "/ticket", json::object());
    auto answer = co_await std::move(asking);
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    const json::value said = body_json(*answer);
    const json::object* object = said.if_object();
    const json::value* given = object ? object->if_contains("ticket") : nullptr;
    // Without a ticket the pair page would only ask for a code.
    if (!given || !given->is_string() || given->get_string().empty())
        co_return std::unexpected(std::string(kOddAnswerText));
    // Only unreserved characters stay as they are, so that no answer can reach past the fragment.
    const std::string ticket = percent_encode(given->get_string(), is_unreserved);

    // Browsers keep the part after "#" to themselves, so the ticket is not in the page request.
    auto forming = peer_url(runtime, computer->addr, "/pair#ticket=" + ticket);
    auto address = co_await std::move(forming);
    if (!address) co_return std::unexpected(std::move(address.error()));
    // A test run still reports a failed request or address; only the browser is skipped.
    if (remote->app->test_run()) co_return std::expected<void, std::string>();
    // The browser is started on the main thread; this task waits for its
    // outcome without holding a thread.
    Shell& shell = remote->app->shell();
    auto [sender, receiver] = make_oneshot<std::expected<void, std::string>>();
    // The closure owns the address, since it may run after this coroutine's frame is gone. The
    // shared_ptr keeps it copyable even if the sender can only be moved.
    shell.post_to_main([&shell, address = std::move(*address), sender = std::make_shared<decltype(sender)>(std::move(sender))] {
        // A command whose task has ended has nobody to tell.
        (void)sender->send(shell.open_in_browser(address));
    });
    auto opening = receiver.receive();
    auto opened = co_await std::move(opening);
    // A main loop that ended before it ran the opening: the program is quitting.
    if (!opened) co_return std::unexpected(std::string(kClosingText));
    // Carries the browser's own outcome, which may still be an error.
    co_return std::move(*opened);
}

}  // namespace qv
