#include "core/keys.h"

#include "support/fake_secret_store.h"
#include "support/keeper_call.h"
#include "support/secret_service.h"
#include "support/temp_dir.h"
#include "util/base64.h"

#include <gtest/gtest.h>

#include <fstream>

namespace qv {
namespace {

using testing::MemorySecretStore;
using testing::TempDir;
using testing::TestKeyring;
using testing::within_keeper_limit;

constexpr std::string_view kKeeperClosed =
    "Your keyring (Secret Service) is locked or not running. Unlock your keyring and try again.";
constexpr std::string_view kLockDamaged =
    "The key lock in your keyring (Secret Service) is damaged. Delete the \"Quorvane\" item in your keyring, "
    "then save your keys again.";
constexpr std::string_view kLockNotSaved =
    "Your keyring (Secret Service) did not save the key lock. Unlock your keyring and try again.";

std::string keys_text(const TempDir& data) {
    std::ifstream in(data / "keys.json");
    return std::string(std::istreambuf_iterator<char>(in), {});
}

json::object keys_file(const TempDir& data) {
    return parse_json(keys_text(data)).value().as_object();
}

void write_keys(const TempDir& data, std::string_view text) {
    std::ofstream(data / "keys.json") << text;
}

// The key store on a real Secret Service: gnome-keyring with a fresh keyring.
class KeysOnKeyring : public ::testing::Test {
protected:
    void SetUp() override {
        QV_SKIP_WITHOUT_DBUS();
        ASSERT_FALSE(m_keyring.failure()) << *m_keyring.failure();
        use_secret_store_for_tests(make_libsecret_store());
    }
    void TearDown() override { use_secret_store_for_tests(nullptr); }

    std::expected<void, std::string> save(std::string_view owner, std::string_view key) {
        return within_keeper_limit([&] { return save_api_key(m_store, owner, key); });
    }
    std::optional<std::string> read(std::string_view owner) {
        return within_keeper_limit([&] { return read_api_key(m_store, owner); });
    }

