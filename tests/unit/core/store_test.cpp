/*
 * Tests how the JSON files of a data folder, and single files in user folders, are read, updated
 * and replaced. Most tests set up a state in a fresh TempDir with put, call one function, then
 * compare bytes through get, permission bits through mode_of and the names left in the folder.
 * Later tests let threads and forked processes write one target at once, or kill a writer midway,
 * and expect whole content and no temporary file after the next write. A forked child leaves only
 * by _exit or a kill, so it does not run on into the rest of the test.
 */
#include "core/store.h"

#include "core/user_files.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace qv {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;

// Writes straight to the path with no temporary file, so it can make the damaged and half-written
// states the tests need. The stream is a temporary object, so the file is closed when the
// statement ends.
void put(const fs::path& path, std::string_view text) {
    std::ofstream(path, std::ios::binary) << text;
}

std::string get(const fs::path& path) {
    auto read = read_file_string(path);
    return read && *read ? **read : std::string("<none>");
}

// For "settings" this finds names such as "settings damaged ... .json". They come in directory
// order, which is not fixed, so a caller with several copies sorts what it read.
std::vector<std::string> damaged_copies(const fs::path& folder, std::string_view name) {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(folder)) {
        std::string file = entry.path().filename().string();
        if (file.starts_with(std::string(name) + " damaged ") && file.ends_with(".json")) found.push_back(file);
    }
    return found;
}

mode_t mode_of(const fs::path& path) {
    struct stat info {};
    ::stat(path.c_str(), &info);
    // The mask drops the file type and keeps the permission bits with setuid, setgid and sticky:
    // 0100600 becomes 0600. The struct starts zeroed, so a failed stat gives 0.
    return info.st_mode & 07777;
}

TEST(Store, data_folder_follows_the_environment) {
    {
        // An empty value still counts as set: the folder is the empty path, not the fallback
        // tested further down.
        ScopedEnv home("QUORVANE_HOME", "");
        EXPECT_EQ(data_folder(), fs::path(""));
    }
    {
        ScopedEnv home("QUORVANE_HOME", "/no/such/place");
        EXPECT_EQ(data_folder(), fs::path("/no/such/place"));
    }
    // With null in place of a text, the folder comes from USERPROFILE for the rest of the test.
    ScopedEnv home("QUORVANE_HOME", nullptr);
    {
        ScopedEnv profile("USERPROFILE", "/home/ann");
        EXPECT_EQ(data_folder(), fs::path("/home/ann/.quorvane"));
    }
    // An empty USERPROFILE leaves just the folder's own name, a path relative to the working
    // folder.
    ScopedEnv profile("USERPROFILE", "");
    EXPECT_EQ(data_folder(), fs::path(".quorvane"));
}

