#include "util/cancel.h"

#include "util/scope_guard.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace qv {

using detail::CancelState;
using Callbacks = std::map<std::size_t, std::function<void()>>;

struct detail::CancelState {
    ~CancelState();

    std::mutex mutex;
    std::atomic<bool> cancelled = false;
    // Ordered by id, so callbacks run in the order they were registered.
    Callbacks callbacks;
    std::size_t next_id = 1;
    // The callback `cancel` is running now, so that `remove_on_cancel` can
    // wait for it to end.
    std::size_t running_id = 0;
    std::thread::id running_thread;
    std::condition_variable callback_ended;
    // Every ancestor holds a registration that cancels this token, so that
    // a cancel still comes through when a token in between is gone. Set
    // before the token is shared and never changed.
    std::vector<std::pair<std::weak_ptr<CancelState>, std::size_t>> ancestors;
};

static void run_callback(const std::function<void()>& callback) noexcept {
    try {
        callback();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "quorvane: a cancel callback failed: %s\n", error.what());
    } catch (...) {
        std::fputs("quorvane: a cancel callback failed\n", stderr);
    }
}

static std::size_t add_callback(CancelState& state, std::function<void()> callback) {
    {
        std::lock_guard lock(state.mutex);
        if (!state.cancelled) {
            const std::size_t id = state.next_id++;
            state.callbacks.emplace(id, std::move(callback));
            return id;
        }
    }
    run_callback(callback);
    return 0;
}

static void remove_callback(CancelState& state, std::size_t id) {
    if (id == 0) return;
    Callbacks::node_type removed;
    std::unique_lock lock(state.mutex);
    // `removed` outlives the lock: the callback's captures may reach back
    // into this token when they are destroyed.
    removed = state.callbacks.extract(id);
    if (removed || state.running_id != id || state.running_thread == std::this_thread::get_id()) return;
    state.callback_ended.wait(lock, [&] { return state.running_id != id; });
}

static void cancel_state(CancelState& state) noexcept {
    std::unique_lock lock(state.mutex);
    if (state.cancelled.exchange(true)) return;
    state.running_thread = std::this_thread::get_id();
    while (!state.callbacks.empty()) {
        auto node = state.callbacks.extract(state.callbacks.begin());
        state.running_id = node.key();
        lock.unlock();
        run_callback(node.mapped());
        node = {};
        lock.lock();
        state.running_id = 0;
        state.callback_ended.notify_all();
    }
}

detail::CancelState::~CancelState() {
    for (const auto& [ancestor, id] : ancestors)
        if (auto alive = ancestor.lock()) remove_callback(*alive, id);
}

CancelToken::CancelToken() : m_state(std::make_shared<CancelState>()) {}

void CancelToken::cancel() const noexcept { cancel_state(*m_state); }

bool CancelToken::is_cancelled() const noexcept { return m_state->cancelled.load(std::memory_order_acquire); }

CancelToken CancelToken::child() const {
    CancelToken child;
    const auto cancel_child = [weak = std::weak_ptr(child.m_state)] {
        if (auto alive = weak.lock()) cancel_state(*alive);
    };
    auto link = [&](const std::shared_ptr<CancelState>& ancestor) {
        // A cancelled ancestor has just cancelled the child and needs no link.
        if (const std::size_t id = add_callback(*ancestor, cancel_child)) child.m_state->ancestors.emplace_back(ancestor, id);
    };
    link(m_state);
    for (const auto& [ancestor, id] : m_state->ancestors)
        if (auto alive = ancestor.lock()) link(alive);
    return child;
}

std::size_t CancelToken::on_cancel(std::function<void()> callback) const {
    return add_callback(*m_state, std::move(callback));
}

void CancelToken::remove_on_cancel(std::size_t id) const { remove_callback(*m_state, id); }

std::size_t CancelToken::registration_count() const {
    std::lock_guard lock(m_state->mutex);
    return m_state->callbacks.size();
}

// The timer lives in this frame and is touched only on the frame's executor:
// `cancel`, which may run on any thread, posts its cancel there and reaches
// the timer through a weak link, so a wait that already ended (the frame is
// gone) is simply not found.
static asio::awaitable<void> wait_on(std::shared_ptr<CancelState> state) {
    if (state->cancelled) co_return;
    const auto executor = co_await asio::this_coro::executor;
    auto timer = std::make_shared<asio::steady_timer>(executor, asio::steady_timer::time_point::max());
    const std::size_t id = add_callback(*state, [executor, weak = std::weak_ptr(timer)] {
        asio::post(executor, [weak] {
            if (auto alive = weak.lock()) alive->cancel();
        });
    });
    if (id == 0) co_return;
    ScopeGuard withdraw([&] { remove_callback(*state, id); });
    co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
    if (!state->cancelled) throw boost::system::system_error(asio::error::operation_aborted);
}

asio::awaitable<void> CancelToken::wait() const { return wait_on(m_state); }

asio::awaitable<bool> race_cancel(CancelToken token, asio::awaitable<void> work) {
    using asio::experimental::awaitable_operators::operator||;
    if (token.is_cancelled()) co_return false;
    auto winner = co_await (detail::capture_outcome(std::move(work)) || token.wait());
    if (winner.index() == 1) co_return false;
    if (auto& outcome = std::get<0>(winner); !outcome) std::rethrow_exception(outcome.error());
    co_return true;
}

}  // namespace qv