    TestKeyring m_keyring;
    TempDir m_data;
    Store m_store{m_data.path()};
};

TEST_F(KeysOnKeyring, a_saved_key_is_sealed_in_the_file_and_opens_again) {
    const std::string key = "sk-ant-api03-" + std::string(27, 'x');  // 40 ASCII characters
    ASSERT_TRUE(save("claude", key));
    EXPECT_EQ(read("claude"), key);

    json::object file = keys_file(m_data);
    ASSERT_EQ(file.size(), 1u);
    const json::object& entry = file.at("claude").as_object();
    ASSERT_EQ(entry.size(), 3u);
    auto member = entry.begin();
    EXPECT_EQ(member->key(), "end");
    EXPECT_EQ(member->value(), "xxxx");
    EXPECT_EQ((++member)->key(), "locked");
    EXPECT_EQ(member->value().as_string().size(), 92u);  // 68 sealed bytes
    EXPECT_EQ((++member)->key(), "by");
    EXPECT_EQ(member->value(), "keychain");
    EXPECT_EQ(keys_text(m_data).find("sk-ant"), std::string::npos) << "the key is stored in the clear";

    // A fresh nonce each time: the same key seals differently and opens alike.
    std::string first_locked(entry.at("locked").as_string());
    ASSERT_TRUE(save("claude", key));
    EXPECT_NE(keys_file(m_data).at("claude").at("locked").as_string(), first_locked);
    EXPECT_EQ(read("claude"), key);

    // The lock lives in the keeper: a new run (an empty slot) still opens it.
    use_secret_store_for_tests(make_libsecret_store());
    EXPECT_EQ(read("claude"), key);
}

TEST_F(KeysOnKeyring, a_changed_or_foreign_entry_gives_no_key_but_still_shows_its_end) {
    ASSERT_TRUE(save("claude", "sk-ant-0123456789abcdef"));
    ASSERT_TRUE(save("codex", "sk-proj-0123456789abcdef"));
    json::object file = keys_file(m_data);
    std::string sealed = base64_decode(file.at("claude").at("locked").as_string()).value();

    struct Case {
        const char* name;
        json::value entry;
    };
    std::string flipped = sealed;
    flipped[20] = static_cast<char>(flipped[20] ^ 1);
    const Case cases[] = {
        {"one byte changed", json::object{{"end", "cdef"}, {"locked", base64_encode(flipped)}, {"by", "keychain"}}},
        {"shorter than nonce and tag",
         json::object{{"end", "cdef"}, {"locked", base64_encode(sealed.substr(0, 27))}, {"by", "keychain"}}},
        {"not canonical base64",
         json::object{{"end", "cdef"}, {"locked", base64_encode(sealed) + "\n"}, {"by", "keychain"}}},
    };
    for (const auto& c : cases) {
        file["claude"] = c.entry;
        write_keys(m_data, write_json(file));
        EXPECT_EQ(read("claude"), std::nullopt) << c.name;
        EXPECT_EQ(write_json(saved_key_ends(m_store)),
                  "{\"claude\":{\"end\":\"cdef\"},\"codex\":{\"end\":\"cdef\"},\"gemini\":null}")
            << c.name;
    }

    // Sealed some other way, or not said: treated as absent everywhere.
    for (json::value by : {json::value("plain"), json::value(nullptr)}) {
        json::object entry = file.at("codex").as_object();
        if (by.is_null()) entry.erase("by");
        else entry["by"] = by;
        file["codex"] = entry;
        write_keys(m_data, write_json(file));
        EXPECT_EQ(read("codex"), std::nullopt);
        EXPECT_TRUE(saved_key_ends(m_store)["codex"].is_null());
    }
}

TEST_F(KeysOnKeyring, a_keeper_that_is_locked_or_gone_never_gets_a_new_lock) {
    ASSERT_TRUE(save("gemini", "AIzaSy-0123456789abcdef"));
    const std::string before = keys_text(m_data);

    // A new run finds the keeper locked: no key can be saved or read, and
    // the lock that seals the stored keys is left alone.
    ASSERT_TRUE(m_keyring.lock_all());
    use_secret_store_for_tests(make_libsecret_store());
    auto locked = save("claude", "sk-ant-0123456789abcdef");
    ASSERT_FALSE(locked);
    EXPECT_EQ(locked.error(), kKeeperClosed);
    EXPECT_EQ(read("gemini"), std::nullopt);

    m_keyring.stop();
    auto gone = save("claude", "sk-ant-0123456789abcdef");
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error(), kKeeperClosed);
    EXPECT_EQ(keys_text(m_data), before);

    // Back again (a new login unlocks it): the old lock still opens the old key.
    ASSERT_TRUE(m_keyring.restart()) << *m_keyring.failure();
    EXPECT_EQ(read("gemini"), "AIzaSy-0123456789abcdef");
}

TEST_F(KeysOnKeyring, a_lock_of_the_wrong_length_is_damaged_until_it_is_replaced) {
    auto keeper = make_libsecret_store();
    ASSERT_TRUE(within_keeper_limit([&] { return keeper->save(keychain_query(), std::string(31, 'k')); }));
    auto saved = save("claude", "sk-ant-0123456789abcdef");
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), kLockDamaged);
    EXPECT_FALSE(std::filesystem::exists(m_data / "keys.json"));

    write_keys(m_data, R"({"claude":{"end":"cdef","locked":"AAAA","by":"keychain"}})");
    EXPECT_EQ(read("claude"), std::nullopt);
    auto kept = within_keeper_limit([&] { return keeper->find(keychain_query()); });
    ASSERT_TRUE(kept && *kept);
    EXPECT_EQ(**kept, std::string(31, 'k')) << "a damaged lock must not be replaced behind the user's back";
}