// What a read gives, and what an update then writes, for each state of the file.
TEST(Store, reads_and_updates_for_every_state_of_the_file) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> prepare;
        const char* read;          // write_json of the read, or "<none>"
        bool damaged_copy;
        bool update_writes;
        const char* after_update;  // file content after update setting "k": 1
    };
    // A list is sound JSON, so no damaged copy is made, but it has no keys: the update starts from
    // an empty object and the list is replaced by {"k":1}. In the object case the blank after the
    // brace is accepted and is gone after the update.
    const Case cases[] = {
        {"missing", [](const fs::path&) {}, "<none>", false, true, R"({"k":1})"},
        {"object", [](const fs::path& p) { put(p, R"({"a":true} )"); }, R"({"a":true})", false, true,
         R"({"a":true,"k":1})"},
        {"list", [](const fs::path& p) { put(p, "[1,2]"); }, "[1,2]", false, true, R"({"k":1})"},
        {"empty", [](const fs::path& p) { put(p, ""); }, "<none>", true, true, R"({"k":1})"},
        {"white space", [](const fs::path& p) { put(p, " \n"); }, "<none>", true, true, R"({"k":1})"},
        {"trailing junk", [](const fs::path& p) { put(p, R"({"a":1}x)"); }, "<none>", true, true, R"({"k":1})"},
        {"folder", [](const fs::path& p) { fs::create_directory(p); }, "<none>", false, false, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        fs::path file = dir / "settings.json";
        c.prepare(file);
        // Taken before the first read, as these are the bytes a damaged copy must hold.
        std::string before = fs::is_regular_file(file) ? get(file) : "";
        auto read = read_store_file(dir.path(), "settings");
        EXPECT_EQ(read ? write_json(*read) : "<none>", c.read);
        // Every reader of the same damaged content shares one copy.
        for (int again = 0; again < 4; ++again) (void)read_store_file(dir.path(), "settings");
        // Five reads have happened by now, so one copy for each read would show as 5 here.
        auto copies = damaged_copies(dir.path(), "settings");
        EXPECT_EQ(copies.size(), c.damaged_copy ? 1u : 0u);
        if (c.damaged_copy && !copies.empty()) {
            EXPECT_EQ(get(dir / copies[0]), before);
        }

        Store store(dir.path());
        auto updated = update_store_file(store, "settings", [](json::object& o) { o["k"] = 1; });
        EXPECT_EQ(bool(updated), c.update_writes);
        if (c.update_writes) {
            EXPECT_EQ(get(file), c.after_update);
        } else {
            // Only the folder case comes here: a folder stands where the file should go, the save
            // is refused, and the folder must survive the attempt.
            EXPECT_TRUE(updated.error().starts_with("Could not save: ")) << updated.error();
            EXPECT_TRUE(fs::is_directory(file));
        }
    }
}

// The list's read against the value's read of the same file: the same
// values, the same absence, one damaged copy of the same bytes between them.
TEST(Store, a_list_is_read_as_its_value_is) {
    // Long lists are read in parts, each looked over while the next is read.
    std::string long_list = "[";
    // Each text ends in an escaped quote followed by ]}, which looks like the end of the list to a
    // reader that loses track of being inside a string. The c % 300 letters give the elements
    // changing lengths, so the borders between parts fall in different places.
    for (int c = 0; c < 8000; ++c)
        long_list += (c ? "," : "") + std::string(R"({"id":"c)") + std::to_string(c) + R"(","t":")" +
                     std::string(static_cast<std::size_t>(c % 300), 'x') + R"(\"]}"})";
    long_list += "]";
    // The long list is spoiled in two ways: a control byte in its middle, and a missing closing
    // bracket, which shows only at the very end. The texts of "missing" and "folder" are not
    // written.
    const std::pair<const char*, std::string> files[] = {
        {"long list", long_list},
        {"long damaged", long_list.substr(0, long_list.size() / 2) + "\x01" + long_list.substr(long_list.size() / 2)},
        {"long cut", long_list.substr(0, long_list.size() - 1)},
        {"long object", "{\"list\":" + long_list + "}"},
        {"missing", ""},
        {"list", R"([{"id":"a","panes":[]},{"id":"b"},3])"},
        {"spaced list", " [ {\"id\" : \"a\" } ,\n\"x\" ]\n"},
        {"empty list", "[]"},
        {"object", R"({"id":"a"})"},
        {"empty", ""},
        {"damaged", R"([{"id":"a"},)"},
        {"bad text", "[\"\xff\"]"},
        {"folder", ""},
    };
    for (const auto& [kind, text] : files) {
        SCOPED_TRACE(kind);
        // Both orders are tried because the first read meets the damage and the second has to
        // share its copy, whichever of the two functions came first.
        for (bool list_first : {true, false}) {
            TempDir dir;
            const fs::path file = dir / "chats.json";
            if (std::string_view(kind) == "folder") fs::create_directory(file);
            else if (std::string_view(kind) != "missing") put(file, text);
            auto list = list_first ? read_store_list(dir.path(), "chats") : std::nullopt;
            auto value = read_store_file(dir.path(), "chats");
            if (!list_first) list = read_store_list(dir.path(), "chats");
            // An assertion rather than an expectation, since the lines below dereference list
            // whenever value is there.
            ASSERT_EQ(list.has_value(), value.has_value());
            if (value) {
                // An object can be read but is no list: for {"id":"a"} the list read has to
                // succeed with no values and is_list false.
                const json::array expected = value->is_array() ? value->get_array() : json::array();
                EXPECT_EQ(list->is_list(), value->is_array());
                EXPECT_EQ(json::value(list->values()), json::value(expected));
            }
            auto copies = damaged_copies(dir.path(), "chats");
            const std::string_view named(kind);
            // Both reads together may leave one copy, and only for content that does not parse. An
            // object or a folder under the name is not damage.
            EXPECT_EQ(copies.size(), named == "damaged" || named == "empty" || named == "bad text" ||
                                             named == "long damaged" || named == "long cut"
                                         ? 1u
                                         : 0u);
            for (const auto& copy : copies) EXPECT_EQ(get(dir / copy), text);
        }
    }
    Store store(TempDir().path());
    EXPECT_FALSE(read_store_list_locked(store, "chats"));
}

