// The tool endpoint's time limits. The product keeps the values below; a
// test build can shorten them so that a test of a long wait stays short.
#pragma once

#include <atomic>
#include <chrono>

namespace qv {

// Between two keep-alive pieces of a tools/call answer.
inline constexpr std::chrono::seconds kToolKeepAlivePeriod{10};
// How long a Gemini agent's tool call waits before it gets a ticket.
inline constexpr std::chrono::seconds kToolTicketWait{150};
// How long a connection that has shown no valid key may take to send a header.
inline constexpr std::chrono::seconds kToolHeaderWait{5};
// How long a call's news wait at most for the agent to announce the call.
inline constexpr std::chrono::seconds kToolAnnouncementWait{2};

// `product`, or the ticks a test stored in `shortened` when above zero; a
// test may store them while another thread reads.
[[nodiscard]] std::chrono::steady_clock::duration or_default(
    const std::atomic<std::chrono::steady_clock::duration::rep>& shortened,
    std::chrono::steady_clock::duration product);

[[nodiscard]] std::chrono::steady_clock::duration tool_keep_alive_period();
[[nodiscard]] std::chrono::steady_clock::duration tool_ticket_wait();
[[nodiscard]] std::chrono::steady_clock::duration tool_header_wait();
[[nodiscard]] std::chrono::steady_clock::duration tool_announcement_wait();

#ifdef QUORVANE_TEST_BUILD
// Shortens both limits for the whole process; zero puts a limit back.
void set_tool_times_for_tests(std::chrono::steady_clock::duration keep_alive,
                              std::chrono::steady_clock::duration ticket_wait);
// Shortens the header wait of endpoints bound from now on; zero puts it back.
void set_tool_header_wait_for_tests(std::chrono::steady_clock::duration wait);
// Changes the announcement wait for the whole process; zero puts it back.
void set_tool_announcement_wait_for_tests(std::chrono::steady_clock::duration wait);
#endif

}  // namespace qv
