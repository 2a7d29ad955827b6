// Work that must run on the main thread (windows, the shell), awaited from a
// task of the run time without blocking a worker.
#pragma once

#include "platform/shell.h"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <type_traits>

namespace qv {

// Runs `work` on the main thread and resumes the awaiting task with its
// result. `work` must not block.
template <class Work>
auto run_on_main(Shell& shell, Work work) -> boost::asio::awaitable<std::invoke_result_t<Work&>> {
    using Result = std::invoke_result_t<Work&>;
    namespace asio = boost::asio;
    if constexpr (std::is_void_v<Result>) {
        co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
            [&shell, &work](auto handler) {
                auto shared = std::make_shared<decltype(handler)>(std::move(handler));
                shell.post_to_main([shared, &work] {
                    work();
                    auto executor = asio::get_associated_executor(*shared);
                    asio::post(executor, [shared] { std::move (*shared)(); });
                });
            },
            asio::use_awaitable);
    } else {
        co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(Result)>(
            [&shell, &work](auto handler) {
                auto shared = std::make_shared<decltype(handler)>(std::move(handler));
                shell.post_to_main([shared, &work] {
                    auto result = std::make_shared<Result>(work());
                    auto executor = asio::get_associated_executor(*shared);
                    asio::post(executor, [shared, result] { std::move (*shared)(std::move(*result)); });
                });
            },
            asio::use_awaitable);
    }
}

// Runs `work` on the main thread and blocks the calling thread until it is
// done, at once when called on the main thread (`main_thread`). None when the
// wait was given up (after `limit`, or once `*stopping` holds) or the loop
// dropped the task. For threads that are not tasks of the run time.
template <class Work>
auto wait_on_main(Shell& shell, std::thread::id main_thread, std::chrono::milliseconds limit, Work work,
                  const std::atomic<bool>* stopping = nullptr) -> std::optional<std::invoke_result_t<Work&>> {
    using Result = std::invoke_result_t<Work&>;
    if (std::this_thread::get_id() == main_thread) return work();
    if (stopping && stopping->load()) return std::nullopt;
    auto promise = std::make_shared<std::promise<Result>>();
    std::future<Result> future = promise->get_future();
    // A task the loop drops without running breaks the promise, which ends the wait.
    shell.post_to_main([promise, work = std::move(work)]() mutable { promise->set_value(work()); });
    promise.reset();
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (future.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready)
        if ((stopping && stopping->load()) || std::chrono::steady_clock::now() > deadline) return std::nullopt;
    try {
        return future.get();
    } catch (const std::future_error&) {
        return std::nullopt;
    }
}

}  // namespace qv
