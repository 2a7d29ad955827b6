// The path guard over a folder with links, a .git folder and a secret file:
// whatever path an agent makes up, an accepted one lies inside the folder,
// outside .git and secret files, exists unless a missing file is allowed,
// and reading it never gives an outside file's text.
#include "fuzz/fuzz_target.h"
#include "support/temp_dir.h"
#include "tools/path_guard.h"
#include "util/text.h"

#include <sys/stat.h>

#include <fstream>

using namespace qv;
namespace fs = std::filesystem;

namespace {

// Each run turns the fuzz input into one flag byte and a path, asks the guard about that path, and
// checks an accepted answer against a folder tree built once and shared by all runs. Nothing in a
// run writes to the tree, so no input can disturb the next. The files inside the folder, the
// private ones too, hold "inside", and the one beyond it holds "outside", which lets a single
// comparison at the end tell whose text was read.
struct GuardWorld {
    GuardWorld() {
        // The temp folder is resolved first, because the guard's real paths are compared with
        // these two. A link in the temp folder's own path would otherwise make good answers look
        // like outside ones.
        folder = fs::canonical(home.path()) / "site";
        outside = fs::canonical(home.path()) / "outside";
        fs::create_directories(folder / "sub" / "deep");
        fs::create_directories(folder / ".git");
        fs::create_directories(outside);
        std::ofstream(folder / "a.txt") << "inside";
        std::ofstream(folder / "sub" / "deep" / "b.txt") << "inside";
        std::ofstream(folder / ".git" / "config") << "inside";
        std::ofstream(folder / ".env") << "inside";
        std::ofstream(outside / "a.txt") << "outside";
        fs::create_symlink(folder / "a.txt", folder / "inside-link");
        fs::create_directory_symlink(folder / "sub", folder / "sub-link");
        fs::create_directory_symlink(outside, folder / "out");
        fs::create_symlink(outside / "a.txt", folder / "out-file");
        // The target is not created, so this link dangles and tries the guard on a name that is
        // there but leads nowhere.
        fs::create_symlink(folder / "gone", folder / "broken");
    }
    testing::TempDir home;
    fs::path folder, outside;
};

}  // namespace

QV_FUZZ_TARGET(path_guard) {
    static GuardWorld world;
    fuzz::Bytes input(bytes);
    const MissingPath missing = input.byte() & 1 ? MissingPath::Allowed : MissingPath::Refused;
    const std::string path(input.rest());
    auto guarded = guard_tool_path(world.folder, path, missing);
    if (!guarded) return;
    fuzz::require(path_is_inside(guarded->real, world.folder), "an accepted path lies outside the folder");
    fuzz::require(!path_is_inside(guarded->real, world.outside), "an accepted path lies in the outside folder");
    std::string shown;
    const auto folder_parts = path_parts(world.folder);
    const auto parts = path_parts(guarded->real);
    // Only the parts below the folder are judged. For sub/deep/b.txt the loop builds
    // "sub/deep/b.txt"; for the folder itself it does not run, and the shown path must be empty.
    for (std::size_t i = folder_parts.size(); i < parts.size(); ++i) {
        fuzz::require(!equals_ignore_ascii_case(parts[i], ".git"), "an accepted path goes into .git");
        fuzz::require(!is_secret_file(parts[i]), "an accepted path names a secret file");
        shown += (shown.empty() ? "" : "/") + parts[i];
    }
    fuzz::require(shown == guarded->shown, "the shown path is not the path below the folder");
    struct stat info {};
    // lstat looks at the path itself without following a link in its last part. With missing files
    // allowed there is nothing to check here.
    if (missing == MissingPath::Refused)
        fuzz::require(::lstat(guarded->real.c_str(), &info) == 0, "an accepted path does not exist");
    if (auto text = read_text_file(*guarded)) fuzz::require(*text == "inside", "a read gave another file's text");
}
