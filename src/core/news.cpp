/*
 * Merges two queues, the agent's output and the tools' news, into one stream of calls to the sink.
 * Both sides enter through `add`, which stamps each item under the lock, and the first thread to
 * find nobody handing over drains both queues in `hand_over`. Other threads then only queue their
 * items and return, except `release`, which waits for the drain to catch up.
 */
#include "core/news.h"

#include <algorithm>

namespace qv {

void NewsOrder::from_agent(json::value news) {
    add(m_agent, Item{.news = std::move(news)});
}

void NewsOrder::call_announced() {
    // Queued behind the agent's earlier news, so it counts only once that news has left the sink.
    add(m_agent, Item{.announcement = true});
}

void NewsOrder::wait_for_announcements() {
    std::lock_guard guard(m_lock);
    m_waits = true;
}

std::uint64_t NewsOrder::call_made() {
    std::lock_guard guard(m_lock);
    return ++m_called;
}

void NewsOrder::from_tool(json::value news) {
    add(m_tools, Item{.news = std::move(news)});
}

void NewsOrder::stop_waiting_for(std::uint64_t calls) {
    std::unique_lock lock(m_lock);
    // The maximum keeps a late, smaller number from taking back an earlier allowance.
    m_not_waited = std::max(m_not_waited, calls);
    if (!m_handing) hand_over(std::move(lock));
}

void NewsOrder::release() {
    std::unique_lock lock(m_lock);
    m_released = true;
    const std::uint64_t given = m_arrived;
    if (!m_handing) {
        hand_over(std::move(lock));
        return;
    }
    // Items only leave in the order of arrival once nothing is held, so the
    // count tells when every one that came before this call has left.
    m_handed.wait(lock, [&] { return m_finished >= given; });
}

NewsSink NewsOrder::agent_sink() {
    return [order = shared_from_this()](json::value news) { order->from_agent(std::move(news)); };
}

NewsSink NewsOrder::tool_sink() {
    return [order = shared_from_this()](json::value news) { order->from_tool(std::move(news)); };
}

bool NewsOrder::tool_ready(const Item& item) const {
    // With two calls made and one announced, an item stamped 2 is held until the second
    // announcement.
    return !m_waits || m_released || item.calls <= std::max(m_announced, m_not_waited);
}

void NewsOrder::add(std::deque<Item>& side, Item item) {
    std::unique_lock lock(m_lock);
    item.place = m_arrived++;
    item.calls = m_called;
    side.push_back(std::move(item));
    if (!m_handing) hand_over(std::move(lock));
}

void NewsOrder::hand_over(std::unique_lock<std::mutex> lock) {
    m_handing = true;
    for (;;) {
        json::value next;
        bool found = false;
        while (!found) {
            // Checking the front is enough: `m_called` only grows, so later tool items need at
            // least as many announcements.
            const bool tool_first = !m_tools.empty() && tool_ready(m_tools.front()) &&
                                    (m_agent.empty() || m_tools.front().place < m_agent.front().place);
            if (tool_first) {
                next = std::move(m_tools.front().news);
                m_tools.pop_front();
                found = true;
            } else if (!m_agent.empty()) {
                Item item = std::move(m_agent.front());
                m_agent.pop_front();
                if (item.announcement) {
                    ++m_announced;
                    ++m_finished;
                } else {
                    next = std::move(item.news);
                    found = true;
                }
            } else {
                // What is left waits for an announcement.
                m_handing = false;
                // Announcements finish without reaching the sink, so a waiting `release` may need
                // this wake-up.
                m_handed.notify_all();
                return;
            }
        }
        lock.unlock();
        try {
            m_out(std::move(next));
        } catch (...) {
            // A sink that fails loses this one value, not the order's later ones.
        }
        lock.lock();
        // Counted after the sink returns, so `release` cannot return while a value is still inside
        // it.
        ++m_finished;
        m_handed.notify_all();
    }
}

}  // namespace qv
