#include "tools/start.h"

#include "platform/trash.h"
#include "tools/endpoint.h"
#include "tools/file_tools.h"
#include "util/runtime.h"

#include <boost/asio/use_future.hpp>

#include <future>

namespace qv {

namespace {

constexpr std::string_view kClosing = "Quorvane is closing";

// FIXME: the picture maker and the action reviewer run on the engines once
// the model side calls exist; until then they answer as unbuilt tools do.
asio::awaitable<std::expected<std::string, std::string>> run_picture_maker(std::shared_ptr<EngineState>, std::string,
                                                                           std::string, std::vector<std::string>,
                                                                           NewsSink) {
    co_return std::unexpected(unbuilt_tool_answer("make_picture").text);
}

asio::awaitable<std::expected<std::string, std::string>> review_action(std::shared_ptr<EngineState>, std::string) {
    co_return std::unexpected(unbuilt_text("The reviewer"));
}

// The boxed calls take everything by value, so that a pending call never
// depends on the callback object that made it.
asio::awaitable<std::expected<std::string, std::string>> picture_call(std::weak_ptr<EngineState> engine,
                                                                      std::string pane, std::string prompt,
                                                                      std::vector<std::string> pictures, NewsSink tell) {
    auto alive = engine.lock();
    if (!alive) co_return std::unexpected(std::string(kClosing));
    co_return co_await run_picture_maker(std::move(alive), std::move(pane), std::move(prompt), std::move(pictures),
                                         std::move(tell));
}

asio::awaitable<std::expected<std::string, std::string>> review_call(std::weak_ptr<EngineState> engine,
                                                                     std::string prompt) {
    auto alive = engine.lock();
    if (!alive) co_return std::unexpected(std::string(kClosing));
    co_return co_await review_action(std::move(alive), std::move(prompt));
}

}  // namespace

PictureMaker box_picture_maker(std::weak_ptr<EngineState> engine) {
    return [engine](std::string pane, std::string prompt, std::vector<std::string> pictures, NewsSink tell) {
        return picture_call(engine, std::move(pane), std::move(prompt), std::move(pictures), std::move(tell));
    };
}

Reviewer box_reviewer(std::weak_ptr<EngineState> engine) {
    return [engine](std::string prompt) { return review_call(engine, std::move(prompt)); };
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
    auto started = asio::co_spawn(runtime.make_strand(), start_file_tool_server(runtime, data_folder, std::move(store)),
                                  asio::use_future);
    if (started.wait_for(kToolServerStartLimit) != std::future_status::ready)
        return std::unexpected(std::string("The tool server did not start in time"));
    try {
        return started.get();
    } catch (const std::exception& error) {
        return std::unexpected(std::string(error.what()));
    }
}

}  // namespace qv
