/*
 * Tests undoing a tool's change to a file, the locks that keep writers of one path apart, saving a
 * changed file, and the one-time backup of chats. An undo reads a note by its id, compares the
 * file on disk with the stored before and after texts, and then writes, moves to the Trash or
 * refuses. The cases put notes and files in a temporary folder by hand, so they can also store
 * damaged notes and files that have changed since.
 */
#include "tools/undo.h"

#include "support/temp_dir.h"
#include "util/base64.h"
#include "util/time.h"
#include "util/uuid.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <cstdio>

#include <fstream>
#include <thread>

namespace qv {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

std::optional<std::string> file_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void put(const fs::path& path, std::string_view text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// The inode number, or 0 when the file can't be looked up. Replacing a file by renaming a new one
// over it changes the number even when the text is the same.
ino_t inode_of(const fs::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

// Gives the tests a home with site as the root, data/undo for notes and trash as the Trash.
// keep_note writes a note, undo runs undo_change on it, and the test then looks at the files.
class Undo : public ::testing::Test {
protected:
    fs::path root() const { return fs::canonical(m_home / "site"); }
    fs::path real() const { return root() / "sub" / "a.txt"; }
    fs::path undo_folder() const { return m_home / "data" / "undo"; }

    void SetUp() override { fs::create_directories(m_home / "site" / "sub"); }

    // Writes the note as the tool server does; `before` and `after` are the
    // stored texts (base64 or null), so that a case can store a damaged one.
    std::string keep_note(json::value before, json::value after, bool name_file) {
        std::string id = new_uuid();
        UndoNote note{.file = "sub/a.txt", .act = "edit", .add = 1, .del = 1, .real = real(), .root = root(),
                      .when = unix_millis_now(), .diff = json::array{"-old", "+new"}};
        json::object written = undo_note_json(id, note);
        written["before"] = std::move(before);
        written["after"] = std::move(after);
        if (!name_file) written.erase("file");
        put(undo_folder() / (id + ".json"), write_json(written));
        return id;
    }

    // The Trash as FilesState hands it over; the desktop's own is tested
    // with move_to_trash, whose folder GLib fixes once per process.
    std::expected<void, std::string> undo(std::string_view id) {
        return undo_change(undo_folder(), id, [this](const TrashItem& item) -> std::expected<void, std::string> {
            fs::create_directories(trash());
            // The item gives an open folder and a name in it, so the move is made relative to that
            // folder and not by a full path looked up again.
            if (::renameat(item.folder, item.name.c_str(), AT_FDCWD, (trash() / item.name).c_str()) != 0)
                return std::unexpected(std::string("not moved"));
            return {};
        });
    }
    fs::path trash() const { return m_home / "trash"; }

    TempDir m_home;
};

// Each case: the file as the undo finds it, the kept change, and what the undo does.
TEST_F(Undo, puts_the_file_back_only_when_it_is_as_the_change_left_it) {
    // A null text means there was no file on that side: a null before is a created file, a null
    // after a deleted one.
    const json::value none = nullptr;
    const json::value old_text(base64_encode("old")), new_text(base64_encode("new"));
    const json::value made(base64_encode("made")), gone(base64_encode("gone"));
    struct Case {
        const char* name;
        std::optional<std::string> on_disk;  // none: the file is missing
        json::value before, after;           // as stored in the note
        bool name_file = true;
        bool folder_now_a_link = false;
        bool undone_before = false;  // the same undo ran once already
        std::optional<std::string> error;
        std::optional<std::string> left;  // the file afterwards; none: missing
        bool trashed = false;
    };
    const std::string changed = "sub/a.txt changed again after this. Undo the newer change first.";
    const std::string damaged = "The note for Undo is damaged, so nothing was changed.";
    // The file has to match the stored after text before it is put back: in the first row "new"
    // equals after, so it becomes "old"; "newer" matches neither text and is refused. A file that
    // already matches before counts as undone, which is why the repeated undo and the deleted file
    // that is back as it was give no error. The last two rows show that a damaged text stops the
    // undo even when the file is as the change left it.
    const Case cases[] = {
        {"an edit", "new", old_text, new_text, true, false, false, std::nullopt, "old"},
        {"an edit undone twice writes once", "new", old_text, new_text, true, false, true, std::nullopt, "old"},
        {"an edit changed again", "newer", old_text, new_text, true, false, false, changed, "newer"},
        {"a created file goes to the Trash", "made", none, made, true, false, false, std::nullopt, std::nullopt, true},
        {"a created file edited since, in a note without its name", "edited", none, made, false, false, false,
         "The file changed again after this. Undo the newer change first.", "edited"},
        {"a created file already gone", std::nullopt, none, made, true, false, false, std::nullopt, std::nullopt},
        {"a deletion is restored", std::nullopt, gone, none, true, false, false, std::nullopt, "gone"},
        {"a deletion whose file is back as it was", "gone", gone, none, true, false, false, std::nullopt, "gone"},
        {"a deletion whose file is back changed", "other", gone, none, true, false, false, changed, "other"},
        {"an edit whose file went missing", std::nullopt, old_text, new_text, true, false, false, changed, std::nullopt},
        {"a folder on the way replaced by a link", "new", old_text, new_text, true, true, false,
         "sub/a.txt is not in the same place any more, so nothing was changed.", "new"},
        {"the same, in a note without the file's name", "new", old_text, new_text, false, true, false,
         "The file is not in the same place any more, so nothing was changed.", "new"},
        {"a damaged before, though the file matches", "new", "b2xk!", new_text, true, false, false, damaged, "new"},
        {"a damaged after: base64 that is not canonical", "new", old_text, "bmV3=", true, false, false, damaged, "new"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(m_home / "site");
        fs::remove_all(trash());
        fs::create_directories(m_home / "site" / "sub");
        const fs::path real_path = real();
        // The note is written while sub is a real folder, so it holds the path as it was before
        // the link takes over.
        std::string id = keep_note(c.before, c.after, c.name_file);
        if (c.on_disk) put(real_path, *c.on_disk);
        fs::path seen = real_path;
        if (c.folder_now_a_link) {
            fs::rename(m_home / "site" / "sub", m_home / "site" / "elsewhere");
            // The old path still opens the same file with the same text, now through the link. The
            // text can't be why the undo refuses; the link is.
            fs::create_directory_symlink("elsewhere", m_home / "site" / "sub");
            seen = m_home / "site" / "elsewhere" / "a.txt";
        }
        ino_t first_write = 0;
        if (c.undone_before) {
            ASSERT_TRUE(undo(id));
            first_write = inode_of(real_path);
        }

        auto result = undo(id);
        if (c.error) {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error(), *c.error);
        } else {
            EXPECT_TRUE(result) << result.error();
        }
        EXPECT_EQ(file_text(seen), c.left);
        // For a trashed file the Trash holds its text as it was on disk. In the other rows a file
        // there is a failure.
        EXPECT_EQ(file_text(trash() / "a.txt"), c.trashed ? c.on_disk : std::nullopt);
        if (c.undone_before) {
            EXPECT_EQ(inode_of(real_path), first_write) << "the second undo wrote the file again";
        }
    }
}

// The note is put together by hand without act, add and del, so undo_change must do without them.
TEST_F(Undo, a_note_written_before_it_carried_the_cards_keys_still_undoes) {
    const std::string id = new_uuid();
    put(real(), "new");
    json::object old_note{{"real", real().string()},          {"root", root().string()},
                          {"file", "sub/a.txt"},              {"when", unix_millis_now()},
                          {"before", base64_encode("old")},   {"after", base64_encode("new")},
                          {"diff", json::array{"-old", "+new"}}};
    put(undo_folder() / (id + ".json"), write_json(old_note));
    auto result = undo(id);
    EXPECT_TRUE(result) << result.error();
    EXPECT_EQ(file_text(real()), "old");
}

TEST_F(Undo, notes_are_found_by_any_spelling_of_their_id_and_nothing_else) {
    std::string id = keep_note(json::value(base64_encode("old")), json::value(base64_encode("new")), true);
    const std::string upper = [&] {
        std::string text = id;
        for (char& ch : text) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        return text;
    }();
    for (const std::string& spelling : {id, upper, "{" + id + "}", "urn:uuid:" + id}) {
        auto note = read_undo_note(undo_folder(), spelling);
        ASSERT_TRUE(note) << spelling << ": " << note.error();
        EXPECT_EQ(note->at("before").as_string(), base64_encode("old"));
        EXPECT_EQ(note->at("file"), "sub/a.txt");
    }
    // A real file that "../settings" would reach if the text were joined to the undo folder with
    // .json unchecked; such an id has to end in Not found.
    put(m_home / "data" / "settings.json", "{}");
    for (std::string_view bad : {"../settings", "", "settings", "not-a-uuid"})
        EXPECT_EQ(read_undo_note(undo_folder(), bad).error(), "Not found") << bad;

    // An id that is well formed but has no readable note gets this answer, whether the file is
    // missing or its JSON is cut off.
    const std::string too_old = "This change is older than 30 days, so it is no longer kept";
    EXPECT_EQ(read_undo_note(undo_folder(), new_uuid()).error(), too_old);
    EXPECT_EQ(undo(new_uuid()).error(), too_old);
    std::string broken = new_uuid();
    put(undo_folder() / (broken + ".json"), "{\"real\":");
    EXPECT_EQ(read_undo_note(undo_folder(), broken).error(), too_old);

    std::string list = new_uuid();
    // Valid JSON that is not an object reads as an empty note. It has no paths to compare, so the
    // undo refuses, and without a file key the message can't name the file.
    put(undo_folder() / (list + ".json"), "[1,2]");
    EXPECT_TRUE(read_undo_note(undo_folder(), list).value().empty());
    EXPECT_EQ(undo(list).error(), "The file is not in the same place any more, so nothing was changed.");
}

TEST(PathLocks, spellings_of_one_path_share_one_lock_that_the_last_holder_removes) {
    // The key is made from the text alone: lower case, doubled slashes joined, "." steps and the
    // final slash dropped, but ".." kept.
    EXPECT_EQ(path_lock_key("/Users/Me//Site/./A.txt"), "/users/me/site/a.txt");
    EXPECT_EQ(path_lock_key("/a/b/"), path_lock_key("/a/b"));
    EXPECT_NE(path_lock_key("/a/../b"), path_lock_key("/b")) << "keys are not resolved on disk";

    const std::string key = path_lock_key("/tmp/Quorvane-Lock-Test");
    // Looks into the shared lock table, under the mutex that guards it. The count is 1 while a
    // holder exists and 0 once the last one has gone.
    auto entries = [&] {
        std::lock_guard guard(path_locks().mutex);
        return path_locks().locks.count(key);
    };
    {
        PathLockHold first("/tmp/Quorvane-Lock-Test");
        EXPECT_EQ(entries(), 1u);
    }
    EXPECT_EQ(entries(), 0u);

    // Writers of one file under different spellings never overlap.
    int counter = 0;
    std::vector<std::thread> writers;
    for (int t = 0; t < 8; ++t)
        writers.emplace_back([&, t] {
            for (int i = 0; i < 500; ++i) {
                PathLockHold hold(t % 2 ? "/tmp/QUORVANE-lock-test" : "/tmp//quorvane-LOCK-test");
                // Read, yield and write back on a plain int: two writers inside at once could lose
                // an addition, and the total would fall short of 4000. Both spellings above share
                // one key, so the lock has to keep them apart.
                int seen = counter;
                std::this_thread::yield();
                counter = seen + 1;
            }
        });
    for (auto& writer : writers) writer.join();
    EXPECT_EQ(counter, 8 * 500);
    EXPECT_EQ(entries(), 0u);
}

TEST(ChangeSaving, a_write_that_fails_says_the_change_was_not_saved) {
    TempDir folder;
    put(folder / "locked.txt", "x");
    fs::permissions(folder / "locked.txt", fs::perms::owner_read);
    auto refused = save_change_error(folder / "locked.txt", "y");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "The change could not be saved: the file is read-only");
    ASSERT_TRUE(save_change_error(folder / "new" / "made.txt", "made"));
    EXPECT_EQ(file_text(folder / "new" / "made.txt"), "made");
}

class Backups : public ::testing::Test {
protected:
    fs::path originals() const { return m_data / "originals"; }
    fs::path today() const { return originals() / local_day(std::chrono::system_clock::now()); }
    // The kind is fixed, so id a1 is listed as claude:a1 and chat.jsonl is copied as
    // claude-chat.jsonl.
    std::expected<void, std::string> back_up(std::string id, fs::path file, std::optional<fs::path> second = {}) {
        return back_up_originals(m_data.path(), {.kind = "claude", .id = std::move(id), .file = std::move(file),
                                                 .second_file = std::move(second)});
    }

    TempDir m_data;
    TempDir m_app;
};

TEST_F(Backups, each_chat_is_copied_once_under_a_free_name) {
    put(m_app / "one" / "chat.jsonl", "first chat");
    put(m_app / "two" / "chat.jsonl", "second chat");
    ASSERT_TRUE(back_up("a1", m_app / "one" / "chat.jsonl", m_app / "one" / "missing.json"));
    ASSERT_TRUE(back_up("b2", m_app / "two" / "chat.jsonl"));
    // The list goes by kind and id, not by file, so a1 with another file counts as done.
    ASSERT_TRUE(back_up("a1", m_app / "two" / "chat.jsonl")) << "listed already: nothing is copied";

    EXPECT_EQ(file_text(today() / "claude-chat.jsonl"), "first chat");
    EXPECT_EQ(file_text(today() / "claude-chat.jsonl.2"), "second chat");
    EXPECT_FALSE(fs::exists(today() / "claude-chat.jsonl.3"));
    EXPECT_FALSE(fs::exists(today() / "claude-chat.jsonl.part"));
    EXPECT_EQ(file_text(originals() / "backed-up.txt"), "claude:a1\nclaude:b2\n");
    EXPECT_EQ(fs::status(today() / "claude-chat.jsonl").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(fs::status(today()).permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST_F(Backups, a_list_without_a_final_line_end_keeps_its_last_line_whole) {
    // The last line has no line end; appending straight to it would give claude:c3claude:d4, and
    // neither chat would be found again. The \r\n of the first line has to stay as it is.
    put(originals() / "backed-up.txt", "codex:old\r\nclaude:c3");
    put(m_app / "chat.json", "x");
    ASSERT_TRUE(back_up("c3", m_app / "chat.json"));
    EXPECT_FALSE(fs::exists(today())) << "c3 was listed on an earlier day";
    ASSERT_TRUE(back_up("d4", m_app / "chat.json"));
    EXPECT_EQ(file_text(originals() / "backed-up.txt"), "codex:old\r\nclaude:c3\nclaude:d4\n");
}

TEST_F(Backups, a_chat_that_cannot_be_copied_is_not_listed_and_leaves_no_part) {
    auto failed = back_up("e5", m_app / "nothing.json");
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().starts_with("The chat could not be backed up first, so nothing was sent: "))
        << failed.error();
    EXPECT_FALSE(fs::exists(today() / "claude-nothing.json.part"));
    // A chat on the list is not copied again, so one whose copy failed must stay off it to get
    // another try.
    EXPECT_FALSE(fs::exists(originals() / "backed-up.txt"));

    fs::remove_all(originals());
    // With a file in its place the folder can't be made, which has an error of its own.
    put(originals(), "a file where the folder should be");
    put(m_app / "chat.json", "x");
    auto no_folder = back_up("e5", m_app / "chat.json");
    ASSERT_FALSE(no_folder);
    EXPECT_TRUE(no_folder.error().starts_with("The backup folder could not be made: ")) << no_folder.error();
}

}  // namespace
}  // namespace qv
