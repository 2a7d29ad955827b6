// `CancelToken`: the one way work is told to stop. A token is a cheap handle
// to shared state; every copy sees the same cancel.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <cstddef>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>

namespace qv {

namespace asio = boost::asio;

namespace detail {
struct CancelState;
}

class CancelToken {
public:
    // A fresh token, not cancelled.
    CancelToken();

    // Copies only: a move would leave an empty handle behind, and a token is
    // often moved into a lambda while the original is still used.
    CancelToken(const CancelToken&) = default;
    CancelToken& operator=(const CancelToken&) = default;

    // Idempotent and callable from any thread. Wakes every pending wait, then
    // runs the callbacks in the order they were registered, on this thread,
    // outside the token's lock.
    void cancel() const noexcept;
    [[nodiscard]] bool is_cancelled() const noexcept;

    // A new token that is cancelled with this one (at once when this one
    // already is), also after the tokens in between are gone. Cancelling the
    // child leaves this one alone. Neither keeps the other alive.
    [[nodiscard]] CancelToken child() const;

    // Completes when the token is cancelled, at once when it already is;
    // otherwise waits for ever. Meant to be raced with `operator||`: when it
    // loses, it withdraws and ends with `operation_aborted`. Must be awaited
    // on a strand or a single-threaded executor, as every Runtime task is.
    [[nodiscard]] asio::awaitable<void> wait() const;

    // Runs `callback` once when the token is cancelled, or at once on this
    // thread when it already is (and then gives 0). A callback must not
    // throw; an exception from one is reported and dropped.
    std::size_t on_cancel(std::function<void()> callback) const;
    // After this returns the callback will not run and is not running
    // (unless called from inside it), so it may wait for a running callback:
    // never call it under a lock that callback takes. 0 and unknown ids are
    // ignored.
    void remove_on_cancel(std::size_t id) const;

    // Pending waits, callbacks and live descendants; for tests and leak
    // checks.
    [[nodiscard]] std::size_t registration_count() const;

    // The same token: one is a copy of the other.
    friend bool operator==(const CancelToken&, const CancelToken&) = default;

private:
    std::shared_ptr<detail::CancelState> m_state;
};

// Runs `work` until it finishes or `token` is cancelled, whichever comes
// first; none when the token won (`work` was then cancelled at its current
// wait). An exception from `work` is rethrown.
template<class T>
asio::awaitable<std::optional<T>> race_cancel(CancelToken token, asio::awaitable<T> work);

// The same for work without a result: false when the token won.
asio::awaitable<bool> race_cancel(CancelToken token, asio::awaitable<void> work);

namespace detail {

// `operator||` waits for the first branch that succeeds, so work that fails
// must not fail as a branch: the race would go on until the token fired.
template<class T>
asio::awaitable<std::expected<T, std::exception_ptr>> capture_outcome(asio::awaitable<T> work) {
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(work);
            co_return std::expected<void, std::exception_ptr>();
        } else {
            co_return co_await std::move(work);
        }
    } catch (...) {
        co_return std::unexpected(std::current_exception());
    }
}

}  // namespace detail

template<class T>
asio::awaitable<std::optional<T>> race_cancel(CancelToken token, asio::awaitable<T> work) {
    using asio::experimental::awaitable_operators::operator||;
    if (token.is_cancelled()) co_return std::nullopt;
    auto winner = co_await (detail::capture_outcome(std::move(work)) || token.wait());
    if (winner.index() == 1) co_return std::nullopt;
    auto& outcome = std::get<0>(winner);
    if (!outcome) std::rethrow_exception(outcome.error());
    co_return std::move(*outcome);
}

}  // namespace qv
