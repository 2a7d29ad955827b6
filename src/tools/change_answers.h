// The diff and undo of a written change, one body each for the windows'
// commands and a paired device's.
#pragma once

#include "util/json.h"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace qv {

namespace asio = boost::asio;

struct FilesState;
class Runtime;

// The answer of both while the file tools are missing.
inline constexpr std::string_view kToolsNotReady = "The file tools are not ready yet";

// The change's diff lines as its card showed them, or null.
[[nodiscard]] asio::awaitable<std::expected<json::value, std::string>> change_diff(std::shared_ptr<FilesState> files,
                                                                                   Runtime& runtime, std::string id);

// Puts the file back as it was before the change; answers null.
[[nodiscard]] asio::awaitable<std::expected<json::value, std::string>> undo_written_change(
    std::shared_ptr<FilesState> files, Runtime& runtime, std::string id);

}  // namespace qv
