// A synced folder's code through git: its origin address, written into the
// folder's record so that another computer can fetch the code, and bringing
// that code into the folder's place here by a clone, later by pulls.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qv {

class Runtime;
class Sync;

inline constexpr auto kGitOriginTimeLimit = std::chrono::seconds(10);
inline constexpr auto kFolderGitTimeLimit = std::chrono::minutes(5);
// Says kFolderGitTimeLimit in words.
inline constexpr std::string_view kFolderGitTooLongText = "Git took more than 5 minutes";

// The limits as tests may shorten them.
[[nodiscard]] std::chrono::milliseconds git_origin_time_limit();
[[nodiscard]] std::chrono::milliseconds folder_git_time_limit();

// The address without a user name or password written before its host.
[[nodiscard]] std::string without_credentials(std::string_view address);

// The folder's origin address without credentials; none when it has no
// .git entry, git does not start, fails, prints nothing or outlives
// git_origin_time_limit() (its group is then killed).
[[nodiscard]] boost::asio::awaitable<std::optional<std::string>> git_origin(std::filesystem::path folder);

// Clones the folder's code into its place here when the place has no
// repository (and nothing in it but rule files), else pulls fast-forward
// only. Gives git's last line or "Done", or one sentence for the user.
// Every git run is killed with its group past folder_git_time_limit(); the
// file work runs on the runtime's blocking pool.
[[nodiscard]] boost::asio::awaitable<std::expected<std::string, std::string>> git_get_folder(Runtime& runtime,
                                                                                           Sync& sync,
                                                                                           std::string fid);

}  // namespace qv
