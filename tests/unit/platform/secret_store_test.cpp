/*
 * Checks that the store from make_libsecret_store gives back exactly the bytes it saved, and that
 * find tells a value, no item and a failure apart. Each test skips without D-Bus, starts its
 * TestKeyring before making the store, and runs its finds and saves inside within_keeper_limit.
 * The second test then takes the keyring away in two steps, locked first and stopped after.
 */
#include "platform/secret_store.h"

#include "support/keeper_call.h"
#include "support/secret_service.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

using testing::TestKeyring;
using testing::within_keeper_limit;

SecretQuery test_item() {
    return SecretQuery{.schema = "org.freedesktop.Secret.Generic",
                       .attributes = {{"service", "Quorvane test"}, {"account", "secret-store"}},
                       .label = "Quorvane test"};
}

TEST(SecretStore, keeps_binary_secrets_and_replaces_them_on_a_second_save) {
    QV_SKIP_WITHOUT_DBUS();
    TestKeyring keyring;
    ASSERT_FALSE(keyring.failure()) << *keyring.failure();
    auto store = make_libsecret_store();

    auto empty = within_keeper_limit([&] { return store->find(test_item()); });
    ASSERT_TRUE(empty) << empty.error();
    // Outer success with an empty inner optional means there is no such item; the outer error is
    // kept for a keeper that failed.
    EXPECT_FALSE(*empty);

    // The length is passed because the text starts with a zero byte, where a plain C string would
    // end: 3 raw bytes, a space, 6 letters and a newline make 11.
    const std::string first("\x00\x01\xff secret\n", 11);
    ASSERT_TRUE(within_keeper_limit([&] { return store->save(test_item(), first); }));
    auto found = within_keeper_limit([&] { return store->find(test_item()); });
    ASSERT_TRUE(found && *found) << (found ? "none" : found.error());
    EXPECT_EQ(**found, first);

    ASSERT_TRUE(within_keeper_limit([&] { return store->save(test_item(), "second"); }));
    EXPECT_EQ(within_keeper_limit([&] { return store->find(test_item()); }).value().value_or(""), "second");

    // Only the account differs, so a find that matched on the service alone would return "second"
    // here.
    SecretQuery other = test_item();
    other.attributes[1].second = "another account";
    EXPECT_EQ(within_keeper_limit([&] { return store->find(other); }).value(), std::nullopt);
}

TEST(SecretStore, a_locked_or_missing_keeper_is_a_failure_never_an_absent_item) {
    QV_SKIP_WITHOUT_DBUS();
    TestKeyring keyring;
    ASSERT_FALSE(keyring.failure()) << *keyring.failure();
    auto store = make_libsecret_store();
    ASSERT_TRUE(within_keeper_limit([&] { return store->save(test_item(), "kept"); }));

    // Nobody can type the password here, so the keeper's unlock prompt fails.
    ASSERT_TRUE(keyring.lock_all());
    auto locked = within_keeper_limit([&] { return store->find(test_item()); });
    EXPECT_FALSE(locked) << "a locked item read as " << (locked && *locked ? "found" : "absent");

    keyring.stop();
    auto gone = within_keeper_limit([&] { return store->find(test_item()); });
    EXPECT_FALSE(gone) << "a keeper that is not running gave an answer";
    EXPECT_FALSE(within_keeper_limit([&] { return store->save(test_item(), "new"); }));
}

}  // namespace
}  // namespace qv
