// Runs one coroutine on a Runtime from a test and waits for its result,
// failing loudly when it takes too long.
#pragma once

#include "util/runtime.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>

namespace qv::testing {

inline constexpr auto kTaskLimit = std::chrono::seconds(20);

template <class T>
std::optional<T> run_task(Runtime& runtime, asio::awaitable<T> task, std::chrono::milliseconds limit = kTaskLimit) {
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    runtime.spawn("test task", [](asio::awaitable<T> task, std::shared_ptr<std::promise<T>> promise) -> asio::awaitable<void> {
        promise->set_value(co_await std::move(task));
    }(std::move(task), promise));
    if (future.wait_for(limit) != std::future_status::ready) {
        ADD_FAILURE() << "a task did not finish in time";
        return std::nullopt;
    }
    return future.get();
}

// Starts the coroutine and gives its result's future at once.
template <class T>
std::future<T> start_task(Runtime& runtime, asio::awaitable<T> task) {
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    runtime.spawn("test task", [](asio::awaitable<T> task, std::shared_ptr<std::promise<T>> promise) -> asio::awaitable<void> {
        promise->set_value(co_await std::move(task));
    }(std::move(task), promise));
    return future;
}

// The future's value, failing the test when it does not come in time.
template <class T>
std::optional<T> wait_for(std::future<T>& future, std::chrono::milliseconds limit = kTaskLimit) {
    if (future.wait_for(limit) != std::future_status::ready) {
        ADD_FAILURE() << "a task did not finish in time";
        return std::nullopt;
    }
    return future.get();
}

}  // namespace qv::testing
