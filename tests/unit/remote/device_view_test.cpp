// The chat list devices are shown: built from the stored list on first use,
// changed by the deltas of the main window and the devices, passed on to
// every device by `remote_sync`, and forgotten by every start of the server.
#include "remote/device_pages.h"
#include "remote/device_server.h"
#include "remote/device_view.h"

#include "core/store.h"
#include "platform/pages.h"
#include "support/app_fixture.h"
#include "support/parsed.h"
#include "support/run_task.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

namespace qv {
namespace {

namespace fs = std::filesystem;
using testing::AppFixture;
using testing::ScopedEnv;

// An empty text removes the file, because the table test shares one fixture and an earlier case
// may have left a list behind. The function returns void because ASSERT_TRUE can only be used in
// such a function.
void store_chats(const AppFixture& fixture, std::string_view text) {
    if (text.empty()) {
        fs::remove(fixture.data() / "chats.json");
        return;
    }
    ASSERT_TRUE(save_store_file(fixture.data(), "chats", testing::parsed(text)));
}

// Comparing the view as JSON text checks the order of the chats and of the keys inside them as
// well as the values. The load builds the view itself if nothing has done so yet.
std::string loaded_chats(RemoteState& remote) { return write_json(device_view_for_load(remote).chats); }
std::string loaded_live(RemoteState& remote) { return write_json(device_view_for_load(remote).live); }

// A device socket that keeps the frames it is sent.
struct Recording {
    std::vector<std::string> frames;
};
// The callback holds its own share of the recording, so the frames stay valid for as long as
// either the socket entry or the test keeps them. Each entry takes a fresh number from
// `next_connection`, so a second device does not replace the first.
std::shared_ptr<Recording> record_socket(RemoteState& remote, std::string device) {
    auto kept = std::make_shared<Recording>();
    std::lock_guard guard(remote.device_sockets_lock);
    remote.device_sockets[remote.next_connection++] = DeviceSocket{std::move(device), [kept](std::string frame) {
        kept->frames.push_back(std::move(frame));
        return true;
    }, CancelToken()};
    return kept;
}

// Each case replaces the stored file, takes a new RemoteState and applies its steps in order, then
// reads the list and the live part back through a load. The view therefore starts from that case's
// file, either at its first delta or, when it has no steps, at the load.
TEST(DeviceChatView, deltas_merge_into_the_list_built_from_the_stored_chats) {
    struct Step {
        const char* delta;
        // Says which side the delta came from. It decides the outcome for `live`, which is taken
        // only when this is true.
        bool from_pc;
    };
    struct Case {
        const char* name;
        const char* stored;  // empty: no file
        std::vector<Step> steps;
        const char* chats;
        const char* live;
    };
    const char* ab = R"([{"id":"A"},{"id":"B"}])";
    // The rows together fix the order inside one delta: chats are merged first, so an order can
    // place a new one, and gone wins over chats. Over [C,A,B], the order ["B","A"] leaves the
    // unnamed C on top and gives [C,B,A]. A null `live` from the computer is still taken as it is,
    // hence "null". An id stored twice keeps the place of its first entry and the content of its
    // last, here n 2 ahead of B.
    const Case cases[] = {
        {"a new chat goes on top of the stored ones", ab, {{R"({"chats":[{"id":"C"}]})", true}},
         R"([{"id":"C"},{"id":"A"},{"id":"B"}])", "[]"},
        {"an order moves the chats it names below those it does not", ab,
         {{R"({"chats":[{"id":"C"}]})", true}, {R"({"order":["B","A"]})", false}},
         R"([{"id":"C"},{"id":"B"},{"id":"A"}])", "[]"},
        {"an order of unknown ids and non-texts changes nothing", ab, {{R"({"order":["X",5,null,"Y"]})", true}},
         ab, "[]"},
        {"an order naming a chat twice keeps it once", ab, {{R"({"order":["B","A","B"]})", true}},
         R"([{"id":"B"},{"id":"A"}])", "[]"},
        {"gone drops the chat from the list and its order; non-texts are skipped",
         R"([{"id":"A"},{"id":"B"},{"id":"C"}])", {{R"({"gone":["A",7,{"id":"B"}]})", false}},
         R"([{"id":"B"},{"id":"C"}])", "[]"},
        {"a device's live is never taken; the computer's is", ab,
         {{R"({"live":[["p1",1]]})", false}, {R"({"live":[["p2",2]]})", true}, {R"({"live":[["p3",3]]})", false}},
         ab, R"([["p2",2]])"},
        {"chats without a text id are skipped, the rest of the delta applies", ab,
         {{R"({"chats":[{"title":"none"},{"id":5},"C",{"id":"C"}],"gone":["B"]})", true}},
         R"([{"id":"C"},{"id":"A"}])", "[]"},
        {"a chat in both chats and gone of one delta ends up removed", ab,
         {{R"({"chats":[{"id":"C"}],"gone":["C"]})", true}}, ab, "[]"},
        {"an order in the delta of new chats decides their place", ab,
         {{R"({"chats":[{"id":"C"}],"order":["A","C","B"]})", false}},
         R"([{"id":"A"},{"id":"C"},{"id":"B"}])", "[]"},
        {"a known chat's copy is replaced in its place", ab,
         {{R"({"chats":[{"id":"B","title":"New","more":1}]})", false}},
         R"([{"id":"A"},{"id":"B","title":"New","more":1}])", "[]"},
        {"parts that are not arrays are skipped", ab,
         {{R"({"chats":{"id":"C"},"gone":"A","order":"B","live":null})", true}}, ab, "null"},
        {"a delta that is not an object changes nothing", ab, {{"[1]", true}, {R"("A")", false}}, ab, "[]"},
        {"no stored file gives an empty view", "", {{"null", true}}, "[]", "[]"},
        {"a stored value that is no list gives an empty view", R"({"id":"A"})",
         {{R"({"chats":[{"id":"C"}]})", true}}, R"([{"id":"C"}])", "[]"},
        {"stored chats without a text id are left out, a twice-stored id is listed once",
         R"([{"id":"A","n":1},{"x":1},7,{"id":"B"},{"id":"A","n":2}])", {}, R"([{"id":"A","n":2},{"id":"B"}])", "[]"},
    };
    AppFixture fixture;
    for (const auto& c : cases) {
        store_chats(fixture, c.stored);
        // The view lives in this state, so a state shared between cases would carry one case's
        // chats into the next.
        RemoteState remote;
        remote.app = &fixture.app();
        for (const auto& step : c.steps) apply_chat_delta(remote, testing::parsed(step.delta), step.from_pc);
        EXPECT_EQ(loaded_chats(remote), c.chats) << c.name;
        EXPECT_EQ(loaded_live(remote), c.live) << c.name;
    }
}

TEST(DeviceChatView, the_view_starts_from_the_stored_list_of_its_first_use_and_never_writes_it) {
    AppFixture fixture;
    RemoteState remote;
    remote.app = &fixture.app();
    store_chats(fixture, R"([{"id":"A"}])");
    // This lookup is the first use, so it fixes the view to the list holding A. An id the view
    // lacks gives a JSON null instead of an error.
    EXPECT_EQ(write_json(device_view_chat(remote, "A")), R"({"id":"A"})");
    EXPECT_TRUE(device_view_chat(remote, "B").is_null());

    // Later saves of the list do not reach a view that is built.
    store_chats(fixture, R"([{"id":"B"}])");
    apply_chat_delta(remote, testing::parsed(R"({"chats":[{"id":"C"}]})"), true);
    EXPECT_EQ(loaded_chats(remote), R"([{"id":"C"},{"id":"A"}])");
    // The file still holds exactly what the test saved last, so merging C changed only the view in
    // memory.
    EXPECT_EQ(write_json(*read_store_file(fixture.data(), "chats")), R"([{"id":"B"}])");

    // After the reset the next load reads the file again. C and A are both gone, as they lived
    // only in the forgotten view.
    reset_device_view(remote);
    EXPECT_EQ(loaded_chats(remote), R"([{"id":"B"}])");
}

// The check and the merge share one lock: the fixed delta is what the view
// takes, and a later device delta is judged by the view as it now is.
TEST(DeviceChatView, a_device_delta_has_full_access_put_back_before_the_view_takes_it) {
    AppFixture fixture;
    RemoteState remote;
    remote.app = &fixture.app();
    // A starts at "auto" and F already at "full", so the delta below can ask for full access where
    // the view lacks it and where the view has it.
    store_chats(fixture, R"([{"id":"A","approve":"auto"},{"id":"F","approve":"full"}])");

    // A is known as "auto" and goes back to that value. N is unknown, so there is no value to go
    // back to and its `approve` is taken out. F is already "full" and stays so. The entries
    // without a text id are left as they are.
    json::value delta = testing::parsed(
        R"({"chats":[{"id":"A","approve":"full","t":1},{"id":"N","t":2,"approve":"full"},{"id":"F","approve":"full"},)"
        R"({"approve":"full"},5],"order":["F"]})");
    // The delta is changed in place, and the answer lists just the chats that had to be corrected,
    // in their corrected form. F is not among them.
    const json::array put_back = apply_device_delta(remote, delta);
    EXPECT_EQ(write_json(put_back), R"([{"id":"A","approve":"auto","t":1},{"id":"N","t":2}])");
    EXPECT_EQ(write_json(delta),
              R"({"chats":[{"id":"A","approve":"auto","t":1},{"id":"N","t":2},{"id":"F","approve":"full"},)"
              R"({"approve":"full"},5],"order":["F"]})");
    // N is new and goes on top, A keeps its place, and the order naming only F puts F below the
    // two it does not name.
    EXPECT_EQ(loaded_chats(remote), R"([{"id":"N","t":2},{"id":"A","approve":"auto","t":1},{"id":"F","approve":"full"}])");

    // Switched on at the computer, the device may keep it.
    apply_chat_delta(remote, testing::parsed(R"({"chats":[{"id":"A","approve":"full"}]})"), true);
    json::value again = testing::parsed(R"({"chats":[{"id":"A","approve":"full","t":3}]})");
    EXPECT_TRUE(apply_device_delta(remote, again).empty());
    EXPECT_EQ(write_json(device_view_chat(remote, "A")), R"({"id":"A","approve":"full","t":3})");

    // A delta of another shape passes through untouched and reports nothing put back.
    json::value not_an_object = testing::parsed("[1]");
    EXPECT_TRUE(apply_device_delta(remote, not_an_object).empty());
    EXPECT_EQ(write_json(not_an_object), "[1]");
}

TEST(DeviceChatView, every_start_of_the_device_server_forgets_the_view) {
    AppFixture fixture;
    // The app's own state is used here in place of a local one, since `start_remote_server` takes
    // it as a shared pointer.
    auto remote = fixture.app().state<RemoteState>();
    ASSERT_TRUE(remote);
    store_chats(fixture, R"([{"id":"A"}])");
    apply_chat_delta(*remote, testing::parsed(R"({"chats":[{"id":"C"}],"live":[["p",1]]})"), true);
    // The file now differs from the built view, so a rebuilt list, [B], can be told from a kept
    // one, [C,A].
    store_chats(fixture, R"([{"id":"B"}])");

    // A test run's start ends at once, after forgetting what was served before.
    ScopedEnv hidden("QUORVANE_HIDDEN", "1");
    auto started = testing::run_task(fixture.app().runtime(), start_remote_server(remote));
    ASSERT_TRUE(started);
    // The check above is on the outer result of running the task. This one is on the start's own
    // result inside it, which must be the refusal.
    EXPECT_EQ(*started, std::unexpected(std::string(kTestRunNoNetworkText)));
    EXPECT_EQ(loaded_chats(*remote), R"([{"id":"B"}])");
    EXPECT_EQ(loaded_live(*remote), "[]");
}

TEST(DeviceChatView, remote_sync_merges_the_windows_delta_and_pushes_it_to_every_device_unchanged) {
    AppFixture fixture;
    auto remote = fixture.app().state<RemoteState>();
    ASSERT_TRUE(remote);
    store_chats(fixture, R"([{"id":"A"},{"id":"B"}])");
    auto phone = record_socket(*remote, "phone-id");
    auto tablet = record_socket(*remote, "tablet-id");

    // The unknown key `what` and the non-ASCII title show that the frame carries the delta as it
    // came, not one rebuilt from the parts the view understands.
    const std::string delta = R"({"chats":[{"id":"C","title":"Três"}],"live":[["C-pane",1700000000000]],"what":"kept"})";
    EXPECT_EQ(fixture.answer_text("remote_sync", json::object{{"delta", testing::parsed(delta)}}), "null");
    const std::string frame = R"({"ev":"sync","data":)" + delta + "}";
    EXPECT_EQ(phone->frames, std::vector{frame});
    EXPECT_EQ(tablet->frames, std::vector{frame});
    EXPECT_EQ(loaded_chats(*remote), R"([{"id":"C","title":"Três"},{"id":"A"},{"id":"B"}])");
    EXPECT_EQ(loaded_live(*remote), R"([["C-pane",1700000000000]])");

    // Any value is a delta: one that is no object is passed on and changes nothing.
    EXPECT_EQ(fixture.answer_text("remote_sync", json::object{{"delta", nullptr}}), "null");
    EXPECT_EQ(phone->frames.back(), R"({"ev":"sync","data":null})");
    EXPECT_EQ(loaded_chats(*remote), R"([{"id":"C","title":"Três"},{"id":"A"},{"id":"B"}])");

    EXPECT_EQ(fixture.error_of("remote_sync"),
              "invalid args `delta` for command `remote_sync`: command remote_sync missing required key delta");
    // Two accepted calls gave two frames, so the refused call sent nothing.
    EXPECT_EQ(phone->frames.size(), 2u);
}

// The mirror's script wraps the bridge's load and save before the main script starts.
TEST(DeviceChatView, the_remote_page_loads_the_mirror_after_its_bridge_and_before_the_main_script) {
    auto index = find_page("/index.html");
    ASSERT_TRUE(index);
    const std::string page = remote_page_html(index->bytes);
    const auto bridge = page.find("<script src=\"remote-bridge.js\"></script>");
    const auto mirror = page.find("<script src=\"live.js\"></script>");
    const auto main = page.find("<script src=\"app.js\"></script>");
    // These checks must come before the comparisons: `npos` is the largest value of its type, so a
    // missing later script would otherwise pass as coming last.
    ASSERT_NE(bridge, std::string::npos);
    ASSERT_NE(mirror, std::string::npos);
    ASSERT_NE(main, std::string::npos);
    EXPECT_LT(bridge, mirror);
    EXPECT_LT(mirror, main);
    EXPECT_TRUE(find_page("/live.js"));
}

}  // namespace
}  // namespace qv
