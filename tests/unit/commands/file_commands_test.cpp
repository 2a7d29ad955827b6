/*
 * Follows files and pictures into and out of the program: picked in a dialog, pasted as base64,
 * shown from the pictures folder, saved to Downloads, or found by address in a chat's folder. The
 * tests put real files in temporary folders, call the commands by name, and read back the file at
 * the path in the answer. Much of the checking concerns which paths are refused and with what
 * words. Some tests build a second application outside test-run mode, because the picker and the
 * Downloads folder behave differently there.
 */
#include "support/app_fixture.h"

#include "commands/file_commands.h"
#include "core/app.h"
#include "core/attachments.h"
#include "util/base64.h"

#include <gtest/gtest.h>

#include <fstream>

namespace qv {
namespace {

namespace fs = std::filesystem;
using testing::AppFixture;
using testing::ScopedEnv;
using testing::TempDir;

// The length 8 covers the PNG signature exactly; what follows is plain text, so these bytes begin
// like a PNG but do not form a whole picture.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "rest of a picture";

// Creates missing parent folders and replaces a file that is already there. The stream is a
// temporary, so it is closed and its bytes are written out by the end of the statement, before a
// command reads the file.
void put(const fs::path& path, std::string_view bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

// Binary mode keeps line ends as they are. A file that cannot be opened reads as an empty string.
std::string file_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class FileCommands : public ::testing::Test {
protected:
    Store& store() { return *m_fixture.app().state<App>()->store; }
    // Stores a picture straight through the fixture's own store, without a command, and returns
    // the path of the stored file.
    std::string stored(std::string_view mime, std::string_view bytes) {
        return std::string(store_picture(store(), "shown", mime, bytes).value().at("path").as_string());
    }

    AppFixture m_fixture;
    TempDir m_files;
};

TEST_F(FileCommands, the_picker_is_shown_outside_a_test_run_and_gives_a_record_per_file) {
    put(m_files / "notes.txt", "hello");
    // One byte more than a million, to go just past the 1 MB limit for text.
    put(m_files / "big.txt", std::string(1'000'001, 'b'));
    put(m_files / "shot.png", kPng);
    // An answer is queued although no picker should open; if one did, notes.txt would show up in
    // the result.
    m_fixture.shell().answer_next_dialog({m_files / "notes.txt"});
    auto hidden = m_fixture.call("add_files");
    ASSERT_TRUE(hidden->value) << hidden->error.value_or("");
    EXPECT_EQ(write_json(*hidden->value), "[]") << "a test run shows no picker";

    AppFixture shown(false);
    // Four paths give three records in the order picked: the relative path is left out without a
    // word, while the file that is too big gets a record stating the problem.
    shown.shell().answer_next_dialog({m_files / "notes.txt", m_files / "big.txt", "relative/skipped.txt",
                                      m_files / "shot.png"});
    auto picked = shown.call("add_files");
    ASSERT_TRUE(picked->value) << picked->error.value_or("");
    const json::array& records = picked->value->as_array();
    ASSERT_EQ(records.size(), 3u) << write_json(*picked->value);
    EXPECT_EQ(write_json(records[0]), R"({"name":"notes.txt","text":"hello"})");
    EXPECT_EQ(write_json(records[1]),
              R"({"problem":"big.txt is over 1 MB. This version takes text files up to 1 MB."})");
    EXPECT_EQ(records[2].at("image"), "image/png");
    EXPECT_EQ(file_text(std::string(records[2].at("path").as_string())), kPng);

    shown.shell().answer_next_dialog({});
    EXPECT_EQ(write_json(*shown.call("add_files")->value), "[]") << "a cancelled picker";
}

TEST_F(FileCommands, a_pasted_picture_must_be_an_accepted_kind_within_the_limit) {
    // A picture of exactly the limit is accepted, and one more byte is refused below. The content
    // is just the letter p repeated, so the stated kind is taken without looking for a PNG
    // signature.
    const std::string limit(kMaxPictureBytes, 'p');
    auto pasted = m_fixture.call("pasted", json::object{{"mime", "image/png"}, {"data", base64_encode(limit)}});
    ASSERT_TRUE(pasted->value) << pasted->error.value_or("");
    EXPECT_EQ(pasted->value->at("name"), "Pasted picture");
    EXPECT_EQ(pasted->value->at("image"), "image/png");
    EXPECT_EQ(file_text(std::string(pasted->value->at("path").as_string())).size(), limit.size());

    // In turn: one byte over the limit, a kind in capitals, a kind that is not accepted, base64
    // without its padding, and no data. All get the same words, whereas a missing `data` key is an
    // argument error.
    for (auto [mime, data] : {std::pair{std::string("image/png"), base64_encode(limit + "p")},
                              {"IMAGE/PNG", base64_encode("png")},
                              {"image/bmp", base64_encode("bmp")},
                              {"image/png", std::string("eA")},
                              {"image/png", std::string("")}})
        EXPECT_EQ(m_fixture.error_of("pasted", json::object{{"mime", mime}, {"data", data}}),
                  "That picture cannot be used")
            << mime << " " << data.size();
    EXPECT_EQ(m_fixture.error_of("pasted", json::object{{"mime", "image/png"}}),
              "invalid args `data` for command `pasted`: command pasted missing required key data");
}

TEST_F(FileCommands, only_a_file_directly_in_the_pictures_folder_is_shown) {
    const std::string path = stored("image/gif", "GIF89a-bytes");
    auto shown = m_fixture.call("picture", json::object{{"path", path}});
    ASSERT_TRUE(shown->bytes) << shown->error.value_or("a JSON answer instead of bytes");
    EXPECT_EQ(*shown->bytes, "GIF89a-bytes");

    put(m_files / "secret.txt", "not a stored picture");
    put(m_fixture.data() / "pictures" / "deeper" / "x.png", kPng);
    // The link itself lies directly in the pictures folder and has a picture's name, but leads to
    // a text file outside, so checking the parent folder alone would let it through.
    fs::create_symlink(m_files / "secret.txt", m_fixture.data() / "pictures" / "link.png");
    const fs::path gone = stored("image/png", kPng);
    fs::remove(gone);
    // The refused paths are a file elsewhere, one in a subfolder, the link, a stored picture since
    // removed, and a way out through "..". Showing and saving must turn down the same paths with
    // the same words.
    for (const fs::path& refused : {m_files / "secret.txt", m_fixture.data() / "pictures" / "deeper" / "x.png",
                                    m_fixture.data() / "pictures" / "link.png", gone,
                                    m_fixture.data() / "pictures" / ".." / "settings.json"}) {
        EXPECT_EQ(m_fixture.error_of("picture", json::object{{"path", refused.string()}}),
                  "That picture is not there any more")
            << refused;
        EXPECT_EQ(m_fixture.error_of("save_picture", json::object{{"path", refused.string()}, {"name", "x"}}),
                  "That picture is not there any more")
            << refused;
    }
}

TEST_F(FileCommands, a_saved_picture_gets_a_clean_free_name_in_downloads) {
    const fs::path downloads = m_fixture.data() / "Downloads";
    const std::string png = stored("image/png", kPng);
    const std::string jpeg = stored("image/jpeg", "\xFF\xD8\xFF jpeg");
    struct Case {
        std::string path, name, saved;
    };
    // The cases share one folder, so their order matters. "?!*" has nothing usable in it and
    // becomes Picture.png; the empty name falls back to the same word and, finding it taken,
    // becomes "Picture 2.png". The extension follows the stored picture's kind, so a JPEG gets
    // .jpg.
    const Case cases[] = {
        {png, "My: photo / 2024?", "My photo 2024.png"},
        {png, "?!*", "Picture.png"},
        {png, "", "Picture 2.png"},
        {jpeg, "Holiday", "Holiday.jpg"},
    };
    for (const auto& c : cases) {
        auto saved = m_fixture.call("save_picture", json::object{{"path", c.path}, {"name", c.name}});
        ASSERT_TRUE(saved->value) << c.name << ": " << saved->error.value_or("");
        EXPECT_EQ(saved->value->as_string(), c.saved);
        EXPECT_EQ(file_text(downloads / c.saved), file_text(c.path));
    }
    // Taken names are skipped, and nothing that is there is ever written over.
    put(downloads / "Picture 3.png", "the user's own file");
    // "..." also falls back to Picture. Picture.png, 2 and 3 are taken by now, the last by the
    // user's own file, so the next free name is 4.
    auto next = m_fixture.call("save_picture", json::object{{"path", png}, {"name", "..."}});
    EXPECT_EQ(next->value->as_string(), "Picture 4.png");
    EXPECT_EQ(file_text(downloads / "Picture 3.png"), "the user's own file");

    // Outside a test run the copy goes to the Downloads folder of the home folder.
    TempDir home;
    ScopedEnv profile("USERPROFILE", home.path().c_str());
    AppFixture shown(false);
    // This second application has its own store, so the picture has to be put there; the helper
    // `stored` would put it in the fixture's.
    const std::string shown_png = std::string(
        store_picture(*shown.app().state<App>()->store, "shown", "image/png", kPng).value().at("path").as_string());
    ASSERT_EQ(shown.call("save_picture", json::object{{"path", shown_png}, {"name", "Mine"}})->value->as_string(),
              "Mine.png");
    EXPECT_EQ(file_text(home / "Downloads" / "Mine.png"), kPng);
}

TEST(PictureFileStem, keeps_letters_and_digits_of_any_script) {
    struct Case {
        std::string name, stem;
    };
    // Hyphens and underscores stay, other punctuation and emoji go, and blanks at the ends are
    // trimmed. The blanks left around a dropped sign shrink to one, as in "emoji face". A name
    // with nothing left becomes "Picture", and 70 letters are cut to 60.
    const Case cases[] = {
        {"My: photo / 2024?", "My photo 2024"}, {"  --under_score--  ", "--under_score--"},
        {"Überblick 写真 ٣", "Überblick 写真 ٣"},  {"emoji 😀 face", "emoji face"},
        {"", "Picture"},                        {"\t\n", "Picture"},
        {std::string(70, 'a'), std::string(60, 'a')},
    };
    for (const auto& c : cases) EXPECT_EQ(picture_file_stem(c.name), c.stem) << c.name;
}

TEST_F(FileCommands, a_picture_is_found_in_the_chats_picked_folder) {
    // The picked folder and a picture beside it, both inside the test's own folder.
    const fs::path folder = fs::canonical(m_files.path()) / "picked";
    put(folder / "img" / "cat.png", kPng);
    put(folder / "img" / "notes.txt", "words");
    // The file beside the folder is called "picked-outside.png", so its full path begins with the
    // folder's own path. Comparing the two as plain text would wrongly count it as inside.
    put(folder.parent_path() / (folder.filename().string() + "-outside.png"), kPng);
    auto find = [&](std::string address, std::optional<std::string> chat_folder) {
        json::object args{{"address", address}};
        if (chat_folder) args["folder"] = *chat_folder;
        return m_fixture.call("find_picture", args);
    };

    EXPECT_EQ(find("img/cat.png", std::nullopt)->error, "This chat has no folder");
    EXPECT_EQ(find("img/cat.png", "")->error, "This chat has no folder");
    // The folder and the picture both exist, but the settings do not list the folder yet, so it
    // does not count as picked.
    EXPECT_EQ(find("img/cat.png", folder.string())->error, "Pick that folder again");

    // The settings file is written directly while the application is running, and the next call
    // must already accept the folder.
    std::ofstream(m_fixture.data() / "settings.json") << write_json(json::object{{"folders", json::array{folder.string()}}});
    auto found = find("img/cat.png", folder.string());
    ASSERT_TRUE(found->value) << found->error.value_or("");
    // The name in the answer is the address as it was asked for, while the path leads to a file
    // holding the picture's bytes.
    EXPECT_EQ(found->value->at("name"), "img/cat.png");
    EXPECT_EQ(found->value->at("image"), "image/png");
    EXPECT_EQ(file_text(std::string(found->value->at("path").as_string())), kPng);

    EXPECT_EQ(find("img/notes.txt", folder.string())->error, "img/notes.txt is not a picture");
    EXPECT_EQ(find("img/none.png", folder.string())->error, "There is no file called img/none.png");
    EXPECT_EQ(find("../" + folder.filename().string() + "-outside.png", folder.string())->error,
              "That is outside the folder the user picked");
}

}  // namespace
}  // namespace qv
