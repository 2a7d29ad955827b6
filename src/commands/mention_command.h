// The files a chat's message box offers while the user types a mention:
// paths below the chat's folder that fit the typed text, best first.
#pragma once

#include "commands/command.h"

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

// Bounds on one walk, so that a large folder costs the same as a small one.
inline constexpr std::size_t kMentionEntryLimit = 20'000;
inline constexpr std::size_t kMentionHitLimit = 5'000;
inline constexpr std::size_t kMentionAnswerLimit = 60;

// `mention {folder, typed} -> [text]`.
boost::asio::awaitable<CommandResult> mention_command(CommandContext& ctx);

// The relative paths below `root` that fit `typed`, walked breadth-first and
// ranked; folders of tools' and builds' output and files of secrets are left
// out, and symbolic links are neither offered nor followed. Folders that
// cannot be read only give fewer paths.
[[nodiscard]] std::vector<std::string> find_mentions(const std::filesystem::path& root, std::string_view typed);

}  // namespace qv
