/*
 * Runs the tool endpoint's binding on the blocking pool and hands back the shared state, either to
 * a coroutine or to a plain thread that waits for it.
 */
#include "tools/start.h"

#include "platform/trash.h"
#include "tools/endpoint.h"
#include "util/runtime.h"

#include <boost/asio/use_future.hpp>

#include <future>

namespace qv {

asio::awaitable<std::expected<std::shared_ptr<FilesState>, std::string>> start_file_tool_server(
    Runtime& runtime, std::filesystem::path data_folder) {
    // Named first: g++ 12 mishandles a lambda temporary inside a co_await.
    auto bind = [&runtime, &data_folder] { return bind_tool_endpoint(runtime, data_folder, move_to_trash_at); };
    // The lambda refers to `data_folder` in this coroutine's frame, which stays alive while the
    // await is pending.
    auto files = co_await runtime.run_blocking(std::move(bind));
    co_return files;
}

std::expected<std::shared_ptr<FilesState>, std::string> start_file_tool_server_and_wait(
    Runtime& runtime, const std::filesystem::path& data_folder) {
    auto starting = runtime.settle("tool server start", start_file_tool_server(runtime, data_folder));
    auto started = asio::co_spawn(runtime.make_strand(), std::move(starting), asio::use_future);
    // Blocks the calling thread. A timeout ends only the wait: the spawned start is not cancelled
    // and may still finish later.
    if (started.wait_for(kToolServerStartLimit) != std::future_status::ready)
        return std::unexpected(std::string("The tool server did not start in time"));
    return started.get();
}

}  // namespace qv
