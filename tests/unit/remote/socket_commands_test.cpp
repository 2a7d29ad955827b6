// A paired device's commands as its socket hands them over: what is refused,
// what the main window and the other devices are told, pictures in and out,
// the library's rows, and a device that may not switch on Full access.
#include "remote/socket_commands.h"

#include "apps/skills_registry.h"
#include "browser/find_picture.h"
#include "core/app.h"
#include "core/attachments.h"
#include "far/far.h"
#include "far/far_client.h"
#include "library/library_texts.h"
#include "support/app_fixture.h"
#include "support/fake_claude_home.h"
#include "support/library_home.h"
#include "support/parsed.h"
#include "support/run_task.h"
#include "team/copies.h"
#include "util/base64.h"
#include "util/linux_words.h"
#include "voice/whisper_fixtures.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

namespace qv {
namespace {

namespace fs = std::filesystem;
using testing::parsed;

// The frames one fake device connection was sent.
struct Frames {
    // Guards `sent`, because the send callback and the test body may be on different threads.
    std::mutex lock;
    std::vector<std::string> sent;
};

// Two connections stand ready for each test: 1 sends the commands unless a test says otherwise,
// and 2 plays the other devices. Both carry the device id "phone", yet tests expect frames on 2
// and none on 1, so the sender is told apart by its connection number and not by its device id.
class DeviceSocketCommands : public ::testing::Test {
protected:
    DeviceSocketCommands() {
        remote = fixture.app().state<RemoteState>();
        EXPECT_TRUE(remote);
        connect(1);
        connect(2);
    }

    // The send callback and the `sockets` map share one Frames, so a test can read what was sent
    // without going through RemoteState.
    void connect(std::uint64_t connection) {
        auto frames = std::make_shared<Frames>();
        sockets[connection] = frames;
        std::lock_guard guard(remote->device_sockets_lock);
        remote->device_sockets[connection] = DeviceSocket{.device_id = "phone",
                                                          .send =
                                                              [frames](std::string frame) {
                                                                  std::lock_guard inner(frames->lock);
                                                                  frames->sent.push_back(std::move(frame));
                                                                  return true;
                                                              },
                                                          .cancel = CancelToken()};
    }

    // Returns a copy made under the lock, so a test can compare it while more frames may still
    // arrive.
    std::vector<std::string> frames(std::uint64_t connection) {
        std::lock_guard guard(sockets.at(connection)->lock);
        return sockets.at(connection)->sent;
    }

    // There are two layers of result: the outer one from run_task says whether there was an answer
    // at all, the inner one is the command's own. An empty outer layer becomes the error "<no
    // answer>", so a test that compares errors fails with a readable text.
    std::expected<json::value, std::string> command(std::string cmd, json::value args = json::object(),
                                                    std::uint64_t connection = 1) {
        auto answer = testing::run_task(fixture.app().runtime(),
                                        remote_socket_command(remote, connection, std::move(cmd), std::move(args)));
        if (!answer) return std::unexpected(std::string("<no answer>"));
        return std::move(*answer);
    }
    // A command that unexpectedly succeeds gives "<answered ...>" with its answer in it, so the
    // comparison fails and shows what came back.
    std::string error_of(std::string cmd, json::value args = json::object()) {
        auto answer = command(std::move(cmd), std::move(args));
        return answer ? "<answered " + write_json(*answer) + ">" : answer.error();
    }

    // The main window's "remote" and "remote-chats" events since the last
    // fresh start, in order, as "event payload".
    std::vector<std::string> to_main() {
        std::vector<std::string> found;
        const auto all = fixture.shell().emitted();
        // The shell hands out the whole list of events since the app began. Starting at m_seen
        // skips the old ones: after a fresh start at 4 events, reading begins at index 4.
        for (std::size_t at = m_seen; at < all.size(); ++at) {
            const auto& e = all[at];
            if ((e.event == "remote" || e.event == "remote-chats") && e.target == "main")
                found.push_back(e.event + " " + write_json(e.payload));
        }
        return found;
    }
    // Forgets what the main window and the devices were told so far.
    void fresh_start() {
        // The shell's list stays as it is and only the mark moves to its end, while the frames of
        // the devices are really cleared.
        m_seen = fixture.shell().emitted().size();
        for (auto& [connection, socket] : sockets) {
            std::lock_guard guard(socket->lock);
            socket->sent.clear();
        }
    }

