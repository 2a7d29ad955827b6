// Installing a downloaded update. An installed Quorvane is a folder of its
// own: <folder>/bin/quorvane is the program and <folder>/app.json says which
// application and version it is. The update is a zip archive holding such a
// folder named "Quorvane" at its top, signed with Ed25519 by the key the build
// trusts. The new folder is staged beside the running one and swapped in by
// renaming, keeping the previous folder aside; the running process is not
// touched, so the new version runs after a restart.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <system_error>

namespace qv {

// One rename within the file system; an empty one renames for real.
using RenameFile = std::function<std::error_code(const std::filesystem::path& from, const std::filesystem::path& to)>;

// The most an update archive may unpack to: four times the largest download
// a version file may announce (100,000,000 bytes).
inline constexpr std::uint64_t kUnpackMaxBytes = 4 * 100'000'000ULL;

struct InstallRequest {
    std::filesystem::path archive;   // the downloaded archive, already checked against its size and digest
    std::filesystem::path program;   // the running program file, as recorded at start
    std::filesystem::path updates;   // the data folder's `updates` folder
    std::string version;             // the version the version file announced
    std::string signature;           // base64 of the archive's Ed25519 signature
    std::string public_key;          // base64 of the raw Ed25519 key this build trusts; empty: nothing installs
    RenameFile rename;
    std::uint64_t unpack_limit = kUnpackMaxBytes;  // bytes of file contents the archive may unpack to
};

// Nothing on success, otherwise the sentence for the user. Whatever happens,
// the unpack folder is gone afterwards.
[[nodiscard]] std::expected<void, std::string> install_update(const InstallRequest& request);

// Moves the running folder aside (into the updates folder, else hidden beside
// it) and the staged one into its place; a failed last move puts the
// previous folder back.
[[nodiscard]] std::expected<void, std::string> swap_app_bundles(const std::filesystem::path& running,
                                                                const std::filesystem::path& staging,
                                                                const std::filesystem::path& kept,
                                                                const std::filesystem::path& hidden_kept,
                                                                const RenameFile& rename = {});

// Removes a file or a folder with all it holds; a link is removed itself and
// never followed. Errors are ignored.
void remove_path_quietly(const std::filesystem::path& path);

// Unpacks a zip archive into `folder`, refusing any entry whose path is
// absolute or climbs out with "..", a link whose target, followed through the
// other links, leaves the top folder it lies in (or `folder`, for a link at
// the top), anything that is not a file, a folder or a link, and more than
// `most` bytes of file contents, stopping as soon as they pass it.
[[nodiscard]] std::expected<void, std::string> unpack_archive(const std::filesystem::path& archive,
                                                              const std::filesystem::path& folder,
                                                              std::uint64_t most = kUnpackMaxBytes);

inline constexpr std::string_view kNotFromAppText = "This Quorvane was not started from an app, so it can't update itself.";
inline constexpr std::string_view kNotThisAppText = "The download is not the Quorvane it says it is, so it was thrown away.";
inline constexpr std::string_view kBrokenSignatureText = "The download's signature is broken, so it was thrown away.";
inline constexpr std::string_view kOtherSignerText = "The download is signed by someone else, so it was thrown away.";
inline constexpr std::string_view kNoKeyText =
    "This Quorvane has no key to check updates with, so it does not install them.";
inline constexpr std::string_view kOutsidePathText =
    "The download holds a file outside its own folder, so it was thrown away.";
inline constexpr std::string_view kTooLargeText = "The download is too large once unpacked, so it was thrown away.";
inline constexpr std::string_view kNoProgramText = "The download holds no program to run, so it was thrown away.";

}  // namespace qv
