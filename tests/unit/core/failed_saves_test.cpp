// A write of the core's stores that fails on a full disk: nobody waits for
// it, so the log says what was lost, and what the files held stays.
#include "core/store.h"
#include "core/tool_servers.h"
#include "core/usage_book.h"

#include "support/temp_dir.h"
#include "support/writes_fail.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

namespace qv {
namespace {

using testing::TempDir;

std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(FailedSaves, a_write_nobody_waits_for_is_logged_and_the_file_keeps_its_text) {
    struct Case {
        const char* what;
        const char* file;
        const char* before;
        std::function<void(Store&)> write;
        const char* logged;
    };
    const Case cases[] = {
        {"a site allowed in a chat's browser", "browser.json", R"({"p":["old.test"]})",
         [](Store& store) { update_browser_file(store, "p", "site.test"); },
         "quorvane: the allowed site site.test was not kept in browser.json: Could not save: "},
        {"a booked call", "usage.json", "{}",
         [](Store& store) { record_usage(store, "api", "claude", "claude-x", CallUsage{.input_tokens = 3}); },
         "quorvane: a call of api|claude|claude-x was not booked in usage.json: Could not save: "},
        {"the copy of a damaged store", "settings.json", "{damaged",
         [](Store& store) { EXPECT_FALSE(read_store_file(store.folder(), "settings")); },
         "quorvane: the damaged settings.json could not be copied aside: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir data;
        std::ofstream(data / c.file) << c.before;
        Store store(data.path());
        testing::WritesFail full_disk;
        c.write(store);
        const std::string logged = full_disk.end();
        EXPECT_NE(logged.find(c.logged), std::string::npos) << logged;
        EXPECT_EQ(read_text(data / c.file), c.before);
    }
}

}  // namespace
}  // namespace qv
