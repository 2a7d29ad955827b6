// The device socket: one WebSocket per open remote page. The device sends
// commands {id, cmd, args} and gets {id, ok} or {id, err}; this computer
// pushes {ev, data} to it. Every frame for a device goes through its
// connection's one queue and one writer, so nothing here waits for a device.
#pragma once

#include "answer/relay.h"
#include "remote/router.h"
#include "util/http_server.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace qv {

// Past this much queued text a connection ends as if broken (the page then
// catches up with "load"), so that no device can grow this computer's memory.
inline constexpr std::size_t kSocketQueueLimit = 64 * 1024 * 1024;
// How long the end of a connection waits for its last frames (a "bye") to go out.
inline constexpr std::chrono::seconds kSocketDrainWait{5};
// Open sockets past these make room for a new one: the device's own oldest,
// or, past the second, the oldest of the device that holds the most. A
// device's pages (tabs, a phone and its home-screen app) need a few.
inline constexpr std::size_t kSocketsPerDevice = 8;
inline constexpr std::size_t kSocketsInAll = 64;

// The frames of one connection, from any thread to its one writer.
class FrameQueue {
public:
    // `overflow` runs once, outside the queue's lock, when a push would pass
    // `limit` queued bytes; the queue is then closed and emptied.
    FrameQueue(std::size_t limit, std::function<void()> overflow);

    // False when the queue is closed (the frame is dropped).
    bool push(std::string frame);
    // Frames already queued stay readable; later pushes are dropped.
    void close();
    // Closes the queue and drops what it holds.
    void abandon();
    // Whether a push passed the limit.
    [[nodiscard]] bool overflowed() const;
    // The next frame, or none once the queue is closed and empty. One reader, on a strand.
    [[nodiscard]] asio::awaitable<std::optional<std::string>> pop();

private:
    mutable std::mutex m_lock;
    std::deque<std::string> m_frames;
    std::size_t m_bytes = 0;
    std::size_t m_limit;
    std::function<void()> m_overflow;
    std::optional<CancelToken> m_waiter;
    bool m_closed = false;
    bool m_overflowed = false;
};

// GET /ws: the WebSocket layer's own refusal of a bad opening, 401 "Pair
// this device first", 403 "Not from this page", or the upgrade to a session.
// The device cookie counts only from the page's own origin (after "://" it
// equals the Host); any other origin of this tailnet must offer the token
// beside "quorvane" in the subprotocol.
[[nodiscard]] asio::awaitable<ServedResponse> remote_socket_upgrade(std::shared_ptr<RemoteState> remote,
                                                                    ServedRequest request);

// Runs one connection from its upgrade to its end.
[[nodiscard]] asio::awaitable<void> remote_socket_session(std::shared_ptr<RemoteState> remote, std::string device_id,
                                                          std::shared_ptr<WebSocketStream> socket);

// Writes the queued frames in order, then closes the socket; ends at once
// when a write fails. Must run on the socket's strand.
[[nodiscard]] asio::awaitable<void> socket_writer(std::shared_ptr<WebSocketStream> socket,
                                                  std::shared_ptr<FrameQueue> queue);

// Runs one command and queues its answer; dropped when the connection is gone.
[[nodiscard]] asio::awaitable<void> remote_command_task(std::shared_ptr<RemoteState> remote,
                                                        std::shared_ptr<FrameQueue> queue, std::uint64_t connection,
                                                        json::value id, std::string cmd, json::value args);

// {"id", "ok": value} for a value, {"id", "err": text} for a failure.
[[nodiscard]] std::string send_socket_reply(const json::value& id,
                                            const std::expected<json::value, std::string>& result);

// The route GET /ws.
[[nodiscard]] Route device_socket_route(const std::shared_ptr<RemoteState>& remote);

#ifdef QUORVANE_TEST_BUILD
using SocketCommandRunner = std::function<asio::awaitable<std::expected<json::value, std::string>>(
    std::shared_ptr<RemoteState> remote, std::uint64_t connection, std::string cmd, json::value args)>;
// Replaces the socket command table; an empty runner brings it back.
void set_socket_command_runner_for_tests(SocketCommandRunner runner);
// Answers that found their connection gone, since the start.
[[nodiscard]] std::size_t dropped_socket_answers_for_tests();
#endif

}  // namespace qv
