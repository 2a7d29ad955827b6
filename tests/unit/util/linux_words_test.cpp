#include "util/linux_words.h"

#include "platform/pages.h"

#include <gtest/gtest.h>

#include <string>

namespace qv {
namespace {

// The pages show the same words as the table, so a page that is edited apart
// from it is caught here.
TEST(LinuxWords, every_page_text_of_the_table_is_in_its_page) {
    for (const auto& [page, text] : linux_words::kPageTexts) {
        auto file = find_page("/" + std::string(page));
        ASSERT_TRUE(file) << page;
        EXPECT_NE(file->bytes.find(text), std::string::npos) << page << " does not hold: " << text;
    }
}

}  // namespace
}  // namespace qv
