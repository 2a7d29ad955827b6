// `Runtime`: the asynchronous run time. One io_context run by a thread per
// core, where every task runs on a strand of its own; a few lanes, each an
// io_context of one thread, for work that should never wake another thread
// (a served connection); a few more such lanes kept for the readers of
// children's output; and a pool for work that blocks.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <atomic>
#include <chrono>
#include <concepts>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <variant>
#include <vector>

namespace qv {

namespace asio = boost::asio;

struct RuntimeOptions {
    // Worker threads; 0 means one per core. Never fewer than two, so that
    // tasks always meet the parallelism they must be written for.
    unsigned threads = 0;
    // Threads for blocking work; 0 means one per core, at least four.
    unsigned blocking_threads = 0;
    // Lanes; 0 means one for every four workers, at least two.
    unsigned lanes = 0;
    // Reader lanes; 0 means as many as lanes.
    unsigned reader_lanes = 0;
    // Told of every exception that escapes a spawned task (or a bare
    // handler, named "a handler"), on a worker thread. When empty, the name
    // and the error go to stderr.
    std::function<void(std::string_view task, std::string_view error)> on_task_failure;
};

// What the user is told when work failed inside the program itself (an
// exception escaped it); what it was goes to the log.
inline constexpr std::string_view kFailedInsideText = "Something went wrong inside Quorvane. Try again.";

namespace detail {

template<class T>
struct SettledOf {
    using type = std::expected<T, std::string>;
};
template<class U, class E>
    requires std::constructible_from<E, std::string>
struct SettledOf<std::expected<U, E>> {
    using type = std::expected<U, E>;
};

}  // namespace detail

// What Runtime::settle gives for work of type T: the work's own
// std::expected when a sentence can be its error, else T or a sentence.
template<class T>
using Settled = typename detail::SettledOf<T>::type;

class Runtime {
public:
    explicit Runtime(RuntimeOptions options = {});
    // Stops and joins every thread; tasks still suspended are destroyed,
    // which runs their scope guards. Must not run on a worker thread.
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    // A new strand: handlers on it never run on two threads at once.
    [[nodiscard]] asio::any_io_executor make_strand();
    // Thread-safe. The executor of one lane, taken in turn: everything on
    // it runs on that lane's one thread, its waits included, so that a
    // chain of small steps never hands over between threads. Only for work
    // that does not block; it may go to run_blocking and come back.
    [[nodiscard]] asio::any_io_executor next_lane();
    // Thread-safe. A lane, taken in turn, where only the readers of
    // children's output run. A reader there wakes no other thread for
    // each read; since nothing else shares its thread, no task (a tool
    // call the child makes) can wait there on what the reader brings.
    // Work on it must never block or wait on another task.
    [[nodiscard]] asio::any_io_executor next_reader_lane();

    // Thread-safe. Starts `task` on a strand of its own. An exception that
    // escapes it is reported under `name` (see RuntimeOptions) and goes no
    // further.
    void spawn(std::string_view name, asio::awaitable<void> task);
    // The same on `executor` (a lane, or a strand the caller keeps).
    void spawn(const asio::any_io_executor& executor, std::string_view name, asio::awaitable<void> task);
    // The same for a callable giving the task, which is kept alive in the
    // task's frame: a coroutine lambda may safely use its captures.
    template<class F>
        requires std::same_as<std::invoke_result_t<F&>, asio::awaitable<void>>
    void spawn(std::string_view name, F make_task);

    // Runs `work` on the blocking pool and resumes the caller on its own
    // executor with the result; an exception from `work` is rethrown here.
    // It cannot be stopped midway: a race that it loses still waits for it,
    // so long work should check a CancelToken itself.
    template<class F>
    asio::awaitable<std::remove_cvref_t<std::invoke_result_t<F&>>> run_blocking(F work);

    // The one place where an exception becomes an error value: awaits
    // `work` and gives its result, or, when an exception escapes it, reports
    // that once under `name` (as a spawned task's is) and gives `failure`.
    // A wait cancelled by a lost race (operation_aborted) is no failure and
    // goes on up. Name the awaitable in a local before awaiting this.
    template<class T>
    asio::awaitable<Settled<T>> settle(std::string name, asio::awaitable<T> work,
                                       std::string failure = std::string(kFailedInsideText));
    // run_blocking, settled the same way.
    template<class F>
    asio::awaitable<Settled<std::remove_cvref_t<std::invoke_result_t<F&>>>> settle_blocking(
        std::string name, F work, std::string failure = std::string(kFailedInsideText));