// Keeper behaviour that a real keyring cannot be made to show on demand.
class KeysOnFakeKeeper : public ::testing::Test {
protected:
    void SetUp() override { use_secret_store_for_tests(m_keeper); }
    void TearDown() override { use_secret_store_for_tests(nullptr); }

    std::shared_ptr<MemorySecretStore> m_keeper = std::make_shared<MemorySecretStore>();
    TempDir m_data;
    Store m_store{m_data.path()};
};

TEST_F(KeysOnFakeKeeper, the_keeper_is_asked_once_per_run_and_a_refused_lock_saves_nothing) {
    m_keeper->set_refuse_saves(true);
    auto refused = save_api_key(m_store, "claude", "sk-ant-0123456789abcdef");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), kLockNotSaved);
    EXPECT_FALSE(std::filesystem::exists(m_data / "keys.json"));

    m_keeper->set_refuse_saves(false);
    ASSERT_TRUE(save_api_key(m_store, "claude", "sk-ant-0123456789abcdef"));
    ASSERT_TRUE(save_api_key(m_store, "codex", "sk-proj-0123456789abcdef"));
    EXPECT_EQ(read_api_key(m_store, "codex"), "sk-proj-0123456789abcdef");
    EXPECT_EQ(m_keeper->finds(), 2) << "the refused attempt and the first good one";
    ASSERT_TRUE(m_keeper->secret());
    EXPECT_EQ(m_keeper->secret()->size(), 32u);

    // The lock item deleted: the next run makes a new lock; old keys stay
    // listed but cannot be opened until they are saved again.
    m_keeper->set_secret(std::nullopt);
    use_secret_store_for_tests(m_keeper);
    EXPECT_EQ(read_api_key(m_store, "claude"), std::nullopt);
    EXPECT_FALSE(saved_key_ends(m_store)["claude"].is_null());
    ASSERT_TRUE(save_api_key(m_store, "claude", "sk-ant-new-0123456789"));
    EXPECT_EQ(read_api_key(m_store, "claude"), "sk-ant-new-0123456789");
}

TEST_F(KeysOnFakeKeeper, entries_keep_their_places_and_removal_always_rewrites_the_file) {
    EXPECT_EQ(write_json(saved_key_ends(m_store)), R"({"claude":null,"codex":null,"gemini":null})");
    ASSERT_TRUE(save_api_key(m_store, "claude", "sk-ant-0123456789abcdef"));
    ASSERT_TRUE(save_api_key(m_store, "gemini", "AIzaSy-0123456789abcdef"));
    ASSERT_TRUE(save_api_key(m_store, "codex", "sk-proj-0123456789abcdef"));
    ASSERT_TRUE(save_api_key(m_store, "claude", "sk-ant-replaced-0123"));
    ASSERT_TRUE(save_api_key(m_store, "server:ollama-1", "local-secret-key"));
    std::vector<std::string> owners;
    for (const auto& member : keys_file(m_data)) owners.emplace_back(member.key());
    EXPECT_EQ(owners, (std::vector<std::string>{"claude", "gemini", "codex", "server:ollama-1"}));
    EXPECT_EQ(read_api_key(m_store, "claude"), "sk-ant-replaced-0123");
    EXPECT_EQ(read_api_key(m_store, "server:ollama-1"), "local-secret-key");

    std::filesystem::remove(m_data / "keys.json");
    ASSERT_TRUE(remove_api_key(m_store, "codex"));
    EXPECT_EQ(keys_text(m_data), "{}");
}

TEST(KeyEnds, the_last_four_characters_never_split_one) {
    struct Case {
        std::string_view key, end;
    };
    const Case cases[] = {
        {"", ""}, {"abc", "abc"}, {"abcd", "abcd"}, {"sk-0123456789", "6789"}, {"key-12€", "-12€"}, {"€€€€€", "€€€€"},
        {"ab😀", "ab😀"},
    };
    for (const auto& c : cases) EXPECT_EQ(key_end(c.key), c.end) << c.key;
}

}  // namespace
}  // namespace qv