// A long list is written in pieces made at once; the bytes are the same as
// one compact write, for lists around the size at which pieces begin.
TEST(Store, a_long_list_is_saved_as_one_compact_text) {
    // One more element is added after the loop, so the saved lists have 513, 514, 1001 and 2050
    // elements.
    for (int count : {512, 513, 1000, 2049}) {
        SCOPED_TRACE(count);
        TempDir dir;
        json::array list;
        // The fields need care when written: i * 0.5 gives whole and half doubles, and the text
        // holds a quote, a line break and a control character that must be escaped.
        for (int i = 0; i < count; ++i)
            list.push_back(json::object{{"id", "c" + std::to_string(i)}, {"n", i * 0.5}, {"e", "\"\n\u0001"}});
        list.push_back(json::array{1, json::object{}});
        ASSERT_TRUE(save_store_file(dir.path(), "chats", list));
        EXPECT_EQ(get(dir / "chats.json"), write_json(list));
        auto read = read_store_file(dir.path(), "chats");
        ASSERT_TRUE(read);
        EXPECT_EQ(*read, json::value(list));
        EXPECT_TRUE(damaged_copies(dir.path(), "chats").empty());
    }
    TempDir dir;
    // A folder under the file's name makes the save fail, here for a list of 1000 elements, so the
    // error has to come back from the long write too.
    fs::create_directory(dir / "chats.json");
    auto saved = save_store_file(dir.path(), "chats", json::array(1000, json::value(1)));
    ASSERT_FALSE(saved);
    EXPECT_TRUE(saved.error().starts_with("Could not save: ")) << saved.error();
}

// Every kept fuzz input that parses, as the elements of a list long enough
// to be written in pieces: the same bytes as one compact write.
TEST(Store, a_long_list_of_every_kept_input_is_saved_as_one_compact_text) {
    std::vector<fs::path> inputs;
    for (const auto& entry : fs::directory_iterator(fs::path(QUORVANE_FUZZ_CORPUS) / "json"))
        inputs.push_back(entry.path());
    // Directory order is not fixed; sorting gives the list the same order on each run, so a
    // failure can be repeated.
    std::sort(inputs.begin(), inputs.end());
    json::array list;
    // Inputs that do not parse are left out, since only values can be elements of the list.
    for (const auto& input : inputs)
        if (auto value = parse_json(testing::read_text(input))) list.push_back(std::move(*value));
    // Guards the test itself: with too few inputs the list would be saved in the short way and the
    // comparison would prove nothing about pieces.
    ASSERT_GT(list.size(), 512u);
    TempDir dir;
    ASSERT_TRUE(save_store_file(dir.path(), "chats", list));
    EXPECT_EQ(get(dir / "chats.json"), write_json(list));
}

