/*
 * Starts the server that other devices reach, watches it and ends it. start_remote_server first
 * ends whatever ran before, then opens a loopback and a Tailscale listener and publishes one
 * ServingRecord whose stop token closes both. ensure_remote_server adds the saved switch and the
 * event to the main window, while remote_server_keeper restarts a server that is missing or whose
 * address moved. The parts of RemoteState have locks of their own, and only start_lock is held
 * across an await.
 */
#include "remote/device_server.h"

#include "remote/device_view.h"
#include "remote/headers.h"
#include "remote/router.h"
#include "remote/tailscale.h"
#include "sync/sync.h"
#include "util/http_server.h"
#include "util/runtime.h"

#include <atomic>
#include <future>
#include <utility>
#include <vector>

namespace qv {

namespace {

// Milliseconds between two rounds of the keeper, one minute by default. Atomic because the test
// setter may change it while the keeper runs.
std::atomic<std::int64_t> g_keeper_pause_ms{60'000};

bool is_loopback(const asio::ip::tcp::endpoint& endpoint) { return is_loopback_peer(endpoint.address()); }

std::string bye_frame(std::string_view reason) {
    return write_json(json::object{{"ev", "bye"}, {"data", reason}});
}

// Queues the bye and ends each connection, outside the table's mutex: an
// ending connection takes that mutex to leave the table.
void say_bye(std::vector<DeviceSocket> sockets, std::string_view reason) {
    if (sockets.empty()) return;
    const std::string frame = bye_frame(reason);
    for (auto& socket : sockets) {
        // A queue already closed drops the bye; the connection ends all the same.
        if (socket.send) (void)socket.send(frame);
        socket.cancel.cancel();
    }
}

std::string port_text(std::string_view address, std::string_view error) {
    return "Quorvane could not use port " + std::to_string(device_server_port) + " on " + std::string(address) +
           ": " + std::string(error);
}

std::optional<std::string> current_problem(RemoteState& remote) {
    std::lock_guard guard(remote.problem_lock);
    return remote.problem;
}

void set_problem(RemoteState& remote, std::optional<std::string> problem) {
    std::lock_guard guard(remote.problem_lock);
    remote.problem = std::move(problem);
}

}  // namespace

std::shared_ptr<RemoteState> make_remote_state(AppContext& app, std::shared_ptr<Sync> sync) {
    auto remote = std::make_shared<RemoteState>();
    remote->shell = &app.shell();
    remote->app = &app;
    remote->sync = std::move(sync);
    return remote;
}

void emit_to_main(AppContext& app, std::string_view event, const json::value& payload) {
    Shell& shell = app.shell();
    if (!shell.has_window("main")) return;
    shell.emit_to("main", event, payload);
}

void emit_remote_serving(RemoteState& remote) {
    bool serving = false;
    {
        std::lock_guard guard(remote.serving_lock);
        serving = remote.serving.has_value();
    }
    if (remote.app) emit_to_main(*remote.app, "remote", json::object{{"what", "state"}, {"serving", serving}});
}

void set_remote_on(RemoteState& remote, bool on) {
    // The lock stays held through the save, so the file gets the value set here and not a later
    // change.
    auto cfg = remote.sync->cfg().lock();
    cfg->on = on;
    save_devices_or_log(*remote.sync, *cfg, "the remote switch");
}

bool remote_switch_on(RemoteState& remote) { return remote.sync->cfg().lock()->on; }

std::optional<ServingRecord> end_remote_sessions(RemoteState& remote) {
    std::optional<ServingRecord> taken;
    {
        std::lock_guard guard(remote.serving_lock);
        // Moving out of an optional leaves it holding a value, so after a plain move a server
        // would still seem to run; the exchange empties it.
        taken = std::exchange(remote.serving, std::nullopt);
    }
    if (remote.sync) set_serving(*remote.sync, std::nullopt);
    if (taken) taken->stop_token.cancel();
    std::vector<DeviceSocket> sockets;
    {
        std::lock_guard guard(remote.device_sockets_lock);
        for (auto& [connection, socket] : remote.device_sockets) sockets.push_back(std::move(socket));
        remote.device_sockets.clear();
    }
    say_bye(std::move(sockets), "off");
    {
        std::lock_guard guard(remote.pairing_lock);
        // A restart passes here too, so a pairing code given out before it is gone afterwards.
        remote.pairing.code.reset();
    }
    return taken;
}

void bye_device(RemoteState& remote, std::string_view device_id, std::string_view reason) {
    std::vector<DeviceSocket> sockets;
    {
        std::lock_guard guard(remote.device_sockets_lock);
        // One device may hold several sockets, so the walk goes on after a match, from the entry
        // that erase returns. For an id without sockets nothing is sent.
        for (auto entry = remote.device_sockets.begin(); entry != remote.device_sockets.end();) {
            if (entry->second.device_id == device_id) {
                sockets.push_back(std::move(entry->second));
                entry = remote.device_sockets.erase(entry);
            } else {
                ++entry;
            }
        }
    }
    say_bye(std::move(sockets), reason);
}

asio::awaitable<std::expected<void, std::string>> start_remote_server(std::shared_ptr<RemoteState> remote) {
    // Starts run one at a time: the lock is held until this coroutine returns, so the keeper and
    // ensure_remote_server cannot open the same port together.
    auto locking = remote->start_lock.lock();
    auto held = co_await std::move(locking);
    // The earlier start's record goes with it: this start makes its own.
    (void)end_remote_sessions(*remote);
    reset_device_view(*remote);
    // The old sessions are already gone at this point, so a failure from here to the second
    // listener leaves no server running, even where one ran before.
    if (remote->app->test_run()) co_return std::unexpected(std::string(kTestRunNoNetworkText));
    const auto tailnet = tailscale_ip();
    if (!tailnet) {
        const auto why = find_tailscale_cli() ? kTailscaleOffText : kTailscaleMissingText;
        co_return std::unexpected(std::string(why));
    }
    const std::string tailnet_text = tailnet->to_string();

    Runtime& runtime = remote->app->runtime();
    HttpHandler router = remote_router(remote);
    auto options_for = [&remote](std::string address) {
        HttpServerOptions options;
        options.address = std::move(address);
        options.port = device_server_port;
        options.check_head = remote_head_checker(remote);
        options.max_unknown_per_address = kStrangerConnectionsPerAddress;
        return options;
    };
    auto loopback = HttpServer::start(runtime, options_for("127.0.0.1"), router);
    if (!loopback) co_return std::unexpected(port_text("127.0.0.1", loopback.error()));
    auto on_tailnet = HttpServer::start(runtime, options_for(tailnet_text), router);
    // The stop token that closes both listeners does not exist yet, so the loopback one is stopped
    // by hand; left running, it would hold the port against the next try.
    if (!on_tailnet) {
        (*loopback)->stop();
        co_return std::unexpected(port_text(tailnet_text, on_tailnet.error()));
    }

    ServingRecord record;
    record.addr = asio::ip::tcp::endpoint(asio::ip::address(*tailnet), device_server_port);
    record.http = "http://" + tailnet_text + ":" + std::to_string(device_server_port);
    // The listeners live until the token is cancelled.
    record.stop_token.on_cancel([servers = std::vector{*loopback, *on_tailnet}] {
        for (const auto& server : servers) server->stop();
    });
    const auto addr = record.addr;
    {
        std::lock_guard guard(remote->serving_lock);
        remote->serving = std::move(record);
    }
    set_serving(*remote->sync, addr);
    set_problem(*remote, std::nullopt);

    bool may_use_remote = false;
    {
        // The cfg lock is let go before the await. The https address is asked for only when some
        // paired device may use remote control, and its outcome is not looked at, since the server
        // already runs.
        auto cfg = remote->sync->cfg().lock();
        for (const Peer& peer : cfg->peers) may_use_remote = may_use_remote || peer.may.remote;
    }
    if (may_use_remote) co_await tailscale_https_address(remote);
    co_return std::expected<void, std::string>();
}

asio::awaitable<std::expected<void, std::string>> ensure_remote_server(std::shared_ptr<RemoteState> remote) {
    {
        std::lock_guard guard(remote->serving_lock);
        // A running server counts as success, with the switch untouched and no event sent. A
        // failed start leaves the saved switch as it was too.
        if (remote->serving) co_return std::expected<void, std::string>();
    }
    auto started = co_await start_remote_server(remote);
    if (!started) co_return started;
    set_remote_on(*remote, true);
    emit_remote_serving(*remote);
    co_return started;
}

asio::awaitable<void> remote_server_keeper(std::shared_ptr<RemoteState> remote) {
    for (;;) {
        std::optional<asio::ip::tcp::endpoint> addr;
        {
            std::lock_guard guard(remote->serving_lock);
            if (remote->serving) addr = remote->serving->addr;
        }
        bool moved = false;
        // Having no Tailscale address right now counts as not moved, so a short outage does not
        // tear down a running server; a different address does.
        if (addr && !is_loopback(*addr)) {
            const auto now = tailscale_ip();
            moved = now && asio::ip::address(*now) != addr->address();
        }
        if (remote_switch_on(*remote) && (!addr || moved)) {
            // Read before the start, because a successful start clears the problem. With no
            // problem at first, then failures A, A, B and a success, the window is told of the
            // first A, of B and of the success.
            const auto before = current_problem(*remote);
            auto started = co_await start_remote_server(remote);
            set_problem(*remote, started ? std::nullopt : std::optional(started.error()));
            // A start that keeps failing the same way is reported once.
            if (started || !before || started.error() != *before) emit_remote_serving(*remote);
        }
        co_await sleep_for(std::chrono::milliseconds(g_keeper_pause_ms.load()));
    }
}

void end_remote_access_at_exit(AppContext& app) {
    auto remote = app.state<RemoteState>();
    if (!remote) return;
    // Its https setting, if any, is taken out below whatever the record says.
    (void)end_remote_sessions(*remote);
    if (app.test_run()) return;
    // Shared with the task, which may still be running after the wait gives up and this function
    // has returned. The wait blocks this thread, so the task needs another one to finish in time.
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    app.runtime().spawn("removing the https serve setting", [done]() -> asio::awaitable<void> {
        co_await remove_own_serve_setting();
        done->set_value();
    });
    // A Tailscale that does not answer in time keeps the setting; the quit goes on.
    (void)finished.wait_for(kExitWait);
}

#ifdef QUORVANE_TEST_BUILD
void set_keeper_pause_for_tests(std::chrono::milliseconds pause) { g_keeper_pause_ms.store(pause.count()); }
#endif

}  // namespace qv
