#include "tools/folder_check.h"

#include "util/linux_words.h"

#include <cstdlib>
#include <optional>
#include <system_error>
#include <vector>

namespace qv {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kGone = "That folder is not there any more. Pick it again.";
constexpr std::string_view kNotFolder = "That is not a folder";
using linux_words::kNoHomeFolder;
constexpr std::string_view kWholeAccount = "That folder holds your whole account. Pick a smaller folder inside it.";
using linux_words::kSystemFolder;
constexpr std::string_view kWholeDrive = "That is a whole drive. Pick a folder on it.";

// The system's own folders; "/lib" stands for every "/lib*" at the top.
constexpr std::string_view kSystemFolders[] = {"/bin", "/boot", "/dev", "/etc", "/proc", "/run",
                                               "/sbin", "/sys", "/usr", "/var"};
constexpr std::string_view kLibraryPrefix = "lib";
// Folders of the home folder that hold this program's data, the agents'
// settings, keys and sign-ins, or (on Linux) every app's settings.
constexpr std::string_view kHomeSettingsFolders[] = {".quorvane", ".claude", ".codex", ".gemini", ".ssh",
                                                     ".aws",      ".config", ".local", ".gnupg"};

// Component by component, exactly; equal paths count as inside.
bool inside(const fs::path& path, const fs::path& folder) {
    auto p = path.begin();
    for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
        if (f->empty()) continue;  // a trailing separator
        if (p == path.end() || *p != *f) return false;
    }
    return true;
}

std::optional<fs::path> canonical_if_exists(const fs::path& path) {
    std::error_code ec;
    fs::path real = fs::canonical(path, ec);
    if (ec) return std::nullopt;
    return real;
}

std::vector<fs::path> protected_folders(const fs::path& home) {
    std::vector<fs::path> folders;
    for (std::string_view folder : kSystemFolders)
        if (auto real = canonical_if_exists(fs::path(folder))) folders.push_back(std::move(*real));
    std::error_code ec;
    for (fs::directory_iterator it("/", ec), end; !ec && it != end; it.increment(ec))
        if (it->path().filename().string().starts_with(kLibraryPrefix))
            if (auto real = canonical_if_exists(it->path())) folders.push_back(std::move(*real));
    // Not resolved: one of these may not exist yet, and is refused all the same.
    for (std::string_view name : kHomeSettingsFolders) folders.push_back(home / std::string(name));
    return folders;
}

// The canonical folder that the environment variable names, if any.
std::optional<fs::path> folder_of_variable(const char* variable) {
    const char* value = std::getenv(variable);
    if (!value || !*value) return std::nullopt;
    return canonical_if_exists(fs::path(value));
}

}  // namespace

std::expected<fs::path, std::string> check_folder_choice(const fs::path& chosen) {
    std::error_code ec;
    fs::path real = fs::canonical(chosen, ec);
    if (ec || chosen.empty()) return std::unexpected(std::string(kGone));
    if (!fs::is_directory(real, ec)) return std::unexpected(std::string(kNotFolder));

    std::optional<fs::path> home = folder_of_variable("USERPROFILE");
    if (!home) home = folder_of_variable("HOME");
    if (!home) return std::unexpected(std::string(kNoHomeFolder));
    if (inside(*home, real)) return std::unexpected(std::string(kWholeAccount));

    for (const fs::path& folder : protected_folders(*home))
        if (inside(real, folder) || inside(folder, real)) return std::unexpected(std::string(kSystemFolder));

    if (real == real.root_path()) return std::unexpected(std::string(kWholeDrive));
    return real;
}

}  // namespace qv
