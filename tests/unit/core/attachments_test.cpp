#include "core/attachments.h"

#include "support/temp_dir.h"
#include "util/base64.h"
#include "util/os_error.h"
#include "util/uuid.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

namespace qv {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

void put(const fs::path& path, std::string_view bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

std::string file_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class Attachments : public ::testing::Test {
protected:
    void SetUp() override { fs::create_directories(m_data / "pictures"); }

    TempDir m_data;
    TempDir m_files;
    Store m_store{m_data.path()};
};

// A stored picture's path: a new UUID and the type's extension in `pictures`.
void expect_stored(const json::object& record, std::string_view extension, std::string_view bytes) {
    ASSERT_TRUE(record.contains("path")) << write_json(record);
    fs::path path(std::string(record.at("path").as_string()));
    const std::string name = path.filename().string();
    const std::string stem = name.substr(0, name.find('.'));
    EXPECT_EQ(parse_uuid(stem), stem) << path;
    EXPECT_EQ(stem.size() > 14 ? stem[14] : ' ', '4') << "a random (version 4) UUID: " << path;
    EXPECT_EQ(name.substr(stem.size()), "." + std::string(extension));
    EXPECT_EQ(path.parent_path().filename(), "pictures");
    EXPECT_EQ(file_text(path), bytes);
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(Attachments, files_become_text_or_picture_records_or_say_why_not) {
    struct Case {
        const char* file;
        std::string content;
        std::string record;  // the whole record, or the picture's image type
    };
    const std::string invalid_utf8 = "caf\xC3 ok";
    const Case cases[] = {
        {"Report.TXT", "ten bytes!", R"({"name":"Report.TXT","text":"ten bytes!"})"},
        {"notes", "no extension", R"({"name":"notes","text":"no extension"})"},
        {".profile", "export A=1", R"({"name":".profile","text":"export A=1"})"},
        {"bad.txt", invalid_utf8, R"({"name":"bad.txt","text":"caf\uFFFD ok"})"},
        {"nul.txt", std::string("a\0b", 3), R"({"problem":"nul.txt is not a text file or a picture"})"},
        {"exact.txt", std::string(1'000'000, 'a'), ""},
        {"big.txt", std::string(1'000'001, 'a'),
         R"({"problem":"big.txt is over 1 MB. This version takes text files up to 1 MB."})"},
        {"huge.png", std::string(8'000'001, 'p'), R"({"problem":"huge.png is over 8 MB"})"},
    };
    for (const auto& c : cases) {
        put(m_files / c.file, c.content);
        json::object record = read_attachment(m_store, m_files / c.file);
        if (c.record.empty()) {
            EXPECT_EQ(record.at("text").as_string().size(), c.content.size()) << c.file;
            continue;
        }
        // \uFFFD as the writer puts it: the character itself.
        EXPECT_EQ(write_json(record), write_json(parse_json(c.record).value())) << c.file;
    }
    EXPECT_TRUE(fs::is_empty(m_data / "pictures")) << "refused pictures are not stored";
}

TEST_F(Attachments, a_picture_is_typed_by_its_extension_and_copied_under_a_new_name) {
    const std::string limit(8'000'000, 'j');
    put(m_files / "photo.JPG", limit);
    json::object record = read_attachment(m_store, m_files / "photo.JPG");
    EXPECT_EQ(record.at("name"), "photo.JPG");
    EXPECT_EQ(record.at("image"), "image/jpeg");
    expect_stored(record, "jpeg", limit);
    auto key = record.begin();
    EXPECT_EQ(key->key(), "name");
    EXPECT_EQ((++key)->key(), "image");
    EXPECT_EQ((++key)->key(), "path");

    put(m_files / "notes.png", "text, not a picture");
    json::object again = read_attachment(m_store, m_files / "notes.png");
    EXPECT_EQ(again.at("image"), "image/png") << "the content is not looked at";
    EXPECT_NE(again.at("path"), record.at("path"));
}

TEST_F(Attachments, what_cannot_be_read_gives_the_systems_words) {
    json::object missing = read_attachment(m_store, m_files / "gone.txt");
    EXPECT_EQ(write_json(missing), "{\"problem\":\"" + os_error_text(ENOENT) + "\"}");

    // A pipe never ends by itself; it is refused without being read.
    ASSERT_EQ(::mkfifo((m_files / "pipe.txt").c_str(), 0600), 0);
    EXPECT_EQ(write_json(read_attachment(m_store, m_files / "pipe.txt")), R"({"problem":"pipe.txt could not be read"})");

    fs::remove_all(m_data / "pictures");
    put(m_files / "shot.gif", "GIF89a");
    EXPECT_EQ(write_json(read_attachment(m_store, m_files / "shot.gif")), "{\"problem\":\"" + os_error_text(ENOENT) + "\"}");
    auto failed = store_picture(m_store, "x", "image/png", "bytes");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), os_error_text(ENOENT));
}

TEST_F(Attachments, the_stored_extension_comes_from_the_mime_type) {
    for (auto [mime, extension] : {std::pair{"image/avif", "avif"}, {"image/webp", "webp"}, {"png", "png"},
                                   {"image/svg+xml/extra", "svg+xml"}}) {
        auto stored = store_picture(m_store, "Shown name", mime, "bytes");
        ASSERT_TRUE(stored) << stored.error();
        EXPECT_EQ(stored->at("name"), "Shown name");
        EXPECT_EQ(stored->at("image"), mime);
        expect_stored(*stored, extension, "bytes");
    }
}

TEST_F(Attachments, a_sent_picture_must_be_an_accepted_kind_with_bytes) {
    const std::string refused = "That picture cannot be used";
    struct Case {
        const char* name;
        json::value value;
    };
    const Case cases[] = {
        {"capital letters in the type", json::object{{"mime", "image/PNG"}, {"data", base64_encode("x")}}},
        {"an unaccepted type", json::object{{"mime", "image/bmp"}, {"data", base64_encode("x")}}},
        {"no type", json::object{{"data", base64_encode("x")}}},
        {"data that is not base64", json::object{{"mime", "image/png"}, {"data", "not base64"}}},
        {"base64 without its fill", json::object{{"mime", "image/png"}, {"data", "eA"}}},
        {"no data at all", json::object{{"mime", "image/png"}}},
        {"empty data", json::object{{"mime", "image/png"}, {"data", ""}}},
        {"too big", json::object{{"mime", "image/png"}, {"data", base64_encode(std::string(8'000'001, 'x'))}}},
        {"not an object", json::array{"image/png"}},
    };
    for (const auto& c : cases) {
        auto result = picture_from_json(m_store, c.value);
        ASSERT_FALSE(result) << c.name;
        EXPECT_EQ(result.error(), refused) << c.name;
    }
    EXPECT_TRUE(fs::is_empty(m_data / "pictures"));

    auto unnamed = picture_from_json(m_store, json::object{{"mime", "image/gif"}, {"data", base64_encode("GIF8")}});
    ASSERT_TRUE(unnamed) << unnamed.error();
    EXPECT_EQ(unnamed->at("name"), "Picture");
    expect_stored(*unnamed, "gif", "GIF8");
    auto named = picture_from_json(
        m_store, json::object{{"name", "From my phone"}, {"mime", "image/webp"},
                              {"data", base64_encode(std::string(8'000'000, 'w'))}});
    ASSERT_TRUE(named) << named.error();
    EXPECT_EQ(named->at("name"), "From my phone");
}

}  // namespace
}  // namespace qv
