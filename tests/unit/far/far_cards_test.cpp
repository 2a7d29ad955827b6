#include "far/far_cards.h"

#include "core/store.h"
#include "support/temp_dir.h"
#include "support/writes_fail.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

// The next card is kept once the disk takes writes again.
TEST(FarCards, a_card_the_disk_cannot_take_is_logged_and_stays_unknown) {
    testing::TempDir data;
    Store store(data.path());
    remember_card(store, "card-1", "laptop");
    testing::WritesFail full_disk;
    remember_card(store, "card-2", "laptop");
    const std::string logged = full_disk.end();
    EXPECT_NE(logged.find("quorvane: far.json could not keep the computer of a change card (Could not save: "),
              std::string::npos)
        << logged;
    EXPECT_TRUE(card_belongs_to(store, "card-1", "laptop"));
    EXPECT_FALSE(card_belongs_to(store, "card-2", "laptop"));
    remember_card(store, "card-3", "laptop");
    EXPECT_TRUE(card_belongs_to(store, "card-3", "laptop"));
}

}  // namespace
}  // namespace qv