TEST(Store, new_damage_in_the_same_file_gets_a_copy_of_its_own) {
    TempDir dir;
    fs::path file = dir / "settings.json";
    put(file, "{broken");
    (void)read_store_file(dir.path(), "settings");
    // Another damaged text, told apart by its size; a later millisecond names its copy.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // The text grows from 7 bytes to 13, so the size alone tells the new damage from the old.
    put(file, "{broken again");
    (void)read_store_file(dir.path(), "settings");
    (void)read_store_file(dir.path(), "settings");
    // Three reads of two damaged texts must leave two copies, the third read sharing the second's.
    std::vector<std::string> kept;
    for (const auto& copy : damaged_copies(dir.path(), "settings")) kept.push_back(get(dir / copy));
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(kept, (std::vector<std::string>{"{broken", "{broken again"}));
}

TEST(Store, settings_are_read_by_key) {
    TempDir dir;
    Store store(dir.path());
    put(dir / "settings.json", R"({"name":"Ann","n":3,"list":[],"yes":true,"none":null})");
    EXPECT_EQ(read_setting_text(store, "name"), "Ann");
    // A number, a list, a boolean, null and an absent key all read as empty text; read_setting
    // below is what tells a number from an absent key.
    for (const char* key : {"n", "list", "yes", "none", "absent"}) EXPECT_EQ(read_setting_text(store, key), "") << key;
    EXPECT_EQ(write_json(*read_setting(store, "n")), "3");
    EXPECT_FALSE(read_setting(store, "absent"));
    // The file is changed behind the open Store, and the next read has to see it. A list has no
    // keys, so even "n" is now absent.
    put(dir / "settings.json", "[1]");
    EXPECT_FALSE(read_setting(store, "n"));
}

TEST(Store, concurrent_updates_lose_nothing) {
    TempDir dir;
    Store store(dir.path());
    // Eight threads make 40 updates each, 320 in all, to one file. Each counts under its own key,
    // so an update that overwrote another's work leaves some count below 40.
    constexpr int kThreads = 8;
    constexpr int kRounds = 40;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&store, t] {
            for (int i = 0; i < kRounds; ++i) {
                auto saved = update_store_file(store, "settings", [&](json::object& o) {
                    json::value& mine = o["t" + std::to_string(t)];
                    // o[...] adds a null for a key not yet there, so the first round stores 1 and
                    // later ones add 1 to what was read.
                    mine = mine.is_int64() ? mine.get_int64() + 1 : 1;
                    return 0;
                });
                // A failed assertion in this lambda returns from this thread's function only; the
                // other threads go on and are joined as usual.
                ASSERT_TRUE(saved);
            }
        });
    }
    for (auto& thread : threads) thread.join();
    auto settings = read_store_file(dir.path(), "settings");
    ASSERT_TRUE(settings && settings->is_object());
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(settings->at("t" + std::to_string(t)).as_int64(), kRounds);
    for (const auto& entry : fs::directory_iterator(dir.path()))
        EXPECT_FALSE(entry.path().filename().string().ends_with(kTempFileSuffix)) << entry.path();
}

TEST(Store, temporary_names_come_from_the_target_name) {
    // 56 letters and ".txt" make 60 bytes, the longest name here that is kept as it is.
    std::string sixty(56, 'a');
    sixty += ".txt";
    EXPECT_EQ(temp_file_base_name("/x/" + sixty), sixty);
    EXPECT_EQ(temp_file_base_name("/x/settings.json"), "settings.json");

    std::string long_name = std::string(57, 'b') + ".txt";  // 61 bytes
    std::string base = temp_file_base_name("/x/" + long_name);
    // One byte more and the name is shortened: its first 40 characters, a dash, then hexadecimal
    // digits from position 41 on.
    EXPECT_EQ(base.substr(0, 41), std::string(40, 'b') + "-");
    EXPECT_EQ(base.substr(41).find_first_not_of("0123456789abcdef"), std::string::npos);

    std::string two_byte;
    for (int i = 0; i < 35; ++i) two_byte += "é";  // 70 bytes, 35 characters
    // The two limits count differently. At 70 bytes the name is over 60 and gets a hash, but its
    // 35 characters are under 40, so all of them are kept and no character is cut in half.
    EXPECT_TRUE(temp_file_base_name("/x/" + two_byte).starts_with(two_byte + "-"));

    // Both names have 70 characters and differ only in case. The hash after position 41 is the
    // same for both, while the kept first 40 characters still tell them apart.
    std::string upper = std::string(30, 'A') + std::string(40, 'c');
    std::string lower = std::string(30, 'a') + std::string(40, 'c');
    std::string hash_upper = temp_file_base_name(upper).substr(41);
    EXPECT_EQ(hash_upper, temp_file_base_name(lower).substr(41));
    EXPECT_NE(temp_file_base_name(upper), temp_file_base_name(lower));
}

