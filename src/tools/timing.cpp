/*
 * Answers each time limit from an atomic override when that is above zero and from the header's
 * constant otherwise; the overrides start at zero, and their setters exist in test builds alone.
 */
#include "tools/timing.h"

#include <atomic>

namespace qv {

using Duration = std::chrono::steady_clock::duration;

namespace {
std::atomic<Duration::rep> s_keep_alive{0};
std::atomic<Duration::rep> s_ticket_wait{0};
std::atomic<Duration::rep> s_header_wait{0};
std::atomic<Duration::rep> s_announcement_wait{0};
}  // namespace

Duration or_default(const std::atomic<Duration::rep>& shortened, Duration product) {
    // Loaded once, so the check and the result use the same number even if a store comes between.
    // Relaxed order is enough, as no other data depends on it.
    const auto value = shortened.load(std::memory_order_relaxed);
    return value > 0 ? Duration(value) : product;
}

Duration tool_keep_alive_period() { return or_default(s_keep_alive, kToolKeepAlivePeriod); }
Duration tool_ticket_wait() { return or_default(s_ticket_wait, kToolTicketWait); }
Duration tool_header_wait() { return or_default(s_header_wait, kToolHeaderWait); }
Duration tool_announcement_wait() { return or_default(s_announcement_wait, kToolAnnouncementWait); }

#ifdef QUORVANE_TEST_BUILD
void set_tool_times_for_tests(Duration keep_alive, Duration ticket_wait) {
    // Two separate stores: a reader may briefly see the new keep-alive with the old ticket wait.
    s_keep_alive.store(keep_alive.count(), std::memory_order_relaxed);
    s_ticket_wait.store(ticket_wait.count(), std::memory_order_relaxed);
}

void set_tool_header_wait_for_tests(Duration wait) { s_header_wait.store(wait.count(), std::memory_order_relaxed); }

void set_tool_announcement_wait_for_tests(Duration wait) {
    s_announcement_wait.store(wait.count(), std::memory_order_relaxed);
}
#endif

}  // namespace qv
