/*
 * Checks both directions of the sync wire format. Reading turns a page of JSON elements into
 * changes and gathers the inline file texts in a separate map; writing turns a journal item into a
 * wire item, or into nothing when its path must not leave the device. Fields that matter just to
 * this device are dropped both ways. File contents travel along while they are small and still
 * match the item's hash.
 */
#include "sync/wire_items.h"

#include "sync/sync.h"
#include "sync/tokens.h"
#include "util/base64.h"
#include "sync_fixture.h"

#include <gtest/gtest.h>

#include <fstream>

namespace qv {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Text that does not parse fails the test and gives an empty array, so that the caller has
// something to go on with.
json::array parse_array(std::string_view text) {
    auto value = parse_json(text);
    EXPECT_TRUE(value && value->is_array()) << text;
    return value ? value->as_array() : json::array();
}

TEST(SyncWireItems, a_page_element_that_cannot_be_read_is_skipped_and_the_next_is_still_taken) {
    auto elements = parse_array(R"([
        {"k": 7, "it": {"at": 1, "dev": "d", "h": "a"}},
        {"k": "s/x", "it": {"at": 1, "h": "a"}},
        {"k": "s/y", "it": [1, "d"]},
        {"k": "s/z", "it": {"at": 1, "dev": "d", "h": 3}},
        {"it": {"at": 1, "dev": "d"}},
        "not an object",
        {"k": "x/s/a.md", "it": {"at": 5, "dev": "d", "seq": 9, "h": "hh", "size": 3, "away": true, "mt": 77},
         "data": "YWJj"},
        {"k": "s/theme", "it": {"at": 6, "dev": "d", "h": "t", "v": "dark"}, "data": 12}
    ])");
    WireTexts texts;
    // Of the eight elements the last two are kept. The others lack a text key, a `dev`, an object
    // under `it` or a text hash, or are no object at all. A `data` that is not text costs the
    // theme its data but not its place.
    const auto changes = read_wire_items(elements, texts);
    ASSERT_EQ(changes.size(), 2u);
    EXPECT_EQ(changes[0].key, "x/s/a.md");
    EXPECT_EQ(changes[0].item.seq, 9u);
    EXPECT_EQ(changes[0].item.size, 3u);
    EXPECT_FALSE(changes[0].item.away);  // local-only fields are this device's own
    EXPECT_EQ(changes[0].item.mt, 0u);
    EXPECT_EQ(changes[0].data, "YWJj");
    EXPECT_EQ(changes[1].key, "s/theme");
    EXPECT_EQ(changes[1].item.v, json::value("dark"));
    EXPECT_FALSE(changes[1].data);
    ASSERT_EQ(texts.size(), 1u);
    // Texts are filed under key and hash together, so a text belongs to one version of a file.
    EXPECT_EQ(texts.begin()->first.first, "x/s/a.md");
    EXPECT_EQ(texts.begin()->first.second, "hh");
    EXPECT_EQ(texts.begin()->second, "YWJj");  // kept undecoded
}

TEST(SyncWireItems, a_change_goes_out_without_local_fields_and_a_secret_path_not_at_all) {
    TempDir data;
    auto sync = testing::make_sync(data.path());
    Item item;
    item.at = 3;
    item.dev = "d";
    item.seq = 4;
    item.h = "abc";
    item.size = 10;
    item.away = true;
    item.mt = 99;
    const auto wire = item_for_wire(*sync, "x/s/notes.md", item);
    ASSERT_TRUE(wire);
    std::string text;
    append_wire_item_json(text, *wire);
    EXPECT_EQ(text, R"({"k":"x/s/notes.md","it":{"at":3,"dev":"d","seq":4,"h":"abc","size":10}})");

    // The item is the one that was just accepted, so the key alone decides. These are a secret's
    // file name, a secret folder, a path that climbs out and a key without a known root.
    for (const char* key : {"x/s/api_token.txt", "x/u/.ssh/id_ed25519", "x/s/../escape", "x/nothing"})
        EXPECT_FALSE(item_for_wire(*sync, key, item)) << key;
    EXPECT_TRUE(item_for_wire(*sync, "s/theme", item));
}

TEST(SyncWireItems, a_small_present_file_travels_inline_only_while_it_is_what_the_item_says) {
    TempDir data;
    auto sync = testing::make_sync(data.path());
    fs::create_directories(data.path() / "pictures");
    auto file_item = [&](const std::string& name, std::size_t bytes) {
        std::string content(bytes, '\0');
        // The pattern covers every byte value: byte 38 is 266, which wraps to 10, a line feed.
        // Binary mode keeps such bytes unchanged on every platform, so that hash and size stay
        // true.
        for (std::size_t i = 0; i < bytes; ++i) content[i] = static_cast<char>(i * 7);
        // The stream is a temporary, so the file is flushed and closed when this statement ends,
        // before anything reads it.
        std::ofstream(data.path() / "pictures" / name, std::ios::binary) << content;
        Item item;
        item.at = 1;
        item.dev = "d";
        item.h = short_hash(content);
        item.size = bytes;
        return std::pair(item, content);
    };
    // 65536 bytes still go inline and 65537 do not.
    const auto [at_limit, at_limit_bytes] = file_item("a.png", 65536);
    const auto [past_limit, past_bytes] = file_item("b.png", 65537);
    auto stale = file_item("c.png", 10).first;
    // The size still fits, so the hash is the one thing that shows the change.
    stale.h = short_hash("before");
    // This file and the next exist with matching contents, so it is the flag that keeps the data
    // back.
    Item gone = file_item("d.png", 10).first;
    gone.gone = true;
    Item away = file_item("e.png", 10).first;
    away.away = true;
    struct Case {
        const char* key;
        Item item;
        std::optional<std::string> data;
    };
    const Case cases[] = {
        {"x/s/pictures/a.png", at_limit, base64_encode(at_limit_bytes)},
        {"x/s/pictures/b.png", past_limit, std::nullopt},
        {"x/s/pictures/c.png", stale, std::nullopt},  // changed since it was hashed
        {"x/s/pictures/d.png", gone, std::nullopt},
        {"x/s/pictures/e.png", away, std::nullopt},
        {"x/s/pictures/missing.png", at_limit, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto wire = item_for_wire(*sync, c.key, c.item);
        // Leaving out the data does not hold back the item: each of these is still sent.
        ASSERT_TRUE(wire) << c.key;
        EXPECT_EQ(wire->data, c.data) << c.key;
    }
}

}  // namespace
}  // namespace qv