    // Thread-safe and never throws. Reports a failure under `name`: to
    // RuntimeOptions::on_task_failure, else to stderr as a bug.
    void report_failure(std::string_view name, std::exception_ptr error) const noexcept;

    // Thread-safe. Workers stop after their current handler; nothing is
    // joined until destruction.
    void stop();

    asio::io_context& context() { return m_context; }
    asio::thread_pool& blocking_pool() { return m_blocking; }

private:
    class TaskEnd {
    public:
        TaskEnd(Runtime& runtime, std::string_view name) : m_runtime(&runtime), m_name(name) {}
        void operator()(std::exception_ptr error) const;

    private:
        Runtime* m_runtime;
        std::string m_name;
    };

    // Handlers left in one context may hold work of another, so that every
    // context is shut down before any of them is destroyed.
    class Context : public asio::io_context {
    public:
        using asio::io_context::io_context;
        using asio::io_context::shutdown;
    };
    class Pool : public asio::thread_pool {
    public:
        using asio::thread_pool::thread_pool;
        using asio::thread_pool::shutdown;
    };
    struct Lane {
        Context context{1};
        asio::executor_work_guard<asio::io_context::executor_type> work{context.get_executor()};
        std::thread thread;
    };

    void run_context(asio::io_context& context);

    RuntimeOptions m_options;
    Context m_context;
    asio::executor_work_guard<asio::io_context::executor_type> m_work;
    std::vector<std::unique_ptr<Lane>> m_lanes;
    std::atomic<std::size_t> m_next_lane{0};
    std::vector<std::unique_ptr<Lane>> m_reader_lanes;
    std::atomic<std::size_t> m_next_reader_lane{0};
    Pool m_blocking;
    std::vector<std::thread> m_workers;
};

// Waits on a timer of the current coroutine's executor; in a race that it
// loses it ends with `operation_aborted`.
asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration duration);

template<class F>
    requires std::same_as<std::invoke_result_t<F&>, asio::awaitable<void>>
void Runtime::spawn(std::string_view name, F make_task) {
    asio::co_spawn(make_strand(), std::move(make_task), TaskEnd(*this, name));
}

template<class F>
asio::awaitable<std::remove_cvref_t<std::invoke_result_t<F&>>> Runtime::run_blocking(F work) {
    using Result = std::remove_cvref_t<std::invoke_result_t<F&>>;
    using Slot = std::conditional_t<std::is_void_v<Result>, std::monostate, Result>;
    auto initiate = [this](auto handler, F work) {
        // Counts as work of the caller's context until the handler is back.
        auto home = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
        asio::post(m_blocking, [work = std::move(work), handler = std::move(handler), home = std::move(home)]() mutable {
            std::exception_ptr error;
            std::optional<Slot> result;
            try {
                if constexpr (std::is_void_v<Result>) {
                    work();
                    result.emplace();
                } else {
                    result.emplace(work());
                }
            } catch (...) {
                error = std::current_exception();
            }
            asio::post(home, [handler = std::move(handler), error, result = std::move(result)]() mutable {
                std::move(handler)(error, std::move(result));
            });
        });
    };
    std::optional<Slot> result = co_await asio::async_initiate<const asio::use_awaitable_t<>, void(std::exception_ptr, std::optional<Slot>)>(
        std::move(initiate), asio::use_awaitable, std::move(work));
    if constexpr (!std::is_void_v<Result>) co_return std::move(*result);
}

template<class T>
asio::awaitable<Settled<T>> Runtime::settle(std::string name, asio::awaitable<T> work, std::string failure) {
    std::exception_ptr error;
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(work);
            co_return Settled<T>();
        } else {
            co_return co_await std::move(work);
        }
    } catch (const boost::system::system_error& thrown) {
        if (thrown.code() == asio::error::operation_aborted) throw;
        error = std::current_exception();
    } catch (...) {
        error = std::current_exception();
    }
    report_failure(name, error);
    co_return std::unexpected(typename Settled<T>::error_type(std::move(failure)));
}

template<class F>
asio::awaitable<Settled<std::remove_cvref_t<std::invoke_result_t<F&>>>> Runtime::settle_blocking(std::string name,
                                                                                                 F work,
                                                                                                 std::string failure) {
    auto running = run_blocking(std::move(work));
    auto settling = settle(std::move(name), std::move(running), std::move(failure));
    co_return co_await std::move(settling);
}

}  // namespace qv
