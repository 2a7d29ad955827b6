/*
 * Runs tool calls through run_with_ticket with a tool body the test can hold open, and checks who
 * waits and who gets a ticket. In a Gemini session a call that outlasts the ticket time answers
 * with a number, and wait_for_user then trades that number for the result or for a new one. In a
 * Claude session the same call just waits. A session whose pane is closed is refused before the
 * body starts, and dropping a wait stops the body.
 */
#include "tools/tickets.h"

#include "tools/timing.h"
#include "tools_fixture.h"
#include "util/scope_guard.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <atomic>

namespace qv {
namespace {

using testing::ToolsFixture;
using namespace std::chrono_literals;

constexpr std::string_view kClosed = "The user is not waiting for an answer right now, so file tools are closed.";

std::string not_finished(int ticket) {
    return "Not finished: the user is still deciding, or the command is still running. Call wait_for_user with ticket " +
           std::to_string(ticket) + " now, and do nothing else.";
}

// A tool body that answers once the test lets it, and tells what it saw.
struct HeldTool {
    // The body runs on the runtime while the test thread sets and reads these fields, so they are
    // atomic.
    std::atomic<bool> release = false;
    std::atomic<int> started = 0;
    std::atomic<bool> call_stopped = false;
    std::atomic<bool> finished = false;

    ToolBody body() {
        return [this](FileToolCall call) -> asio::awaitable<ToolAnswer> {
            ++started;
            while (!release && !call.call_stop.is_cancelled()) co_await sleep_for(1ms);
            // Stored before finished, so a test that has seen finished can rely on this value.
            call_stopped = call.call_stop.is_cancelled();
            finished = true;
            co_return ToolAnswer{false, "done: " + call.name};
        };
    }
};

struct TicketFixture : ToolsFixture {
    explicit TicketFixture(std::string_view kind) {
        // The second value is the ticket time: a held Gemini call gets its ticket after about 150
        // ms. The setting outlives the fixture, so the destructor sets zeros for the next test.
        set_tool_times_for_tests(0ms, 150ms);
        session = session_of(url("p", kind));
        // Opens the pane on the same folder that url() gave the session; with another folder the
        // session stays closed.
        open_tool_session(files(), "p", folder(), {});
    }
    ~TicketFixture() { set_tool_times_for_tests(0ms, 0ms); }

    ToolAnswer call(std::string name, json::value arguments = json::object()) {
        return run(run_with_ticket(std::move(name), std::move(arguments), shared_files(), session, tool.body()));
    }
    ToolAnswer wait_for(std::uint64_t ticket) { return call("wait_for_user", json::object{{"ticket", ticket}}); }

    std::shared_ptr<ToolSession> session;
    HeldTool tool;
};

TEST(ToolTickets, a_gemini_call_that_runs_long_gets_tickets_until_it_ends) {
    TicketFixture fixture("gemini");
    EXPECT_EQ(fixture.call("edit_file"), (ToolAnswer{false, not_finished(1)}));
    // The tool is still held, so ticket 1 is spent and ticket 2 takes its place. Using 1 again
    // must fail while 2 stays good.
    EXPECT_EQ(fixture.wait_for(1), (ToolAnswer{false, not_finished(2)}));
    EXPECT_EQ(fixture.wait_for(1), (ToolAnswer{true, "There is nothing to wait for with that ticket"}));
    fixture.tool.release = true;
    EXPECT_EQ(fixture.wait_for(2), (ToolAnswer{false, "done: edit_file"}));
    // One call and the waits that followed share a single run of the body.
    EXPECT_EQ(fixture.tool.started, 1);
    EXPECT_FALSE(fixture.tool.call_stopped);
    EXPECT_EQ(fixture.wait_for(2), (ToolAnswer{true, "There is nothing to wait for with that ticket"}));
}

TEST(ToolTickets, tickets_that_are_not_whole_numbers_never_match) {
    TicketFixture fixture("gemini");
    EXPECT_EQ(fixture.call("run_command"), (ToolAnswer{false, not_finished(1)}));
    // Ticket 1 is open, so 1.0 and "1" would match under a loose comparison. The bad tries must
    // not use the ticket up either, since it still has to work at the end.
    for (json::value ticket : {json::value(-1), json::value(1.0), json::value("1"), json::value(nullptr), json::value(0)})
        EXPECT_EQ(fixture.call("wait_for_user", json::object{{"ticket", ticket}}),
                  (ToolAnswer{true, "There is nothing to wait for with that ticket"}));
    EXPECT_EQ(fixture.call("wait_for_user", json::array{}),
              (ToolAnswer{true, "There is nothing to wait for with that ticket"}));
    fixture.tool.release = true;
    EXPECT_EQ(fixture.wait_for(1), (ToolAnswer{false, "done: run_command"}));
}

TEST(ToolTickets, other_agents_wait_for_the_tool_without_a_ticket) {
    TicketFixture fixture("claude");
    // call() blocks its thread, so it runs on another one while the test watches.
    auto started = std::async(std::launch::async, [&] { return fixture.call("edit_file"); });
    ASSERT_TRUE(testing::wait_until([&] { return fixture.tool.started > 0; }, "the tool to start"));
    // Well past the ticket time, the call still waits.
    EXPECT_EQ(started.wait_for(400ms), std::future_status::timeout);
    fixture.tool.release = true;
    ASSERT_EQ(started.wait_for(testing::kToolWaitLimit), std::future_status::ready);
    EXPECT_EQ(started.get(), (ToolAnswer{false, "done: edit_file"}));
    // wait_for_user is an ordinary tool outside Gemini sessions.
    EXPECT_EQ(fixture.call("wait_for_user", json::object{{"ticket", 1}}), (ToolAnswer{false, "done: wait_for_user"}));
    // The file tools themselves do not know it.
    EXPECT_EQ(fixture.run(run_with_ticket("wait_for_user", json::object{{"ticket", 1}}, fixture.shared_files(),
                                          fixture.session)),
              (ToolAnswer{true, "There is no such tool"}));
}

TEST(ToolTickets, a_pane_that_is_not_answering_runs_nothing) {
    TicketFixture fixture("claude");
    stop_pane_tools(fixture.files(), "p");
    EXPECT_EQ(fixture.call("edit_file"), (ToolAnswer{true, std::string(kClosed)}));
    // The pane is open again, but on another folder than the session's.
    open_tool_session(fixture.files(), "p", fixture.folder() + "/elsewhere", {});
    EXPECT_EQ(fixture.call("edit_file"), (ToolAnswer{true, std::string(kClosed)}));
    EXPECT_EQ(fixture.tool.started, 0);
}

TEST(ToolTickets, a_dropped_wait_stops_its_tool_and_a_ticket_does_not) {
    TicketFixture fixture("claude");
    auto first = fixture.run([&]() -> asio::awaitable<std::size_t> {
        using asio::experimental::awaitable_operators::operator||;
        // When the sleep ends first, operator|| cancels the wait on the tool; index 1 is the
        // sleep.
        auto winner = co_await (run_with_ticket("edit_file", json::object(), fixture.shared_files(), fixture.session,
                                                fixture.tool.body()) ||
                                sleep_for(100ms));
        co_return winner.index();
    }());
    EXPECT_EQ(first, 1u);
    ASSERT_TRUE(testing::wait_until([&] { return fixture.tool.finished.load(); }, "the tool to stop"));
    EXPECT_TRUE(fixture.tool.call_stopped);
}

}  // namespace
}  // namespace qv
