/*
 * Puts the switch commands to a whole app through AppFixture: each goes in by name with JSON
 * arguments, its answer comes back as text to be parsed, and what the main window was told is read
 * from the fixture's emitted events. The test that needs a serving computer starts none. It writes
 * a ServingRecord into RemoteState under its lock, reads the resulting state through the command,
 * and takes the record out again at the end.
 */
#include "remote/pairing.h"

#include "support/app_fixture.h"
#include "support/parsed.h"
#include "sync/sync.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

using testing::AppFixture;
using testing::ScopedEnv;

constexpr std::string_view kTestRunText = "A test run has no network";

json::value state_of(AppFixture& fixture, std::string name, json::value args = json::object()) {
    return testing::parsed(fixture.answer_text(std::move(name), std::move(args)));
}

// The serving states the main window was told of, in order.
std::vector<json::value> serving_events(AppFixture& fixture) {
    std::vector<json::value> found;
    for (const auto& e : fixture.emitted("remote"))
        if (e.payload.at("what") == "state") found.push_back(e.payload);
    return found;
}

TEST(PairingCodes, the_switch_cannot_serve_in_a_test_run_and_says_why) {
    ScopedEnv hidden("QUORVANE_HIDDEN", "");
    AppFixture fixture;
    auto state = state_of(fixture, "remote_set", json::object{{"on", true}});
    // The whole answer is compared as text, so the order of the keys is pinned along with their
    // values.
    EXPECT_EQ(write_json(state), R"({"on":false,"serving":false,"http":null,"https":null,"note":"","problem":")" +
                                     std::string(kTestRunText) + R"(","devices":[],"code":null})");
    ASSERT_EQ(serving_events(fixture).size(), 1u);
    EXPECT_EQ(write_json(serving_events(fixture)[0]), R"({"what":"state","serving":false})");
    EXPECT_EQ(fixture.emitted("remote")[0].target, "main");
    EXPECT_EQ(fixture.error_of("remote_code"), kTestRunText);

    // Off clears the problem; nothing served, so nothing is stopped.
    state = state_of(fixture, "remote_set", json::object{{"on", false}});
    EXPECT_EQ(state.at("problem"), nullptr);
    EXPECT_EQ(state.at("on"), false);
    // serving_events counts from the start of the fixture: one event for the failed switching on,
    // one for this switching off.
    EXPECT_EQ(serving_events(fixture).size(), 2u);
    EXPECT_EQ(write_json(state_of(fixture, "remote_state")), write_json(state));

    // A missing, a textual and a null `on` are each refused rather than read as off. Only the
    // start of the message is compared.
    for (const char* args : {"{}", R"({"on":"yes"})", R"({"on":null})"})
        EXPECT_TRUE(fixture.error_of("remote_set", testing::parsed(args)).starts_with("invalid args `on` for command `remote_set`"))
            << args;
}

TEST(PairingCodes, the_state_lists_browsers_with_their_permissions_and_the_open_code) {
    AppFixture fixture;
    auto sync = fixture.app().state<Sync>();
    auto remote = fixture.app().state<RemoteState>();
    ASSERT_TRUE(sync && remote);
    {
        // The block gives the lock back before remote_state is asked for, since that command has
        // to list these peers.
        auto cfg = sync->cfg().lock();
        Peer browser{.id = "b1", .name = "Phone", .kind = "browser", .added = 10, .seen = 20};
        browser.may = May{.remote = true, .sync = false, .work = false};
        cfg->peers.push_back(browser);
        // This peer is not of kind "browser", so the list of devices below must hold b1 alone.
        cfg->peers.push_back(Peer{.id = "c1", .name = "Laptop", .addr = "100.64.0.9:8797"});
    }
    auto state = state_of(fixture, "remote_state");
    EXPECT_EQ(write_json(state.at("devices")),
              R"([{"id":"b1","name":"Phone","added":10,"seen":20,"may":{"remote":true,"sync":false,"work":false}}])");
    EXPECT_EQ(state.at("code"), nullptr);

    {
        std::lock_guard lock(remote->serving_lock);
        remote->serving = ServingRecord{.http = "http://100.64.0.7:8797",
                                        .note = "Tailscale did not answer in time",
                                        .addr = asio::ip::tcp::endpoint(asio::ip::make_address("100.64.0.7"), 8797)};
    }
    const std::string digits = open_new_pairing_code(*remote);
    state = state_of(fixture, "remote_state");
    EXPECT_EQ(state.at("serving"), true);
    EXPECT_EQ(state.at("http"), "http://100.64.0.7:8797");
    EXPECT_EQ(state.at("https"), nullptr);
    EXPECT_EQ(state.at("note"), "Tailscale did not answer in time");
    EXPECT_EQ(state.at("code").at("url"), json::value("http://100.64.0.7:8797/pair#" + digits));
    EXPECT_EQ(state.at("code").at("addr"), "100.64.0.7:8797");

    // Five wrong tries void the code even before anything takes it out.
    {
        std::lock_guard lock(remote->pairing_lock);
        remote->pairing.wrong = 5;
    }
    EXPECT_EQ(state_of(fixture, "remote_state").at("code"), nullptr);
    std::lock_guard lock(remote->serving_lock);
    remote->serving.reset();
}

TEST(PairingCodes, a_switch_that_cannot_be_saved_shows_why) {
    AppFixture fixture;
    // A file where the sync folder should be: devices.json cannot be written.
    std::filesystem::remove_all(fixture.data() / "sync");
    testing::write_bytes(fixture.data() / "sync", "in the way");
    // Switching off needs no server, which leaves the saving as the step that fails here.
    auto state = state_of(fixture, "remote_set", json::object{{"on", false}});
    ASSERT_TRUE(state.at("problem").is_string()) << state;
    EXPECT_TRUE(std::string(state.at("problem").as_string()).starts_with(kCouldNotSave)) << state;
}

}  // namespace
}  // namespace qv
