// Work that must run on the main thread (windows, the shell), awaited from a
// task of the run time without blocking a worker.
#pragma once

#include "platform/shell.h"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>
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

}  // namespace qv