    // The stream is a temporary that closes at the end of the statement, so the text is in the
    // file before the next command runs.
    void store_chats(const std::string& text) { std::ofstream(fixture.data() / "chats.json") << text; }
    // The iterator throws when the folder is missing. The test of pasted pictures counts before
    // its first paste, so the folder must exist as soon as the app has started.
    std::size_t pictures_kept() {
        std::size_t count = 0;
        for ([[maybe_unused]] const auto& entry : fs::directory_iterator(fixture.data() / "pictures")) ++count;
        return count;
    }

    // The order of these members matters: `library` takes its path from `home`, and the app
    // fixture comes after both, so the app starts with the folders in place and is gone before
    // they are.
    testing::FakeClaudeHome home{false};
    testing::LibraryHome library{home.home.path()};
    testing::AppFixture fixture;
    std::shared_ptr<RemoteState> remote;
    std::map<std::uint64_t, std::shared_ptr<Frames>> sockets;
    std::size_t m_seen = 0;
};

TEST_F(DeviceSocketCommands, names_of_the_computer_alone_and_unknown_names_are_refused_with_their_own_sentence) {
    struct Case {
        const char* cmd;
        std::string_view error;
    } cases[] = {
        {"ask", linux_words::kAnswersRunHere},
        {"folder", linux_words::kFoldersPickedHere},
        {"save", linux_words::kOnlyOnComputer},
        {"key_save", linux_words::kOnlyOnComputer},
        {"remote", linux_words::kOnlyOnComputer},
        {"remote_set", linux_words::kOnlyOnComputer},
        {"remote_code", linux_words::kOnlyOnComputer},
        {"remote_sync", linux_words::kOnlyOnComputer},
        {"frobnicate", linux_words::kComputerDoesNotKnow},
        {"Models", linux_words::kComputerDoesNotKnow},
        {"", linux_words::kComputerDoesNotKnow},
    };
    // All of them get {"on":true}, so remote_set is refused for its name even though its argument
    // would be good.
    for (const auto& c : cases) EXPECT_EQ(error_of(c.cmd, json::object{{"on", true}}), c.error) << c.cmd;
    // The cases above compare with the constant itself and would not notice a changed wording;
    // this spells the sentence out.
    EXPECT_EQ(linux_words::kComputerDoesNotKnow,
              "Quorvane on the computer does not know that. Update Quorvane on the computer.");
    EXPECT_TRUE(to_main().empty());
    // A name that a device may use gets an answer, which shows that the refusals above are not
    // simply given to everything.
    EXPECT_EQ(command("newer").value(), json::value(false));
}

// What the page shows of the user comes as the computer's own window has it.
TEST_F(DeviceSocketCommands, the_users_name_and_the_switched_on_skills_come_as_the_computer_has_them) {
    testing::ScopedEnv username("USERNAME", "Bea");
    // The app is already running when this skill is written, so the scan below has to be run by
    // hand before skill_names can list it.
    const fs::path skill = home.home.path() / ".claude/skills/review";
    fs::create_directories(skill);
    std::ofstream(skill / "SKILL.md") << "---\nname: review\ndescription: Reviews.\n---\nR.\n";
    scan_skills(*fixture.app().state<SkillsState>());
    struct Case {
        const char* cmd;
        std::string_view answer;
    } cases[] = {
        {"profile", R"({"name":"Bea","quiet":true})"},
        {"skill_names", R"([{"name":"review","about":"Reviews."}])"},
    };
    for (const auto& c : cases) {
        auto answer = command(c.cmd);
        ASSERT_TRUE(answer) << c.cmd << ": " << answer.error();
        EXPECT_EQ(write_json(*answer), c.answer) << c.cmd;
    }
    EXPECT_TRUE(to_main().empty());
}

TEST_F(DeviceSocketCommands, the_rows_of_a_chat_on_another_computer_go_through_its_far_steps) {
    auto far = fixture.app().state<Far>();
    ASSERT_TRUE(far);
    // No computer called "nobody" is paired, so whatever has to reach it ends in this one
    // sentence. That makes the far steps visible without a second computer.
    const std::string not_paired(kNotPairedAnyMoreText);
    EXPECT_EQ(error_of("far_look", json::object{{"id", "nobody"}}), not_paired);
    EXPECT_EQ(error_of("far_picture", json::object{{"id", "nobody"}, {"address", "a.png"}, {"folder", "/f"}}), not_paired);

    // A stop of a far pane stops its answer, and the main window hears of it as of any stop.
    const CancelToken answer;
    // The map gets a copy of the token, and the test keeps its own. That one reads as cancelled
    // after the stop, because copies of a token share their state.
    far->answers().lock()->insert_or_assign("pane-far", FarAnswer{"nobody", "run-1", answer});
    fresh_start();
    EXPECT_EQ(command("stop", json::object{{"pane", "pane-far"}}).value(), json::value(nullptr));
    EXPECT_TRUE(answer.is_cancelled());
    EXPECT_EQ(to_main(), std::vector<std::string>{R"(remote {"what":"stop","pane":"pane-far"})"});

    // A far card's answer goes to its computer; its refusal comes back to the card.
    std::mutex lock;
    // Filled by the card's callback, which may run on another thread, so it has a lock of its own.
    std::vector<std::string> told;
    (*far->cards().lock())["card-far"] = FarCard{"nobody", "run-1", "hash", "pane-far", [&](json::value value) {
                                                      std::lock_guard inner(lock);
                                                      told.push_back(write_json(value));
                                                  }};
    // The command answers null at once. The refusal comes later and by another way, through the
    // callback of the card, which is why the test has to wait for it.
    EXPECT_EQ(command("decide", json::object{{"id", "card-far"}, {"answer", "yes"}}).value(), json::value(nullptr));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    auto told_once = [&] {
        std::lock_guard guard(lock);
        return told.size() == 1;
    };
    while (!told_once() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The loop also ends when its 20 seconds are over, so the condition is asked once more before
    // told[0] is read.
    ASSERT_TRUE(told_once()) << "the card was not told";
    EXPECT_EQ(told[0], R"({"pane":"pane-far","news":{"change":{"id":"card-far","why":")" + not_paired + R"("}}})");

    // Closing the pane forgets it among the far chats.
    far->chats().lock()->insert_or_assign("pane-far", "nobody");
    // The far chats map a pane to its computer. With its only entry dropped, the map must be
    // empty.
    EXPECT_EQ(command("drop_pane", json::object{{"pane", "pane-far"}}).value(), json::value(nullptr));
    EXPECT_TRUE(far->chats().lock()->empty());
}

TEST_F(DeviceSocketCommands, a_pasted_picture_is_kept_up_to_eight_million_bytes_of_an_accepted_kind) {
    // The limit counts decoded bytes. With the usual padding, 8,000,000 and 8,000,001 bytes both
    // come to 10,666,668 base64 characters, so a check on the length of the text could not tell
    // the first two cases apart.
    struct Case {
        const char* name;
        std::string mime;
        std::string data;
        bool kept;
    } cases[] = {
        {"exactly the limit", "image/png", base64_encode(std::string(8'000'000, 'p')), true},
        {"one byte more", "image/png", base64_encode(std::string(8'000'001, 'p')), false},
        {"a drawing", "image/svg+xml", base64_encode("<svg/>"), false},
        {"not base64", "image/png", "a=b=", false},
        {"no bytes", "image/png", "", false},
        {"no kind", "", base64_encode("x"), false},
    };
    for (const auto& c : cases) {
        // Counted anew for each case, so that a refused picture is also shown to leave no file
        // behind.
        const std::size_t before = pictures_kept();
        auto answer = command("pasted", json::object{{"mime", c.mime}, {"data", c.data}});
        if (!c.kept) {
            EXPECT_EQ(answer.error(), kUnusablePictureText) << c.name;
            EXPECT_EQ(pictures_kept(), before) << c.name;
            continue;
        }
        ASSERT_TRUE(answer) << c.name << ": " << answer.error();
        const auto& record = answer->as_object();
        EXPECT_EQ(record.at("name"), "Pasted picture");
        EXPECT_EQ(record.at("image").as_string(), c.mime);
        const fs::path path(std::string(record.at("path").as_string()));
        // Both sides are resolved first, so a temporary folder that is itself reached through a
        // link still compares equal.
        EXPECT_EQ(fs::canonical(path.parent_path()), fs::canonical(fixture.data() / "pictures"));
        // The one case that is kept is the one at the limit, so the size is fixed here. Another
        // kept case would need its own size.
        EXPECT_EQ(fs::file_size(path), 8'000'000u);
    }
    // Without arguments at all it is no picture either.
    EXPECT_EQ(error_of("pasted", nullptr), kUnusablePictureText);
}

TEST_F(DeviceSocketCommands, a_picture_is_read_only_from_directly_inside_the_pictures_folder) {
    // The kind is taken from `mime` and these bytes are not a real picture, which is enough for a
    // test of where pictures may be read from.
    auto kept = command("pasted", json::object{{"mime", "image/png"}, {"data", base64_encode("\x89PNG bytes")}});
    ASSERT_TRUE(kept) << kept.error();
    const std::string path(kept->as_object().at("path").as_string());
    // The picture comes back as base64 of the very bytes that were pasted.
    EXPECT_EQ(command("picture", json::object{{"path", path}}).value(), json::value(base64_encode("\x89PNG bytes")));

    const fs::path pictures = fixture.data() / "pictures";
    fs::create_directories(pictures / "inner");
    std::ofstream(pictures / "inner" / "deep.png") << "deep";
    std::ofstream(fixture.data() / "settings.json") << R"({"secret":true})";
    // The link lies directly inside the folder but leads out of it. Looking at the path alone
    // would let it through; it has to be judged by the file it leads to.
    fs::create_symlink(fixture.data() / "settings.json", pictures / "link.png");
    // Besides files outside, these are a way out by "..", a file one folder too deep, the link, a
    // missing file, the folder itself, and the kept picture by a relative path. All get the same
    // sentence, so the answer does not tell a device which files exist.
    for (const fs::path& refused : {fixture.data() / "settings.json", pictures / ".." / "settings.json",
                                    pictures / "inner" / "deep.png", pictures / "link.png", pictures / "gone.png",
                                    pictures, fs::path("pictures") / fs::path(path).filename()})
        EXPECT_EQ(error_of("picture", json::object{{"path", refused.string()}}), kStoredPictureGoneText) << refused;
    // A path that is not text gets the ordinary refusal too, not an error of its own.
    EXPECT_EQ(error_of("picture", json::object{{"path", 7}}), kStoredPictureGoneText);
}

TEST_F(DeviceSocketCommands, a_web_address_is_told_from_a_file_of_the_chats_folder) {
    struct Case {
        const char* text;
        bool web;
    } cases[] = {
        {"https://example.com/a.png", true}, {"http://example.com", true}, {"HTTPS://EXAMPLE.COM/x", true},
        {"ftp://example.com/a.png", false},  {"shots/a.png", false},       {"javascript:alert(1)", false},
        {"https://", false},                 {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_web_address(c.text), c.web) << c.text;
    // Not a web address and no folder of the chat's own: there is nothing to read it from.
    EXPECT_EQ(error_of("find_picture", json::object{{"address", "shots/a.png"}}), kNoChatFolderText);
    // A folder that is not text counts as no folder.
    EXPECT_EQ(error_of("find_picture", json::object{{"address", "shots/a.png"}, {"folder", 5}}), kNoChatFolderText);
}

TEST_F(DeviceSocketCommands, an_incomplete_chat_is_not_run_and_changes_nothing) {
    // A chat can be run only with an id that is text and a list of panes that is not empty. Each
    // case breaks one of these or has no chat object at all; the last one sends a list where the
    // arguments should be an object.
    for (const char* args : {R"({})", R"({"chat":null})", R"({"chat":{"panes":[{}]}})", R"({"chat":{"id":5,"panes":[{}]}})",
                             R"({"chat":{"id":"c"}})", R"({"chat":{"id":"c","panes":[]}})",
                             R"({"chat":{"id":"c","panes":{}}})", R"(["chat"])"}) {
        EXPECT_EQ(socket_run(*remote, 1, parsed(args)).error(), kChatNotCompleteText) << args;
    }
    EXPECT_TRUE(to_main().empty());
    EXPECT_TRUE(frames(1).empty());
    EXPECT_TRUE(frames(2).empty());
    // This comes last because a load itself tells the main window "joined", which would spoil the
    // check above that it was told nothing.
    EXPECT_EQ(write_json(command("load")->as_object().at("chats")), "[]");
}

// The order of the two events matters: the main window needs the chat itself before it is told to
// answer it by its id.
TEST_F(DeviceSocketCommands, a_run_tells_the_main_window_the_chat_then_to_answer_it_and_the_other_devices_the_chat) {
    const std::string chat = R"({"id":"c1","title":"Hi","panes":[{"id":"p1","messages":[]}]})";
    ASSERT_EQ(socket_run(*remote, 1, parsed(R"({"chat":)" + chat + "}")).value(), json::value(nullptr));
    ASSERT_EQ(socket_run(*remote, 1, parsed(R"({"chat":)" + chat + R"(,"useKey":true})")).value(),
              json::value(nullptr));
    // Only a real `true` switches the key on. The text "yes" is not refused; it counts as false,
    // as the third pair of events shows.
    ASSERT_TRUE(socket_run(*remote, 1, parsed(R"({"chat":)" + chat + R"(,"useKey":"yes"})")));
    const std::string merged = R"(remote-chats {"chats":[)" + chat + "]}";
    EXPECT_EQ(to_main(), (std::vector<std::string>{merged, R"(remote {"what":"run","chat":"c1","useKey":false})",
                                                   merged, R"(remote {"what":"run","chat":"c1","useKey":true})",
                                                   merged, R"(remote {"what":"run","chat":"c1","useKey":false})"}));
    // The other devices get the chat alone. Neither the run nor useKey is passed on to them, so
    // the three frames are the same.
    EXPECT_EQ(frames(2), std::vector<std::string>(3, R"({"ev":"sync","data":{"chats":[)" + chat + "]}}"));
    EXPECT_TRUE(frames(1).empty()) << "the sender is told nothing but its answer";
}

TEST_F(DeviceSocketCommands, a_sync_goes_on_as_it_came_without_live_full_or_waiting_to_the_main_window_and_the_other_devices) {
    // `more` is a key made up for the test: only the three named keys are taken out, and anything
    // else goes on with its value and in its place.
    const std::string args =
        R"({"delta":{"chats":[{"id":"c1","panes":[]}],"live":[["p1",5]],"full":true,"gone":["c0"],)"
        R"("waiting":[{"id":"k1","diff":["+x"]}],"order":["c1"],"more":1}})";
    ASSERT_EQ(socket_sync(*remote, 1, parsed(args)).value(), json::value(nullptr));
    const std::string forwarded = R"({"chats":[{"id":"c1","panes":[]}],"gone":["c0"],"order":["c1"],"more":1})";
    EXPECT_EQ(to_main(), std::vector<std::string>{"remote-chats " + forwarded});
    EXPECT_EQ(frames(2), std::vector<std::string>{R"({"ev":"sync","data":)" + forwarded + "}"});
    EXPECT_TRUE(frames(1).empty());
    // A device's `live` never becomes the view's.
    EXPECT_EQ(write_json(command("load")->as_object().at("live")), "[]");
}

// Had `full` been honoured, the empty list would have wiped chats a and b; had `waiting` been, the
// card would show "+forged" in place of "+real".
TEST_F(DeviceSocketCommands, a_devices_full_or_waiting_delta_changes_nothing_on_the_computer) {
    store_chats(R"([{"id":"a","panes":[{}]},{"id":"b","panes":[{}]}])");
    {
        // The lock is held only inside this block, because the load that follows has to read the
        // waiting cards.
        std::lock_guard guard(remote->waiting_cards_lock);
        remote->waiting_cards["k1"] = KeptCard{.pane = "p", .card = json::object{{"id", "k1"}, {"diff", json::array{"+real"}}}};
    }
    const auto before = command("load");
    ASSERT_TRUE(before);
    // The load above told the main window of a join, and that must not be counted among the events
    // checked below.
    fresh_start();
    for (const char* delta : {R"({"full":true,"chats":[]})", R"({"waiting":[{"id":"k1","diff":["+forged"]}]})"})
        ASSERT_EQ(socket_sync(*remote, 1, parsed(std::string(R"({"delta":)") + delta + "}")).value(), json::value(nullptr));
    // What is left goes on even when nothing is left: a delta with only `waiting` in it becomes an
    // empty object.
    EXPECT_EQ(to_main(), (std::vector<std::string>{R"(remote-chats {"chats":[]})", "remote-chats {}"}));
    EXPECT_EQ(frames(2), (std::vector<std::string>{R"({"ev":"sync","data":{"chats":[]}})", R"({"ev":"sync","data":{}})"}));
    const auto after = command("load");
    ASSERT_TRUE(after);
    EXPECT_EQ(write_json(after->as_object().at("chats")), write_json(before->as_object().at("chats")));
    EXPECT_EQ(write_json(after->as_object().at("waiting")), R"([{"id":"k1","diff":["+real"]}])");
}

TEST_F(DeviceSocketCommands, a_device_cannot_switch_on_full_access_and_its_page_is_put_right) {
    // The computer's own list: "held" has Full access, "auto" asks the reviewer, "plain" has no mode.
    store_chats(R"([{"id":"held","approve":"full","panes":[{}]},{"id":"auto","title":"A","approve":"auto","panes":[{}]},)"
                R"({"id":"plain","panes":[{}]}])");
    // A sent "full" holds only where the computer's own chat already has it. Otherwise the
    // computer's mode takes its place, so "auto" stays "auto", or the key is dropped when there is
    // none, as for "new" and "plain". Other changes pass: "auto" may become "ask", and "held" may
    // get a title.
    struct Case {
        const char* sent;
        const char* passed;  // what the view, the main window and the other devices get
        bool put_back;       // whether the sender is sent the chat as it stays
    } cases[] = {
        {R"({"id":"new","approve":"full","panes":[{}],"title":"N"})", R"({"id":"new","panes":[{}],"title":"N"})", true},
        {R"({"id":"auto","title":"A","approve":"full","panes":[{}]})", R"({"id":"auto","title":"A","approve":"auto","panes":[{}]})", true},
        {R"({"id":"plain","approve":"full","panes":[{}]})", R"({"id":"plain","panes":[{}]})", true},
        {R"({"id":"held","approve":"full","panes":[{}],"title":"T"})", R"({"id":"held","approve":"full","panes":[{}],"title":"T"})", false},
        {R"({"id":"auto","approve":"ask","panes":[{}]})", R"({"id":"auto","approve":"ask","panes":[{}]})", false},
    };
    // A chat can come in by a run or by a sync, so both ways have to pass through the same rule,
    // and the cases are gone through once for each.
    for (const bool by_run : {true, false}) {
        for (const auto& c : cases) {
            // Also drops the events and frames that putting the chats back caused at the end of
            // the case before.
            fresh_start();
            const std::string sent(c.sent), passed(c.passed);
            auto answer = by_run ? socket_run(*remote, 1, parsed(R"({"chat":)" + sent + "}"))
                                 : socket_sync(*remote, 1, parsed(R"({"delta":{"chats":[)" + sent + "]}}"));
            ASSERT_TRUE(answer) << c.sent;
            const std::string delta = R"({"chats":[)" + passed + "]}";
            // Without this check, front() on an empty list would be undefined.
            ASSERT_FALSE(to_main().empty());
            // Only the first event is compared, because a run adds a second one that asks for the
            // answer.
            EXPECT_EQ(to_main().front(), "remote-chats " + delta) << c.sent;
            EXPECT_EQ(frames(2), std::vector<std::string>{R"({"ev":"sync","data":)" + delta + "}"}) << c.sent;
            // The sender's page already shows "full", so when that was not accepted it is sent the
            // same delta as the others. When nothing was changed it hears nothing.
            EXPECT_EQ(frames(1), c.put_back ? std::vector<std::string>{R"({"ev":"sync","data":)" + delta + "}"}
                                            : std::vector<std::string>{})
                << c.sent;
            // Back as it was for the next round of cases.
            (void)socket_sync(*remote, 1,
                              parsed(R"({"delta":{"gone":["new"],"chats":[{"id":"auto","title":"A","approve":"auto","panes":[{}]},)"
                                     R"({"id":"plain","panes":[{}]}]}})"));
        }
    }
    // None of it was ever Full access in the view.
    auto loaded = command("load");
    ASSERT_TRUE(loaded);
    // "held" may have Full access; any other chat must have no mode or a different one. The order
    // of the tests matters, because `approve` is read only after it is known to be there.
    for (const auto& chat : loaded->as_object().at("chats").as_array())
        EXPECT_TRUE(chat.as_object().at("id") == "held" || !chat.as_object().contains("approve") ||
                    chat.as_object().at("approve") != "full")
            << write_json(chat);
}

TEST_F(DeviceSocketCommands, a_load_without_a_chat_list_answers_empty_lists_and_tells_the_main_window_of_the_join) {
    auto loaded = command("load");
    ASSERT_TRUE(loaded) << loaded.error();
    // Every key is present even with nothing to show, so a page can rely on the shape of the
    // answer.
    EXPECT_EQ(write_json(*loaded), R"({"chats":[],"live":[],"waiting":[],"settings":{"last":null},"models":[],)"
                                   R"("claudeKey":false,"folders":[],"shelf":{}})");
    EXPECT_EQ(to_main(), std::vector<std::string>{R"(remote {"what":"joined"})"});

    // What the computer keeps comes along: its last chat, recent folders, the library and waiting cards.
    std::ofstream(fixture.data() / "settings.json") << R"({"last":"c1","folders":["/w/a",3],"other":1})";
    // Both files are written after the first load, so the next load has to read them anew to show
    // what they hold.
    std::ofstream(fixture.data() / "shelf.json") << R"({"claude":{"groups":[]}})";
    {
        std::lock_guard guard(remote->waiting_cards_lock);
        remote->waiting_cards["k1"] = KeptCard{.pane = "p", .card = json::object{{"id", "k1"}, {"state", "waiting"}}};
    }
    loaded = command("load");
    ASSERT_TRUE(loaded);
    // Of the settings only `last` is passed on, not `other`. The 3 among the folders makes the
    // whole list count as none, so "/w/a" is missing too.
    EXPECT_EQ(write_json(*loaded), R"({"chats":[],"live":[],"waiting":[{"id":"k1","state":"waiting"}],)"
                                   R"("settings":{"last":"c1"},"models":[],"claudeKey":false,"folders":[],)"
                                   R"("shelf":{"claude":{"groups":[]}}})")
        << "a folder list with a non-text is no list";
    EXPECT_EQ(write_json(command("waiting_card", json::object{{"id", "k1"}}).value()), R"({"id":"k1","state":"waiting"})");
    // An id that is not text finds no card and gives null, not an error.
    EXPECT_EQ(command("waiting_card", json::object{{"id", 1}}).value(), json::value(nullptr));
}

TEST_F(DeviceSocketCommands, a_stop_cancels_the_panes_answer_and_tells_the_main_window) {
    auto app = fixture.app().state<App>();
    const CancelToken answer;
    {
        std::lock_guard guard(app->answers_lock);
        app->answers["p1"] = answer;
    }
    // Pane p2 has no answer running. The stop still succeeds and is still told to the main window,
    // but it must leave the answer of p1 alone.
    EXPECT_EQ(command("stop", json::object{{"pane", "p2"}}).value(), json::value(nullptr));
    EXPECT_FALSE(answer.is_cancelled());
    EXPECT_EQ(command("stop", json::object{{"pane", "p1"}}).value(), json::value(nullptr));
    EXPECT_TRUE(answer.is_cancelled());
    EXPECT_EQ(to_main(), (std::vector<std::string>{R"(remote {"what":"stop","pane":"p2"})",
                                                   R"(remote {"what":"stop","pane":"p1"})"}));
}

TEST_F(DeviceSocketCommands, a_library_chat_opens_with_the_asked_number_of_messages_only_when_it_is_a_whole_number) {
    const std::string transcript_id = "0190f0e1-7c2a-7b3d-8e4f-5a6b7c8d9e0f";
    std::string lines;
    // 60 questions with an answer each are far more than 40, so the number of messages below comes
    // from the limit and not from the length of the chat.
    for (int i = 0; i < 60; ++i) lines += testing::user_line("Q" + std::to_string(i)) + testing::answer_line("A");
    library.transcript(home.home.path().string(), transcript_id, lines);
    // The session is what the device asks for, by "local_a"; cliSessionId leads from there to the
    // transcript written above.
    library.session("local_a", {{"cliSessionId", transcript_id}, {"cwd", home.home.path().string()}});
    // A negative number, a fraction, a text and null all fall back to 40 messages without an
    // error. Only the whole number 10 is taken as asked.
    struct Case {
        json::value want;
        std::size_t messages;
    } cases[] = {
        {json::value(-5), 40}, {json::value(2.5), 40}, {json::value("10"), 40},
        {json::value(nullptr), 40}, {json::value(10), 10},
    };
    for (const auto& c : cases) {
        auto opened = command("open_chat", json::object{{"kind", "claude"}, {"id", "local_a"}, {"want", c.want}});
        ASSERT_TRUE(opened) << write_json(c.want) << ": " << opened.error();
        EXPECT_EQ(opened->as_object().at("messages").as_array().size(), c.messages) << write_json(c.want);
    }
    EXPECT_EQ(error_of("open_chat", json::object{{"kind", "notes"}, {"id", "local_a"}}), kNoSuchAppText);
}

TEST_F(DeviceSocketCommands, a_listing_of_an_unknown_app_is_refused_and_leaves_the_kept_library_alone) {
    const std::string kept = R"({"codex":{"groups":[]}})";
    std::ofstream(fixture.data() / "shelf.json") << kept;
    // An unknown name, an empty one and a number are all refused, and the file is compared
    // afterwards as text, so not even a rewrite in another form would pass.
    for (const json::value& kind : {json::value("notes"), json::value(""), json::value(3)})
        EXPECT_EQ(error_of("shelf", json::object{{"kind", kind}}), kNoSuchAppText) << write_json(kind);
    EXPECT_EQ(testing::read_text(fixture.data() / "shelf.json"), kept);

    library.session("local_a", {{"title", "A"}, {"lastActivityAt", 5}});
    auto listed = command("shelf", json::object{{"kind", "claude"}});
    ASSERT_TRUE(listed) << listed.error();
    // A listing replaces only the entry of its own app: "claude" is added beside "codex". Building
    // the expected text from the answer shows that what is kept is what the device was given.
    EXPECT_EQ(testing::read_text(fixture.data() / "shelf.json"),
              R"({"codex":{"groups":[]},"claude":)" + write_json(*listed) + "}");
}

// A device that does not own voice typing has its sound dropped.
TEST(DeviceSocketVoice, only_the_connection_that_started_voice_typing_is_heard) {
    testing::FakeWhisperFolder fake;
    testing::TempDir home;
    // The environment is set before the app fixture is built, so the app starts with it, and these
    // guards end only after the app has gone.
    testing::ScopedEnv home_env("HOME", home.path().c_str());
    testing::ScopedEnv runtime_env("XDG_RUNTIME_DIR", nullptr);
    testing::ScopedEnv path_env("PATH", fake.path().c_str());
    testing::AppFixture fixture;
    auto remote = fixture.app().state<RemoteState>();
    // Connections 7 and 8 are never entered among the device sockets; the bare number is enough to
    // say who owns voice typing. The result keeps both layers, which is why `started` is
    // dereferenced twice.
    auto run = [&](std::uint64_t connection, std::string cmd, json::value args) {
        return testing::run_task(fixture.app().runtime(), remote_socket_command(remote, connection, cmd, args));
    };
    // The samples are all alike, so the two connections are told apart by length: 3200 samples
    // from 8 and 1600 from 7.
    auto audio = [](std::size_t samples) {
        return json::object{{"audio", testing::pcm_text(std::vector<std::int16_t>(samples, 9))}};
    };
    auto started = run(7, "voice_start", json::object());
    ASSERT_TRUE(started && *started) << (started && !*started ? started->error() : "");
    EXPECT_EQ(**started, json::value(1));

    // The other connection gets the same null as the owner would, so it is not told that its sound
    // was dropped.
    EXPECT_EQ(run(8, "voice_hear", audio(3200))->value(), json::value(nullptr));
    EXPECT_EQ(run(8, "voice_end", json::object())->value(), json::value(nullptr));
    // This also checks the voice_end before it: had connection 8 been able to end the typing, this
    // sound would not arrive.
    EXPECT_EQ(run(7, "voice_hear", audio(1600))->value(), json::value(nullptr));
    const std::string owned = write_json(audio(1600));
    // The null answer to voice_hear does not show that the helper has read the sound yet, so the
    // test waits until the line turns up.
    ASSERT_TRUE(testing::eventually([&] {
        auto heard = fake.heard();
        return std::find(heard.begin(), heard.end(), owned) != heard.end();
    }));
    // The helper reads its lines in order: the other connection's sound and end would have come first.
    EXPECT_EQ(fake.heard(), (std::vector<std::string>{R"({"clear":1})", owned}));
}

}  // namespace
}  // namespace qv