TEST(Store, atomic_writes_make_private_files_and_folders) {
    TempDir dir;
    // Neither a nor a/b exists yet, so the write has to make both, and the modes below are those
    // it gave them.
    fs::path target = dir / "a/b/note.json";
    ASSERT_TRUE(write_file_atomically(target, "one"));
    EXPECT_EQ(get(target), "one");
    EXPECT_EQ(mode_of(target), 0600u);
    EXPECT_EQ(mode_of(dir / "a"), 0700u);
    EXPECT_EQ(mode_of(dir / "a/b"), 0700u);

    // A symbolic link at the target is replaced by a file; what it pointed to is untouched.
    put(dir / "real.txt", "real");
    fs::create_symlink(dir / "real.txt", dir / "link.txt");
    ASSERT_TRUE(write_file_atomically(dir / "link.txt", "new"));
    EXPECT_FALSE(fs::is_symlink(dir / "link.txt"));
    EXPECT_EQ(get(dir / "link.txt"), "new");
    EXPECT_EQ(get(dir / "real.txt"), "real");

    // A file where a folder is needed fails and leaves nothing behind.
    put(dir / "plain", "x");
    auto failed = write_file_atomically(dir / "plain/inner.json", "x");
    ASSERT_FALSE(failed);
    // The message has to carry the system's own error, not just say that the write failed.
    EXPECT_NE(failed.error().find("(os error"), std::string::npos);
}

TEST(Store, replace_file_safely_keeps_what_the_user_set) {
    TempDir dir;
    fs::path file = dir / "script.sh";
    put(file, "old");
    ::chmod(file.c_str(), 0751);
    // 0751 is an unlikely default, so finding it afterwards shows that the mode was carried over
    // from the old file.
    ASSERT_TRUE(replace_file_safely(file, "new"));
    EXPECT_EQ(get(file), "new");
    EXPECT_EQ(mode_of(file), 0751u);

    ::chmod(file.c_str(), 0444);
    // Putting a new file in place by a rename needs write permission on the folder only, so a
    // read-only file is protected just because its mode is looked at first.
    auto refused = replace_file_safely(file, "newer");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "the file is read-only");
    EXPECT_EQ(get(file), "new");

    // Through a link: the test and the mode come from the file it points to.
    put(dir / "target.txt", "t");
    ::chmod((dir / "target.txt").c_str(), 0640);
    fs::create_symlink(dir / "target.txt", dir / "via.txt");
    ASSERT_TRUE(replace_file_safely(dir / "via.txt", "through"));
    EXPECT_EQ(get(dir / "via.txt"), "through");
    EXPECT_EQ(mode_of(dir / "via.txt"), 0640u);

    // A new file is made in new folders.
    ASSERT_TRUE(replace_file_safely(dir / "new/dir/made.txt", "made"));
    EXPECT_EQ(get(dir / "new/dir/made.txt"), "made");
    // The walk is recursive because the last write made its temporary file, if any, in new/dir.
    for (const auto& entry : fs::recursive_directory_iterator(dir.path()))
        EXPECT_FALSE(entry.path().filename().string().ends_with(kTempFileSuffix)) << entry.path();
}

TEST(Store, read_file_string_tells_missing_from_failed) {
    TempDir dir;
    // The result has two levels: an error when the read failed, and an empty optional when there
    // is no file. A missing file is therefore a success with nothing in it, while a folder is an
    // error.
    auto missing = read_file_string(dir / "nothing");
    ASSERT_TRUE(missing);
    EXPECT_FALSE(*missing);
    auto folder = read_file_string(dir.path());
    EXPECT_FALSE(folder);
    // The length is given because a plain literal would end at the zero byte and leave only "a".
    put(dir / "f", std::string("a\0b", 3));
    EXPECT_EQ(get(dir / "f"), std::string("a\0b", 3));
}

