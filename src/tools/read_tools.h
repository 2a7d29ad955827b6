// The three tools that only read the chat's folder (list_files,
// search_files, read_file) and the frame the folder and change tools share:
// argument readers and the progress news sent to the pane.
#pragma once

#include "tools/file_tools.h"

#include <boost/asio/thread_pool.hpp>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qv {

// Folder entries one walk looks at; the walk stops silently past this.
inline constexpr std::size_t kWalkEntryLimit = 20'000;
inline constexpr std::size_t kListedFileLimit = 800;
inline constexpr std::size_t kSearchHitLimit = 100;
inline constexpr std::size_t kHitLineChars = 200;
inline constexpr std::size_t kReadLineLimit = 2'000;
inline constexpr std::size_t kReadByteLimit = 150'000;

// A string argument; missing keys and values that are not strings are absent.
[[nodiscard]] std::optional<std::string> arg_str(const json::value& arguments, std::string_view key);

// {status: text} to the pane. A pane without a sink hears nothing.
void status_news(const LiveAnswer& live, std::string_view text);
// {step: {id "file{n}", kind, text, done true}} with the next step number.
void step_news(const LiveAnswer& live, FilesState& files, std::string_view kind, std::string_view text);

// The file paths below `start`, relative to `chat_folder` and joined by
// line feeds, breadth first; skipped folders, links and secret files left out.
[[nodiscard]] std::string list_folder_task(const std::filesystem::path& chat_folder,
                                           const std::filesystem::path& start);
// "path:line: text" hits of `lowered_query` in the file or folder at `real`.
// With `helpers`, files are looked into on that pool too, and the answer is
// the same as without.
[[nodiscard]] std::string walk_folder_task(const std::filesystem::path& chat_folder, const std::filesystem::path& real,
                                           std::string_view shown, std::string_view lowered_query,
                                           asio::thread_pool* helpers = nullptr);

#ifdef QUORVANE_TEST_BUILD
// Makes both folder walks above throw, as a fault inside would.
void set_folder_walk_failure_for_tests(bool fail);
#endif

// The reading tools' answers; `call` has passed the tool choice.
[[nodiscard]] asio::awaitable<ToolAnswer> folder_reading_tool(const FileToolCall& call);

}  // namespace qv
