#include "tools/start.h"

#include "models/picture_maker.h"
#include "models/side_calls.h"
#include "platform/trash.h"
#include "tools/endpoint.h"
#include "util/runtime.h"

#include <boost/asio/use_future.hpp>

#include <future>

namespace qv {

PictureMaker box_picture_maker(std::weak_ptr<EngineState> engine) {
    return [engine](std::string pane, std::string prompt, std::vector<std::string> pictures, NewsSink tell) {
        return picture_future(engine, std::move(pane), std::move(prompt), std::move(pictures), std::move(tell));
    };
}

Reviewer box_reviewer(std::weak_ptr<EngineState> engine) {
    return [engine](std::string prompt) { return review_action(engine, std::move(prompt)); };
}

asio::awaitable<std::expected<ToolServer, std::string>> start_file_tool_server(Runtime& runtime,
                                                                               std::filesystem::path data_folder,
                                                                               StoreRef store) {
    // Named first: g++ 12 mishandles a lambda temporary inside a co_await.
    auto bind = [&runtime, &data_folder] { return bind_tool_endpoint(runtime, data_folder, move_to_trash_at); };
    auto files = co_await runtime.run_blocking(std::move(bind));
    if (!files) co_return std::unexpected(std::move(files.error()));
    auto engine = std::make_shared<EngineState>(std::move(store), *files);
    (*files)->picture_maker.set(box_picture_maker(engine));
    (*files)->reviewer.set(box_reviewer(engine));
    co_return ToolServer{std::move(*files), std::move(engine)};
}

std::expected<ToolServer, std::string> start_file_tool_server_and_wait(Runtime& runtime,
                                                                       const std::filesystem::path& data_folder,
                                                                       StoreRef store) {
    auto starting = runtime.settle("tool server start", start_file_tool_server(runtime, data_folder, std::move(store)));
    auto started = asio::co_spawn(runtime.make_strand(), std::move(starting), asio::use_future);
    if (started.wait_for(kToolServerStartLimit) != std::future_status::ready)
        return std::unexpected(std::string("The tool server did not start in time"));
    return started.get();
}

}  // namespace qv
