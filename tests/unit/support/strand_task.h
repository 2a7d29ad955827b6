// Runs a coroutine on a fresh strand of a Runtime, for the tests of the
// runtime's own waits and cancels: a hang there ends the whole run.
#pragma once

#include "util/runtime.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>

#include <chrono>
#include <cstdlib>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <thread>
#include <type_traits>

namespace qv::testing {

// Far beyond any healthy run, even on a loaded machine: reaching it means a hang.
inline constexpr auto k_deadline = std::chrono::seconds(10);

// Runs `task` on a fresh strand; the future holds its result or exception.
template<class F>
auto start(Runtime& runtime, F task) {
    using T = typename std::invoke_result_t<F&>::value_type;
    auto done = std::make_shared<std::promise<T>>();
    auto result = done->get_future();
    asio::co_spawn(runtime.make_strand(), std::move(task), [done](std::exception_ptr error, auto... value) {
        if (error) {
            done->set_exception(error);
        } else {
            done->set_value(std::move(value)...);
        }
    });
    return result;
}

// A missed deadline means a stuck thread or task, which can be neither
// joined nor safely left running, so it ends the whole run.
template<class T>
T finish(std::future<T> result) {
    if (result.wait_for(k_deadline) != std::future_status::ready) {
        ADD_FAILURE() << "hung: nothing finished before the deadline";
        std::abort();
    }
    return result.get();
}

[[nodiscard]] inline bool eventually(const std::function<bool()>& condition) {
    const auto end = std::chrono::steady_clock::now() + k_deadline;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::yield();
    }
    return true;
}

}  // namespace qv::testing