// A write's lock tells a write in progress from a leftover, whatever their age.
TEST(Store, open_store_clears_the_temporary_files_no_write_holds) {
    TempDir dir;
    const fs::path day = dir / "originals" / "2025-01-02";
    // Leftovers are laid in the data folder itself and in the folders below it, as deep as
    // originals and a day, so the clearing has to reach each of these places.
    fs::create_directories(day);
    fs::create_directories(dir / "pictures");
    fs::create_directories(dir / "undo");
    put(dir / ".settings.json.abc.quorvane-new", "stale");
    put(dir / ".chats.json.quorvane-new", "fresh");
    put(dir / "pictures" / ".p.png.quorvane-new", "half a picture");
    put(dir / "undo" / ".n.json.quorvane-new", "half a note");
    put(day / ".claude-chat.jsonl.quorvane-new", "half a copy");
    fs::create_symlink("/etc/hostname", dir / ".link.json.quorvane-new");
    // The suffix stands in the middle of this name, not at its end, so the file has to stay.
    put(dir / ".settings.json.quorvane-new.keep", "not a temporary name");
    put(dir / ".chats-seq.json.quorvane-new", "being written");
    // One leftover is made two hours old and the others stay fresh. All that nobody holds must go,
    // which shows that age does not decide.
    auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(2);
    fs::last_write_time(dir / ".settings.json.abc.quorvane-new", old_time);
    // Held as a writer holds it.
    const int held = ::open((dir / ".chats-seq.json.quorvane-new").c_str(), O_RDONLY | O_CLOEXEC);
    // A flock belongs to the open file, not to the process, so a second open of this file within
    // the same process still finds it locked.
    ASSERT_EQ(::flock(held, LOCK_EX), 0);

    auto store = open_store(dir.path());
    ::close(held);
    std::vector<std::string> left;
    for (const auto& entry : fs::recursive_directory_iterator(dir.path()))
        if (!entry.is_directory()) left.push_back(fs::relative(entry.path(), dir.path()).string());
    std::sort(left.begin(), left.end());
    // Of the eight files made above two are left: the one that is held and the one whose name only
    // contains the suffix.
    EXPECT_EQ(left, (std::vector<std::string>{".chats-seq.json.quorvane-new", ".settings.json.quorvane-new.keep"}));
}

// A target's temporary file has one name, so a leftover is found by the next
// write; whatever stands under that name is removed, never written through.
TEST(Store, the_next_write_removes_what_stands_under_the_temporary_name) {
    struct Leftover {
        const char* what;
        std::function<void(const fs::path& temp, const fs::path& outside)> make;
    };
    // Each leftover would harm a careless writer in its own way: a link or a second name leads the
    // bytes into the outside file, and opening a FIFO for writing can wait without end for a
    // reader.
    const Leftover leftovers[] = {
        {"a half-written file", [](const fs::path& t, const fs::path&) { put(t, "half"); }},
        {"a link to a file elsewhere", [](const fs::path& t, const fs::path& o) { fs::create_symlink(o, t); }},
        {"a second name of a file elsewhere", [](const fs::path& t, const fs::path& o) { fs::create_hard_link(o, t); }},
        {"a FIFO", [](const fs::path& t, const fs::path&) { ASSERT_EQ(::mkfifo(t.c_str(), 0600), 0); }},
    };
    using Writer = std::function<std::expected<void, std::string>(const fs::path& folder, const fs::path& target)>;
    // The lambdas give the three functions one signature. Only replace_user_file needs the folder,
    // so the other two ignore it.
    const std::pair<const char*, Writer> writers[] = {
        {"write_file_atomically", [](const fs::path&, const fs::path& t) { return write_file_atomically(t, "new"); }},
        {"replace_file_safely", [](const fs::path&, const fs::path& t) { return replace_file_safely(t, "new"); }},
        {"replace_user_file", [](const fs::path& f, const fs::path& t) { return replace_user_file(f, t, "new"); }},
    };
    for (const auto& [writer_name, write] : writers) {
        for (const auto& leftover : leftovers) {
            for (bool target_exists : {false, true}) {
                SCOPED_TRACE(std::string(writer_name) + ", " + leftover.what + (target_exists ? ", over a file" : ""));
                TempDir dir;
                const fs::path folder = dir / "project";
                const fs::path target = folder / ".quorvane" / "rules.md";
                // Lies outside the project folder and is what the link and the second name lead
                // to. Its text changes if a writer goes through the leftover.
                const fs::path outside = dir / "outside.txt";
                fs::create_directories(target.parent_path());
                put(outside, "keep me");
                if (target_exists) put(target, "old");
                const fs::path temp = target.parent_path() / temp_file_name(target);
                // The name is built from a dot, the target's name and the suffix. Checking it here
                // makes sure the leftover is put where the writer will meet it.
                EXPECT_EQ(temp.filename(), ".rules.md.quorvane-new");
                leftover.make(temp, outside);
                auto written = write(folder, target);
                ASSERT_TRUE(written) << written.error();
                EXPECT_EQ(get(target), "new");
                EXPECT_EQ(get(outside), "keep me");
                std::error_code ec;
                // symlink_status looks at the name itself; a plain exists would follow a link and
                // answer for the outside file.
                EXPECT_FALSE(fs::exists(fs::symlink_status(temp, ec))) << "the leftover is still there";
            }
        }
    }
}

