// The device server's life: starting it on 127.0.0.1 and the Tailscale
// address, stopping it with every device connection, the keeper that keeps
// it serving while the switch is on, and the events that report it.
#pragma once

#include "answer/relay.h"
#include "core/app_context.h"
#include "sync/devices.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace qv {

inline constexpr std::string_view kTestRunNoNetworkText = "A test run has no network";
inline constexpr std::string_view kTailscaleOffText =
    "Tailscale is off on this computer, so your devices cannot reach it. Start Tailscale: Quorvane tries again "
    "every minute.";
// When Tailscale's command is in none of its places, the address is not just off.
inline constexpr std::string_view kTailscaleMissingText =
    "Tailscale is not installed on this computer, so your devices cannot reach it. Install Tailscale: Quorvane "
    "tries again every minute.";

// Builds the shared record of remote access over the app and its Sync.
[[nodiscard]] std::shared_ptr<RemoteState> make_remote_state(AppContext& app, std::shared_ptr<Sync> sync);

// Starts the server afresh (stopping a running one first); a sentence for
// the user when it cannot serve. Emits nothing.
[[nodiscard]] asio::awaitable<std::expected<void, std::string>> start_remote_server(
    std::shared_ptr<RemoteState> remote);

// Starts the server only when it does not serve; after a start it turns the
// switch on and emits the serving state.
[[nodiscard]] asio::awaitable<std::expected<void, std::string>> ensure_remote_server(
    std::shared_ptr<RemoteState> remote);

// Stops serving: every device socket gets {"ev": "bye", "data": "off"} and
// ends, the open pairing code is voided. Gives the record taken out.
std::optional<ServingRecord> end_remote_sessions(RemoteState& remote);

// Ends the open sockets of one device with {"ev": "bye", "data": reason}.
void bye_device(RemoteState& remote, std::string_view device_id, std::string_view reason);

// Starts the server when the switch is on, again every minute while it
// does not serve, and anew when the Tailscale address changes. Never ends.
asio::awaitable<void> remote_server_keeper(std::shared_ptr<RemoteState> remote);

// The event `remote` {"what": "state", "serving"} to the main window.
void emit_remote_serving(RemoteState& remote);

// Sends the event to the window "main" alone; nothing when it does not exist.
void emit_to_main(AppContext& app, std::string_view event, const json::value& payload);

// The remote switch in devices.json, stored and saved under the Sync lock.
// A save that fails is logged; the switch holds in memory and goes out with
// the next save of devices.json.
void set_remote_on(RemoteState& remote, bool on);

[[nodiscard]] bool remote_switch_on(RemoteState& remote);

// At quit: stops serving and removes this program's https serve setting,
// so that no relay is left to a port another program may take; waits for
// Tailscale at most kExitWait. Removes nothing in a test run.
void end_remote_access_at_exit(AppContext& app);
inline constexpr auto kExitWait = std::chrono::seconds(20);

#ifdef QUORVANE_TEST_BUILD
// The keeper's pause between passes, a minute unless a test shortens it.
void set_keeper_pause_for_tests(std::chrono::milliseconds pause);
#endif

}  // namespace qv
