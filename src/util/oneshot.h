// A channel for exactly one value, from any thread to one coroutine:
//     auto [sender, receiver] = make_oneshot<Reply>();
// Dropping the sender without sending closes the channel.
#pragma once

#include "util/cancel.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace qv {

namespace asio = boost::asio;

namespace detail {
template<class T>
struct OneshotState;
}

template<class T>
class OneshotReceiver;

template<class T>
class OneshotSender {
public:
    OneshotSender(OneshotSender&&) noexcept = default;
    OneshotSender& operator=(OneshotSender&& other) noexcept {
        close();
        m_state = std::move(other.m_state);
        return *this;
    }
    ~OneshotSender() { close(); }

    // Thread-safe. False when a value was already sent or the receiver is
    // gone; `value` is then dropped.
    bool send(T value);

private:
    template<class U>
    friend std::pair<OneshotSender<U>, OneshotReceiver<U>> make_oneshot();
    explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> state) : m_state(std::move(state)) {}
    void close() noexcept;

    std::shared_ptr<detail::OneshotState<T>> m_state;
};

template<class T>
class OneshotReceiver {
public:
    OneshotReceiver(OneshotReceiver&&) noexcept = default;
    OneshotReceiver& operator=(OneshotReceiver&& other) noexcept {
        close();
        m_state = std::move(other.m_state);
        return *this;
    }
    ~OneshotReceiver() { close(); }

    // The value once it is sent; none when the sender was dropped without
    // sending or the value was already taken. Raceable with `operator||`: a
    // receive that loses ends with `operation_aborted` and leaves a value
    // that arrived meanwhile for the next receive. The receiver may be
    // destroyed while a receive is pending.
    [[nodiscard]] asio::awaitable<std::optional<T>> receive() const { return receive_from(m_state); }

private:
    template<class U>
    friend std::pair<OneshotSender<U>, OneshotReceiver<U>> make_oneshot();
    explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> state) : m_state(std::move(state)) {}
    void close() noexcept;
    static asio::awaitable<std::optional<T>> receive_from(std::shared_ptr<detail::OneshotState<T>> state);

    std::shared_ptr<detail::OneshotState<T>> m_state;
};

template<class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> make_oneshot() {
    auto state = std::make_shared<detail::OneshotState<T>>();
    return {OneshotSender<T>(state), OneshotReceiver<T>(state)};
}

namespace detail {

template<class T>
struct OneshotState {
    std::mutex mutex;
    std::optional<T> value;
    bool sent = false;
    bool receiver_gone = false;
    // Cancelled once the receiver has something to see: a value or the end.
    CancelToken settled;
};

}  // namespace detail

template<class T>
bool OneshotSender<T>::send(T value) {
    if (!m_state) return false;
    {
        std::lock_guard lock(m_state->mutex);
        if (m_state->sent || m_state->receiver_gone) return false;
        m_state->value.emplace(std::move(value));
        m_state->sent = true;
    }
    m_state->settled.cancel();
    return true;
}

template<class T>
void OneshotSender<T>::close() noexcept {
    if (m_state) m_state->settled.cancel();
}

template<class T>
void OneshotReceiver<T>::close() noexcept {
    if (!m_state) return;
    std::optional<T> dropped;
    std::lock_guard lock(m_state->mutex);
    m_state->receiver_gone = true;
    dropped.swap(m_state->value);
}

template<class T>
asio::awaitable<std::optional<T>> OneshotReceiver<T>::receive_from(std::shared_ptr<detail::OneshotState<T>> state) {
    if (!state) co_return std::nullopt;
    co_await state->settled.wait();
    // The value may have arrived in the same instant as the cancel of a lost
    // race; it then stays for a later receive.
    const auto cancellation = co_await asio::this_coro::cancellation_state;
    if (cancellation.cancelled() != asio::cancellation_type::none)
        throw boost::system::system_error(asio::error::operation_aborted);
    std::lock_guard lock(state->mutex);
    co_return std::exchange(state->value, std::nullopt);
}

}  // namespace qv
