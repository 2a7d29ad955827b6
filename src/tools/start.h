// Starting the tool server at start-up. The engines' state is built around
// it afterwards; the tools reach what stands above them (the picture maker,
// the action reviewer, the browser, the screen) only through FilesState's
// slots, which start-up sets.
#pragma once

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

// Binds the endpoint (on the blocking pool, as it sweeps the undo folder).
// Gives the endpoint's error text unchanged.
[[nodiscard]] boost::asio::awaitable<std::expected<std::shared_ptr<FilesState>, std::string>> start_file_tool_server(
    Runtime& runtime, std::filesystem::path data_folder);

// start_file_tool_server run to its end from a thread that is not one of the
// run time's (the main thread during setup), waiting at most
// kToolServerStartLimit.
[[nodiscard]] std::expected<std::shared_ptr<FilesState>, std::string> start_file_tool_server_and_wait(
    Runtime& runtime, const std::filesystem::path& data_folder);

}  // namespace qv
