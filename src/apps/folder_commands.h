// The named commands of each work folder, kept in commands.json of the data
// folder: one list per folder key, a copy of a folder using its main
// folder's list. Agents may run only these, by name; a command's `ok` holds
// the fingerprint of the command the user last allowed. The file is only
// ever replaced whole, so readers take no lock; every writer holds the
// tool server's commands lock from its read to its write. Everything here
// blocks on the disk.
#pragma once

#include "tools/files_state.h"
#include "util/json.h"

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

inline constexpr std::size_t kFolderCommandLimit = 50;
inline constexpr std::size_t kCommandNameChars = 60;
inline constexpr std::size_t kCommandRunChars = 4'000;

// Whether a stored key names the folder: the texts equal byte for byte once
// trailing "/" and "\" are dropped from both.
[[nodiscard]] bool same_path(std::string_view key, const std::filesystem::path& folder);

// The file's JSON (a leading byte-order mark dropped); null when it is
// missing, unreadable or does not parse.
[[nodiscard]] json::value read_commands_file(const std::filesystem::path& commands_file);

// The folder whose list `folder` uses: the `main` of the saved copy whose
// `path` it is (settings.json beside commands.json, read without the Store
// lock), else the folder itself.
[[nodiscard]] std::string main_folder_of_copy(const std::filesystem::path& commands_file, const std::string& folder);

// One stored entry, trimmed; none for an entry without a usable name or run.
[[nodiscard]] std::optional<NamedCommand> command_record(const json::value& item);

// The commands of every key that names the folder's main folder, in file order.
[[nodiscard]] std::vector<NamedCommand> commands_for_folder(const std::filesystem::path& commands_file,
                                                            const std::string& folder);
// Only the switched-on ones.
[[nodiscard]] std::vector<NamedCommand> folder_commands_for_tools(const std::filesystem::path& commands_file,
                                                                  const std::string& folder);
// {name, run, on, allowed} per command; `allowed` is worked out with the
// files of `folder` itself, also for a copy.
[[nodiscard]] json::array folder_commands_for_page(const std::filesystem::path& commands_file,
                                                   const std::string& folder);

// Stores `fingerprint` as the `ok` of every entry named `name` exactly in
// the lists of the folder's main folder, and writes the file back even when
// none matched; a missing or damaged file is left alone. The caller holds
// the commands lock. The error is the write's own text.
[[nodiscard]] std::expected<void, std::string> allow_command(const std::filesystem::path& commands_file,
                                                             const std::string& folder, const std::string& name,
                                                             const std::string& fingerprint);

// One command as the page sends it.
struct PageCommand {
    std::string name;
    std::string run;
    bool on = true;
};

// Replaces the folder's list (`folder` is the picked, canonical folder) and
// answers it as the page shows it. Takes the commands lock itself. Errors:
// the limits' sentences and "The list could not be saved: {}". A file that
// does not parse is first copied to "commands damaged {ms}.json".
[[nodiscard]] std::expected<json::array, std::string> commands_set_list(FilesState& files,
                                                                        const std::string& folder,
                                                                        const std::vector<PageCommand>& list);

// The tool server's command book and the folder_commands slot over
// commands.json; the first set stays.
void hand_commands_to_tools(const std::shared_ptr<FilesState>& files);

}  // namespace qv
