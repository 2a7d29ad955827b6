// The chat library: which chats Claude's desktop app, Codex and Gemini keep
// on this computer, in their groups. The desktop app's files are read in the
// groups and order of its own sidebar, with other computers' cached chats
// merged in; Codex and `agy` are asked over their own protocols.
#pragma once

#include "library/desktop_sessions.h"
#include "library/mac_library.h"
#include "util/json.h"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace qv {

namespace asio = boost::asio;

struct EngineState;
class Runtime;

// {"groups": [...]} for "claude", "codex" or "gemini"; else kNoSuchAppText.
[[nodiscard]] asio::awaitable<std::expected<json::object, std::string>> list_app_chats(
    std::shared_ptr<EngineState> engines, std::string kind);

// Blocking: the desktop app's groups merged with the other computers'.
[[nodiscard]] std::expected<json::object, std::string> scan_claude_desktop();

[[nodiscard]] asio::awaitable<std::expected<json::object, std::string>> list_codex_threads(
    std::shared_ptr<EngineState> engines);
[[nodiscard]] asio::awaitable<std::expected<json::object, std::string>> list_gemini_sessions(
    std::shared_ptr<EngineState> engines);

// The groups of one computer's desktop app from its sidebar preferences
// (null when absent) and its sessions in file order.
[[nodiscard]] json::array read_desktop_sidebar(const json::value& prefs, std::span<const ScopedSession> sessions);

[[nodiscard]] json::array merge_shelf_groups(json::array groups, std::span<const CachedMac> macs);

// The key folders are compared by: a leading `\\?\`, "file:///" and every
// leading "/" removed, each "/" turned into "\".
[[nodiscard]] std::string folder_key(std::string_view folder);

// A chat's folder as a path: a leading `\\?\` removed and a "file://"
// address turned into the path it names.
[[nodiscard]] std::string file_url_path(std::string_view folder);

// {id, name, closed: false, chats: [], roots}, copied from the project.
[[nodiscard]] json::object codex_project_group(const json::value& project);

// The groups' first chat whose "id" is `id`, or null.
[[nodiscard]] const json::object* find_chat_by_id(const json::array& groups, std::string_view id);

// Turns one page of Codex threads into chats of the groups (the project
// groups first, then the threads without a project).
void place_codex_threads(json::array& groups, json::array& loose, const json::value& page);

// {"groups"} from the ACP session list; `hidden` are the folders whose
// sessions stay out (the temporary folder, the private chat folder).
[[nodiscard]] json::object gemini_groups(const json::value& listing, std::span<const std::string> hidden);

// The folders whose Gemini sessions the library leaves out.
[[nodiscard]] std::vector<std::string> gemini_hidden_folders();

inline constexpr int kCodexProjectLimit = 100;
inline constexpr int kCodexThreadPage = 100;
inline constexpr int kCodexThreadPages = 5;
inline constexpr std::size_t kCodexTitleChars = 80;
inline constexpr std::size_t kDesktopReaders = 4;

}  // namespace qv
