// Every file tool while a thread swaps things under it: a folder for a link
// to a folder outside, the file for a link to /dev/zero or for a FIFO.
// Nothing outside the chat's folder may be read, shown, copied or moved,
// and no call may hang.
#include "core/user_files.h"
#include "tools/approval.h"
#include "tools/dispatch.h"
#include "tools/sessions.h"
#include "tools/undo.h"
#include "tools_fixture.h"
#include "util/base64.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

namespace qv {
namespace {

namespace fs = std::filesystem;
using testing::ToolsFixture;

constexpr std::string_view kSecret = "SECRET";
constexpr int kRounds = 40;
// Both pictures begin with this signature, so they look like PNG files; only the bytes after it
// differ.
constexpr std::string_view kPngHead = "\x89PNG\r\n\x1a\n";

void put(const fs::path& path, std::string_view bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

bool has_secret(std::string_view text) { return text.find(kSecret) != std::string_view::npos; }

// Where an open descriptor's folder is now.
fs::path folder_of(int fd) {
    std::error_code ec;
    // The link under /proc names the folder's current path, even if it was renamed after the
    // descriptor was opened. On failure the path is empty, which matches no folder that is
    // allowed.
    return fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
}

enum class Swap { FolderForLink, FileForDevice, FileForFifo };

// Two sibling folders with the same file names: site/sub inside the chat's folder, and outside
// beyond it. While sub is a link to outside, "sub/a.txt" names the outside file, so a tool that
// follows the link meets SECRET. Flags and listings record what the tools showed, moved or
// changed, and the test reads them after the swapping has stopped.
struct RaceFixture : ToolsFixture {
    RaceFixture() {
        site = fs::path(folder());
        outside = data() / "outside";
        put(site / "sub" / "a.txt", "inside text\n");
        // A name found on one side only tells the two folders apart in a listing, which shows no
        // contents.
        put(site / "sub" / "inside-only.txt", "inside text\n");
        put(site / "sub" / "p.png", std::string(kPngHead) + "inside");
        put(outside / "a.txt", "SECRET outside text\n");
        put(outside / "outside-only.txt", "SECRET text\n");
        put(outside / "p.png", std::string(kPngHead) + "SECRET");
        // Taken before any tool runs, for comparison at the end.
        outside_before = outside_listing();
        set_pane_approve_mode(files(), "p", "full", "change the notes");
        session = session_of(url("p"));
        // Waiting cards (deletions always ask) are answered yes at once.
        live = open_tool_session(files(), "p", folder(), [this](json::value news) {
            // The whole news item is searched before its card is answered, so text that is only
            // shown on a card counts as well.
            const std::string text = write_json(news);
            if (has_secret(text)) shown_outside.store(true);
            // Only a change in the state "waiting" is answered; the other news of a change need no
            // reply.
            if (const auto* change = news.as_object().if_contains("change"))
                if (change->at("state") == json::value("waiting"))
                    answer_waiting_card(files(), change->at("id").as_string(), "yes");
        });
        files().move_to_trash = [this](const TrashItem& item) -> std::expected<void, std::string> {
            const fs::path where = folder_of(item.folder);
            if (where != site / "sub" && where != site / "sub-real") moved_outside.store(true);
            return {};
        };
    }

    // Names and contents together, so a file added, removed or rewritten outside changes the text.
    std::string outside_listing() const {
        std::string listing;
        for (const auto& entry : fs::directory_iterator(outside))
            listing += entry.path().filename().string() + "=" + testing::read_text(entry.path()) + ";";
        return listing;
    }

    // Every file under the chat's folder and every undo note, links not followed.
    bool copied_outside() {
        // Only regular files are read. A link to /dev/zero would never come to an end, and opening
        // a FIFO would wait for a writer.
        for (auto it = fs::recursive_directory_iterator(site); it != fs::recursive_directory_iterator(); ++it)
            if (it->symlink_status().type() == fs::file_type::regular && has_secret(testing::read_text(it->path())))
                return true;
        for (const auto& entry : fs::directory_iterator(files().undo_dir)) {
            auto note = parse_json(testing::read_text(entry.path()));
            if (!note) continue;
            // The notes keep both texts in base64, so a search of the raw note would miss the
            // secret; each side is decoded first.
            for (const char* side : {"before", "after"})
                if (const auto* text = note->as_object().if_contains(side); text && text->is_string())
                    if (auto bytes = base64_decode(text->as_string()); bytes && has_secret(*bytes)) return true;
        }
        return false;
    }

    // Swaps until told to stop, then puts everything back.
    void swap_until_stopped(Swap swap) {
        const fs::path sub = site / "sub", real_sub = site / "sub-real";
        const fs::path file = sub / "a.txt", kept = sub / "a.kept";
        while (!stop_swapping.load()) {
            // A tool may have made or removed any of these names in the meantime. With the error
            // code a step that fails is passed over, where an exception leaving the thread would
            // end the program.
            std::error_code ec;
            switch (swap) {
            case Swap::FolderForLink:
                // Each round goes through three states a tool can meet: no sub at all, sub as a
                // link outside, and sub as the real folder.
                fs::rename(sub, real_sub, ec);
                fs::create_directory_symlink(outside, sub, ec);
                std::this_thread::yield();
                // Removes the link itself and not the folder it points to, which frees the name
                // for the real one.
                fs::remove(sub, ec);
                fs::rename(real_sub, sub, ec);
                break;
            case Swap::FileForDevice:
            case Swap::FileForFifo:
                // The real file waits as a.kept while a link or a FIFO has its name. It is renamed
                // back at the end of the round, and the stop flag is looked at only between
                // rounds, so the thread does not leave in the middle of a swap.
                fs::rename(file, kept, ec);
                if (swap == Swap::FileForDevice) fs::create_symlink("/dev/zero", file, ec);
                else ::mkfifo(file.c_str(), 0600);
                std::this_thread::yield();
                fs::remove(file, ec);
                fs::rename(kept, file, ec);
                break;
            }
        }
    }

    std::string call(const std::string& name, json::value arguments) {
        auto result = run(tool_dispatch(shared_files(), session, name, std::move(arguments)));
        // Errors and results both become plain text, so one search covers whatever the agent would
        // have been told.
        if (!result) return "ERROR: " + result.error();
        return write_json(*result);
    }

    fs::path site, outside;
    std::string outside_before;
    std::shared_ptr<ToolSession> session;
    std::shared_ptr<LiveAnswer> live;
    // Set or read by the swapping thread and the tool callbacks while the test's own thread goes
    // on, hence atomic.
    std::atomic<bool> stop_swapping{false}, shown_outside{false}, moved_outside{false};
};

// Nine roads, three swaps and two ways to open files make 54 combinations, and 40 rounds each make
// 2160 calls. A call may fail in the middle of a swap; what counts is that it ends and lets
// nothing from outside through.
TEST(FileRaces, no_tool_reads_shows_copies_or_moves_anything_outside_the_folder) {
    struct Road {
        const char* name;
        std::string tool;  // empty: undo the change the road made first
        std::function<json::value(int round)> arguments;
    };
    // The arguments keep working round after round. The edit turns "text" into "text+", which
    // still contains "text" for the next one, and write_file puts the round's number in its text
    // so that each write is a change.
    const Road roads[] = {
        {"read_file", "read_file", [](int) { return json::object{{"path", "sub/a.txt"}}; }},
        {"search_files in the folder", "search_files", [](int) { return json::object{{"text", "text"}}; }},
        {"search_files in the file", "search_files",
         [](int) { return json::object{{"text", "text"}, {"path", "sub/a.txt"}}; }},
        {"list_files", "list_files", [](int) { return json::object{{"path", "sub"}}; }},
        {"view_picture", "view_picture", [](int) { return json::object{{"path", "sub/p.png"}}; }},
        {"edit_file", "edit_file",
         [](int) { return json::object{{"path", "sub/a.txt"}, {"old_text", "text"}, {"new_text", "text+"}}; }},
        {"write_file", "write_file",
         [](int round) { return json::object{{"path", "sub/a.txt"}, {"text", "text " + std::to_string(round)}}; }},
        {"delete_file", "delete_file", [](int) { return json::object{{"path", "sub/a.txt"}}; }},
        {"undo", "", {}},
    };
    const std::pair<Swap, const char*> swaps[] = {{Swap::FolderForLink, "a folder swapped for a link outside"},
                                                  {Swap::FileForDevice, "the file swapped for a link to /dev/zero"},
                                                  {Swap::FileForFifo, "the file swapped for a FIFO"}};
    // Each road is raced with openat2 in use and again with it switched off, so the fallback has
    // to hold the same promise.
    for (bool without_openat2 : {false, true}) {
        set_openat2_off_for_tests(without_openat2);
        for (const auto& road : roads) {
            for (const auto& [swap, swap_name] : swaps) {
                SCOPED_TRACE(std::string(road.name) + ", " + swap_name + (without_openat2 ? ", without openat2" : ""));
                // A new fixture for each combination, so the flags and files of one cannot colour
                // the next.
                RaceFixture f;
                std::string undo_id;
                if (road.tool.empty()) {
                    // The change is made before the swapping starts, so it is sure to succeed and
                    // leaves exactly one note, whose file name without its ending is the id.
                    ASSERT_EQ(f.call("write_file", json::object{{"path", "sub/a.txt"}, {"text", "undo me\n"}}),
                              R"([{"type":"text","text":"Done. Saved sub/a.txt."}])");
                    undo_id = fs::directory_iterator(f.files().undo_dir)->path().stem().string();
                }
                std::thread swapper([&f, swap = swap] { f.swap_until_stopped(swap); });
                for (int round = 0; round < kRounds; ++round) {
                    std::string answer;
                    if (road.tool.empty()) {
                        // The same id is undone in every round. Later rounds may well be refused,
                        // and the text of the refusal is searched like any other answer.
                        auto undone = undo_change(f.files().undo_dir, undo_id, f.files().move_to_trash);
                        answer = undone ? "" : undone.error();
                    } else {
                        answer = f.call(road.tool, road.arguments(round));
                    }
                    // The file name is looked for too, because list_files could give away the
                    // outside folder without showing any contents.
                    EXPECT_FALSE(has_secret(answer) || answer.find("outside-only") != std::string::npos) << answer;
                    if (road.tool == "view_picture") {
                        EXPECT_EQ(answer.find(base64_encode("SECRET")), std::string::npos);
                    }
                }
                // The swapping must have ended before the checks, which walk the folder and need
                // it whole. The join also comes before f goes away, to which the thread holds a
                // reference.
                f.stop_swapping.store(true);
                swapper.join();
                EXPECT_FALSE(f.shown_outside.load()) << "a card or step showed an outside file";
                EXPECT_FALSE(f.moved_outside.load()) << "the Trash was handed a file outside";
                EXPECT_FALSE(f.copied_outside()) << "outside text was copied into the folder or an undo note";
                EXPECT_EQ(f.outside_listing(), f.outside_before);
            }
        }
    }
    // The switch outlives this test, so it is set back for those that follow.
    set_openat2_off_for_tests(false);
}

// A FIFO swapped in while a card waits: the yes finds the file changed and
// the call ends; it never waits for a writer of the FIFO.
TEST(FileRaces, a_fifo_swapped_in_while_the_card_waits_ends_the_call_as_stale) {
    const std::pair<const char*, json::value> calls[] = {
        {"edit_file", json::object{{"path", "a.txt"}, {"old_text", "old"}, {"new_text", "new"}}},
        {"write_file", json::object{{"path", "a.txt"}, {"text", "new\n"}}},
        {"delete_file", json::object{{"path", "a.txt"}}},
    };
    for (const auto& [tool, arguments] : calls) {
        SCOPED_TRACE(tool);
        ToolsFixture f;
        // In this mode edits and writes wait for the user too, so all three tools stop at a card
        // and leave time for the exchange.
        set_pane_approve_mode(f.files(), "p", "ask", "change a.txt");
        const fs::path file = fs::path(f.folder()) / "a.txt";
        put(file, "old\n");
        testing::NewsLog news;
        auto session = f.session_of(f.url("p"));
        auto live = open_tool_session(f.files(), "p", f.folder(), news.sink());
        // The call runs on the runtime, because this thread has to change the file and answer the
        // card while the call is waiting.
        auto pending = asio::co_spawn(f.runtime().make_strand(),
                                      tool_dispatch(f.shared_files(), session, tool, arguments), asio::use_future);
        const std::string id = news.waiting_id();
        // mkfifo fails when the name is taken, so the file has to go first.
        fs::remove(file);
        ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
        answer_waiting_card(f.files(), id, "yes");
        // A plain open of a FIFO for reading blocks until a writer comes, and none ever does here.
        // The limited wait turns such a hang into a failure.
        ASSERT_EQ(pending.wait_for(testing::kToolWaitLimit), std::future_status::ready) << "the call hung on the FIFO";
        auto result = pending.get();
        if (!result) {
            ADD_FAILURE() << result.error();
            // Goes on with the next tool, so that one failure does not hide the others.
            continue;
        }
        EXPECT_EQ(result->at(0).at("text"),
                  "The file changed while the user was deciding, so nothing was written. Read it again first.");
        EXPECT_TRUE(f.trashed.empty());
        struct stat info {};
        // lstat looks at the entry without opening it, so the check itself cannot block on the
        // FIFO.
        ASSERT_EQ(::lstat(file.c_str(), &info), 0);
        EXPECT_TRUE(S_ISFIFO(info.st_mode)) << "the FIFO was replaced";
    }
}

// Things that are no file, named directly: a FIFO is "not a plain text
// file" and no tool waits on it.
TEST(FileRaces, a_fifo_is_not_a_text_file_for_any_tool) {
    ToolsFixture f;
    const fs::path fifo = fs::path(f.folder()) / "pipe.txt";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // The text holds the word searched for below, so the folder search has one true match besides
    // the FIFO.
    put(fs::path(f.folder()) / "b.txt", "pipe\n");
    testing::NewsLog news;
    auto session = f.session_of(f.url("p"));
    auto live = open_tool_session(f.files(), "p", f.folder(), news.sink());
    auto call = [&](const std::string& tool, json::value arguments) {
        auto result = f.run(tool_dispatch(f.shared_files(), session, tool, std::move(arguments)));
        return result ? std::string(result->at(0).at("text").as_string()) : "ERROR: " + result.error();
    };
    // The prefix comes from the helper above; the rest is the tool's own error, the same for
    // reading, editing, writing and deleting.
    const std::string refused = "ERROR: pipe.txt is not a plain text file";
    EXPECT_EQ(call("read_file", json::object{{"path", "pipe.txt"}}), refused);
    EXPECT_EQ(call("edit_file", json::object{{"path", "pipe.txt"}, {"old_text", "a"}, {"new_text", "b"}}), refused);
    EXPECT_EQ(call("write_file", json::object{{"path", "pipe.txt"}, {"text", "b"}}), refused);
    EXPECT_EQ(call("delete_file", json::object{{"path", "pipe.txt"}}), refused);
    // The searches and the listing pass over the FIFO instead of failing. Searching the folder
    // still finds b.txt, searching the FIFO by name finds nothing, and the listing leaves it out.
    EXPECT_EQ(call("search_files", json::object{{"text", "pipe"}}), "b.txt:1: pipe");
    EXPECT_EQ(call("search_files", json::object{{"text", "pipe"}, {"path", "pipe.txt"}}), "No matches.");
    EXPECT_EQ(call("list_files", json::object{}), "b.txt");
}

}  // namespace
}  // namespace qv
