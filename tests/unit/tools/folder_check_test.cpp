/*
 * Pins which folders a user may choose as a project folder. The first test builds a throwaway home
 * folder, points the home variables at it, and compares each answer of check_folder_choice with
 * either a resolved path or an exact refusal sentence. The second keeps the folders and varies
 * only the variables, to pin where the home folder is read from. The ScopedEnv objects must stay
 * alive while the check runs, because it depends on those variables.
 */
#include "tools/folder_check.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <fstream>

namespace qv {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;

constexpr const char* kGone = "That folder is not there any more. Pick it again.";
constexpr const char* kNotFolder = "That is not a folder";
constexpr const char* kWholeAccount = "That folder holds your whole account. Pick a smaller folder inside it.";
constexpr const char* kProtected =
    "That folder belongs to the system or holds app settings and sign-ins. Pick a project folder.";

TEST(FolderCheck, only_a_project_folder_passes_and_comes_back_resolved) {
    TempDir dir;
    const fs::path home = dir / "home";
    // .SSH and .ssh must be two separate folders here, so the test needs a file system that tells
    // letter case apart.
    for (const char* folder : {"code/site", ".ssh/keys", ".config/app", ".SSH", ".claude", "Projects"})
        fs::create_directories(home / folder);
    std::ofstream(home / "code" / "notes.txt") << "x";
    fs::create_directory_symlink(home / "code" / "site", home / "site-link");
    fs::create_directory_symlink("/etc", home / "etc-link");
    ScopedEnv profile("USERPROFILE", home.c_str());
    // HOME names a folder that does not exist, so the whole-account refusals below can only come
    // from USERPROFILE being read first.
    ScopedEnv home_env("HOME", "/nonexistent-home");
    const fs::path real_home = fs::canonical(home);

    struct Case {
        fs::path chosen;
        std::string answer;  // a sentence, or the canonical path
    };
    // Links are judged by their target: site-link comes back as code/site, and etc-link is refused
    // just like /etc. The temp folder and "/" count as the whole account because the home folder
    // lies inside them.
    const Case cases[] = {
        {home / "code" / "site", (real_home / "code" / "site").string()},
        {home / "site-link", (real_home / "code" / "site").string()},
        {home / "code" / ".." / "Projects", (real_home / "Projects").string()},
        {home / ".SSH", (real_home / ".SSH").string()},  // letter case counts on Linux
        {home / "missing", kGone},
        {"", kGone},
        {home / "code" / "notes.txt", kNotFolder},
        {home, kWholeAccount},
        {dir.path(), kWholeAccount},
        {"/", kWholeAccount},
        {home / ".ssh", kProtected},
        {home / ".ssh" / "keys", kProtected},
        {home / ".config" / "app", kProtected},
        {home / ".claude", kProtected},
        {home / "etc-link", kProtected},
        {"/usr", kProtected},
        {"/usr/share", kProtected},
        {"/etc", kProtected},
        {"/proc/self", kProtected},
        {"/dev", kProtected},
    };
    for (const auto& c : cases) {
        auto checked = check_folder_choice(c.chosen);
        EXPECT_EQ(checked ? checked->string() : checked.error(), c.answer) << c.chosen;
    }
    // Not every system has these two, and they are often links into /usr, so they are tried only
    // where they exist.
    for (const char* lib : {"/lib", "/lib64"}) {
        if (fs::exists(lib)) {
            EXPECT_EQ(check_folder_choice(lib).error(), kProtected) << lib;
        }
    }
}

TEST(FolderCheck, the_home_folder_comes_from_user_profile_then_home) {
    TempDir dir;
    fs::create_directories(dir / "home" / "work");
    {
        // An empty USERPROFILE counts as not set, so HOME decides.
        ScopedEnv profile("USERPROFILE", "");
        ScopedEnv home("HOME", (dir / "home").c_str());
        EXPECT_EQ(check_folder_choice(dir / "home").error(), kWholeAccount);
        EXPECT_TRUE(check_folder_choice(dir / "home" / "work"));
    }
    // With no home folder known, even the work folder that passed above is refused.
    ScopedEnv profile("USERPROFILE", nullptr);
    ScopedEnv home("HOME", nullptr);
    EXPECT_EQ(check_folder_choice(dir / "home" / "work").error(), "The system did not say where your home folder is");
}

}  // namespace
}  // namespace qv
