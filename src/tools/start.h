// Starting the tool server at start-up: the endpoint, the engines' state
// built around it and the callbacks through which the tools reach the
// picture maker and the action reviewer.
#pragma once

#include "agents/engine_state.h"
#include "core/store.h"
#include "tools/files_state.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>

namespace qv {

class Runtime;

// How long start-up waits for the endpoint to listen.
inline constexpr std::chrono::seconds kToolServerStartLimit{30};

struct ToolServer {
    std::shared_ptr<FilesState> files;
    std::shared_ptr<EngineState> engine;
};

// Binds the endpoint (on the blocking pool, as it sweeps the undo folder),
// makes the EngineState and hands the FilesState its picture maker and
// reviewer. Gives the endpoint's error text unchanged.
[[nodiscard]] boost::asio::awaitable<std::expected<ToolServer, std::string>> start_file_tool_server(
    Runtime& runtime, std::filesystem::path data_folder, StoreRef store);

// start_file_tool_server run to its end from a thread that is not one of the
// run time's (the main thread during setup), waiting at most
// kToolServerStartLimit.
[[nodiscard]] std::expected<ToolServer, std::string> start_file_tool_server_and_wait(
    Runtime& runtime, const std::filesystem::path& data_folder, StoreRef store);

// The picture maker and the reviewer over a weak link to the engines; once
// the engines are gone they answer "Quorvane is closing".
[[nodiscard]] PictureMaker box_picture_maker(std::weak_ptr<EngineState> engine);
[[nodiscard]] Reviewer box_reviewer(std::weak_ptr<EngineState> engine);

}  // namespace qv
