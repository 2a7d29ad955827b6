/*
 * Switches remote access on and off, opens pairing codes and builds the record that shows the
 * result. remote_set starts or ends the server, saves the switch, stores the problem or clears it,
 * and only then reads the record, so its answer shows the outcome of this very call. remote_code
 * makes sure of a server before it opens a code. Both work on the shared RemoteState, whose
 * serving record, problem and settings each have a lock of their own; where locks nest, the
 * serving lock is taken first.
 */
#include "remote/remote_switch.h"

#include "remote/device_server.h"
#include "remote/pairing.h"
#include "remote/tailscale.h"
#include "sync/devices.h"
#include "sync/sync.h"

namespace qv {

namespace {

// remote_set waits for the command before it saves the switch and answers, so this limit also
// bounds how long turning off can hang on it.
constexpr int kServeOffLimitSeconds = 10;

// An empty `problem` clears the earlier one, which is how a successful switch removes an old
// message.
void set_problem(RemoteState& remote, std::optional<std::string> problem) {
    std::lock_guard lock(remote.problem_lock);
    remote.problem = std::move(problem);
}

std::string socket_text(const asio::ip::tcp::endpoint& endpoint) {
    const auto address = endpoint.address();
    const std::string ip = address.to_string();
    // The brackets keep the colons of an IPv6 address apart from the one before the port.
    return (address.is_v6() ? "[" + ip + "]" : ip) + ":" + std::to_string(endpoint.port());
}

// Reads the shared serving record, so the caller must hold the serving lock; both callers here do.
std::optional<PairingAddresses> addresses_of(const std::optional<ServingRecord>& serving) {
    if (!serving) return std::nullopt;
    return PairingAddresses{.http = serving->http, .https = serving->https, .addr = socket_text(serving->addr)};
}

// The switch as devices.json keeps it; the reason when it cannot be saved.
std::optional<std::string> store_switch(RemoteState& remote, bool on) {
    // The settings stay locked until the file is written, so no other change can come between the
    // new value and its save. A failed save leaves the new value in memory.
    auto cfg = remote.sync->cfg().lock();
    cfg->on = on;
    auto saved = save_devices(*remote.sync, *cfg);
    if (saved) return std::nullopt;
    return std::string(kCouldNotSave) + saved.error();
}

}  // namespace

json::value remote_state_record(RemoteState& remote) {
    // Held to the end, because `serving` below is a reference into the shared state and not a
    // copy. Code that already holds the settings or problem lock must not call this, or the lock
    // order turns round.
    std::lock_guard serving_lock(remote.serving_lock);
    const auto digits = open_pairing_digits(remote);
    bool on = false;
    json::array devices;
    {
        auto cfg = remote.sync->cfg().lock();
        on = cfg->on;
        for (const Peer& peer : cfg->peers) {
            // Paired computers are in the same list; only browsers belong in this record.
            if (peer.kind != kBrowserKind) continue;
            devices.push_back(json::object{{"id", peer.id},
                                           {"name", peer.name},
                                           {"added", peer.added},
                                           {"seen", peer.seen},
                                           {"may", may_json(peer.may)}});
        }
    }
    const auto& serving = remote.serving;
    std::optional<std::string> problem;
    {
        std::lock_guard problem_lock(remote.problem_lock);
        problem = remote.problem;
    }
    json::value code = nullptr;
    if (digits) {
        auto record = pairing_code_record(remote, *digits, addresses_of(serving));
        // If the QR code cannot be drawn, `code` stays null and the rest of the record is still
        // given.
        if (record) code = std::move(*record);
    }
    json::object state;
    state["on"] = on;
    state["serving"] = serving.has_value();
    state["http"] = serving ? json::value(serving->http) : json::value(nullptr);
    state["https"] = serving && serving->https ? json::value(*serving->https) : json::value(nullptr);
    state["note"] = serving ? serving->note : std::string();
    state["problem"] = problem ? json::value(*problem) : json::value(nullptr);
    state["devices"] = std::move(devices);
    state["code"] = std::move(code);
    return state;
}

asio::awaitable<json::value> remote_set(std::shared_ptr<RemoteState> remote, bool on) {
    std::optional<std::string> problem;
    if (on) {
        // The switch is saved as on only after the server has started, so a failed start does not
        // leave it on.
        auto started = co_await start_remote_server(remote);
        if (started) {
            problem = store_switch(*remote, true);
        } else {
            problem = started.error();
            // The start's failure is what the user is told; a failed save of the switch is logged.
            set_remote_on(*remote, false);
        }
    } else {
        // Three cases follow: a server that had https needs its relay turned off, one without
        // https has nothing to remove, and when nothing was serving a leftover setting is looked
        // for.
        auto taken = end_remote_sessions(*remote);
        if (taken && taken->https) {
            if (auto cli = find_tailscale_cli()) {
                std::vector<std::string> off = {"serve", "--https=" + std::to_string(https_port), "off"};
                // Turning off always succeeds: a failing "off" leaves only a relay to a closed port.
                (void)co_await run_tailscale(*cli, std::move(off), kServeOffLimitSeconds);
            }
        } else if (!taken) {
            // An earlier run may have left its https relay to our port behind.
            co_await remove_own_serve_setting();
        }
        problem = store_switch(*remote, false);
    }
    set_problem(*remote, std::move(problem));
    emit_remote_serving(*remote);
    co_return remote_state_record(*remote);
}

asio::awaitable<std::expected<json::value, std::string>> remote_code(std::shared_ptr<RemoteState> remote) {
    auto serving = co_await ensure_remote_server(remote);
    if (!serving) co_return std::unexpected(std::move(serving.error()));
    // Awaited before the code is opened and for its effect only: the addresses are read afresh
    // from the serving record below.
    co_await tailscale_https_address(remote);
    const std::string digits = open_new_pairing_code(*remote);
    // Taken after the last co_await, so the lock is never held across a suspension. If the server
    // has stopped meanwhile, the record is made without addresses.
    std::lock_guard lock(remote->serving_lock);
    co_return pairing_code_record(*remote, digits, addresses_of(remote->serving));
}

}  // namespace qv