// Writes of one target that overlap, in threads and in processes, take
// turns at the one temporary name: each lands whole, none fails.
TEST(Store, overlapping_writes_of_one_target_each_land_whole) {
    TempDir dir;
    const fs::path folder = dir / "project";
    const fs::path target = folder / ".quorvane" / "commands.json";
    fs::create_directories(target.parent_path());
    // Each writer has its own letter and length: writer 0 gives 40000 times a, writer 5 gives
    // 79595 times f. A mixed or cut text therefore equals none of the six.
    auto content = [](int writer) {
        return std::string(static_cast<std::size_t>(40000 + writer * 7919), char('a' + writer));
    };
    auto is_whole = [&](const std::string& text) {
        for (int w = 0; w < 6; ++w)
            if (text == content(w)) return true;
        return false;
    };
    ASSERT_TRUE(write_file_atomically(target, content(0)));
    constexpr int kRounds = 60;

    std::vector<pid_t> children;
    // Forked before this test starts its threads: a child gets only the thread that forked, and a
    // lock held by another thread at that moment would stay locked in it.
    for (int w = 4; w < 6; ++w) {
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        // The child reports through its exit code and leaves by _exit, which skips destructors and
        // the test framework's own ending; those belong to the parent.
        if (child == 0) {
            for (int i = 0; i < kRounds; ++i)
                if (!write_file_atomically(target, content(w))) ::_exit(1);
            ::_exit(0);
        }
        children.push_back(child);
    }
    std::atomic<bool> done{false};
    std::atomic<int> failures{0};
    std::atomic<int> broken{0};
    // Reads without any lock while the writers run, so it would see a target that is missing or
    // half written.
    std::thread reader([&] {
        while (!done.load())
            if (!is_whole(get(target))) ++broken;
    });
    std::vector<std::thread> threads;
    for (int w = 0; w < 4; ++w) {
        threads.emplace_back([&, w] {
            for (int i = 0; i < kRounds; ++i) {
                // The threads mix the three functions, with writers 2 and 3 sharing the last, so
                // their ways of taking turns have to agree with each other and with the child
                // processes.
                auto written = w == 0   ? write_file_atomically(target, content(w))
                               : w == 1 ? replace_file_safely(target, content(w))
                                        : replace_user_file(folder, target, content(w));
                if (!written) ++failures;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    for (pid_t child : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a writing process failed: " << status;
    }
    // Set only after the threads and the children have ended, so the reader watches the whole time
    // of writing.
    done = true;
    reader.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(broken.load(), 0);
    EXPECT_TRUE(is_whole(get(target)));
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(target.parent_path())) names.push_back(entry.path().filename());
    // The target must be alone in its folder: no temporary file is left after 360 writes by six
    // writers.
    EXPECT_EQ(names, std::vector<std::string>{"commands.json"});
}

// A writer killed in the middle of its write, in a project folder's
// .quorvane: its temporary file is gone after the next write of that file.
TEST(Store, a_write_killed_in_a_project_folder_leaves_nothing_after_the_next) {
    using Writer = std::function<std::expected<void, std::string>(const fs::path& folder, const fs::path& target,
                                                                  const std::string& content)>;
    const std::pair<const char*, Writer> writers[] = {
        {"commands.json",
         [](const fs::path&, const fs::path& t, const std::string& c) { return write_file_atomically(t, c); }},
        {"rules.md",
         [](const fs::path& f, const fs::path& t, const std::string& c) { return replace_user_file(f, t, c); }},
    };
    // 4 MiB make each write last long enough for a kill to fall inside it.
    const std::string big(4 << 20, 'x');
    for (const auto& [name, write] : writers) {
        SCOPED_TRACE(name);
        TempDir dir;
        const fs::path folder = dir / "project";
        const fs::path quorvane = folder / ".quorvane";
        const fs::path target = quorvane / name;
        fs::create_directories(quorvane);
        int left_behind = 0;
        // The kill comes after 3 ms in the first round and 0.5 ms later in each following one, up
        // to 22.5 ms. Five leftovers are enough, so the loop usually need not run all 40 rounds.
        for (int round = 0; round < 40 && left_behind < 5; ++round) {
            pid_t child = ::fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                // The child writes without end; only the kill stops it, so it cannot reach the
                // code below.
                for (;;) (void)write(folder, target, big);
            }
            ::usleep(static_cast<useconds_t>(3000 + round * 500));
            ::kill(child, SIGKILL);
            // The kill is only a request until the child is collected. After waitpid it can write
            // no more and its locks are gone, so what stands in the folder is final.
            int status = 0;
            ::waitpid(child, &status, 0);
            std::error_code ec;
            if (fs::exists(quorvane / temp_file_name(target), ec)) ++left_behind;
            // Has to work whether or not this round left a temporary file, and has to clear the
            // one it finds.
            ASSERT_TRUE(write(folder, target, "after the kill"));
            std::vector<std::string> names;
            for (const auto& entry : fs::directory_iterator(quorvane)) names.push_back(entry.path().filename());
            ASSERT_EQ(names, std::vector<std::string>{name}) << "round " << round;
            EXPECT_EQ(get(target), "after the kill");
        }
        // Without this check the test could pass though no write was ever interrupted and no
        // leftover had been there to remove.
        EXPECT_GT(left_behind, 0) << "no kill fell inside a write";
    }
}

// A writer killed at any moment leaves the old or the new content whole.
TEST(Store, a_killed_writer_leaves_old_or_new_content_whole) {
    TempDir dir;
    fs::path target = dir / "chats.json";
    const std::string first(1 << 20, 'a');
    // 1.5 MiB against 1 MiB for the first text. They differ in letter and length, so neither a cut
    // nor a mixed file can pass for one of them.
    const std::string second(3 << 19, 'b');
    ASSERT_TRUE(write_file_atomically(target, first));
    // The target is not reset between rounds, so each child starts from what the last killed one
    // left. The wait grows from 2 ms to 45.5 ms.
    for (int round = 0; round < 30; ++round) {
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // Round 0 of this loop writes the second text and the next one the first, so the
            // content keeps changing in turn until the kill.
            for (int i = 0;; ++i) (void)write_file_atomically(target, i % 2 ? first : second);
        }
        ::usleep(static_cast<useconds_t>(2000 + round * 1500));
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);
        // Read only after the child was collected, so no write is still under way while the
        // content is compared.
        std::string content = get(target);
        ASSERT_TRUE(content == first || content == second) << "round " << round << ": " << content.size() << " bytes";
    }
}

}  // namespace
}  // namespace qv
