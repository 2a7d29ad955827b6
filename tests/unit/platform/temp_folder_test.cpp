/*
 * Checks where private temporary files go: into XDG_RUNTIME_DIR when only its owner can enter it,
 * otherwise into .cache/quorvane under HOME. HOME points at a TempDir, so the user's own cache is
 * left alone.
 */
#include "platform/temp_folder.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace qv {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

TEST(PrivateTempFolder, is_the_users_own_and_never_shared) {
    TempDir home;
    ScopedEnv set_home("HOME", home.path().c_str());
    {
        ScopedEnv no_runtime("XDG_RUNTIME_DIR", nullptr);
        auto folder = chat_work_folder();
        ASSERT_TRUE(folder) << folder.error();
        EXPECT_EQ(*folder, home.path() / ".cache/quorvane/quorvane-chat");
        struct stat info {};
        ASSERT_EQ(::stat(folder->c_str(), &info), 0);
        // The mask drops the file type bits; what is left must be full access for the owner and
        // none for group or others.
        EXPECT_EQ(info.st_mode & 0777, 0700u);
        ASSERT_EQ(::stat((home.path() / ".cache/quorvane").c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0700u);
    }
    {
        // A runtime folder that others may enter is passed over.
        TempDir open;
        ::chmod(open.path().c_str(), 0755);
        ScopedEnv runtime("XDG_RUNTIME_DIR", open.path().c_str());
        EXPECT_EQ(private_temp_folder().value(), home.path() / ".cache/quorvane");
        ::chmod(open.path().c_str(), 0700);
        // The same folder, now 0700, is accepted, so its mode is looked at again on the second
        // call.
        EXPECT_EQ(private_temp_folder().value(), open.path());
    }
}

}  // namespace
}  // namespace qv
