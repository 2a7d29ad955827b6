// `NewsSink`: where drivers and tools report one news value of a turn (text,
// step, tool, change, plan, status and more). It may be called from any
// thread and must not block, and nobody holds a lock while calling it.
#pragma once

#include "util/json.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace qv {

using NewsSink = std::function<void(json::value news)>;

// One answer's news in the order its agent made them, though they come from
// two sides: the agent's own output, read on its reader's thread, and our
// tools that the agent calls, on the endpoint's threads. An agent writes
// what it has to say before a call, then announces the call in its output,
// then makes it; so once the driver says it announces calls, a tool's news
// wait until every call made so far has been announced, and nothing the
// agent wrote before a call can reach the page after that call's news.
// The sink gets one value at a time, never from two threads at once, and
// never under a lock. Make it with std::make_shared.
class NewsOrder : public std::enable_shared_from_this<NewsOrder> {
public:
    explicit NewsOrder(NewsSink out) : m_out(std::move(out)) {}
    NewsOrder(const NewsOrder&) = delete;
    NewsOrder& operator=(const NewsOrder&) = delete;

    // What the agent's output said, in the order it was read.
    void from_agent(json::value news);
    // The agent announced one call of our tools, after what it said before it.
    void call_announced();
    // From now on a tool's news wait for the announcements; for a driver
    // that sees every call of our tools announced before it is made.
    void wait_for_announcements();
    // One of our tools was called; the call's number, counted from 1.
    [[nodiscard]] std::uint64_t call_made();
    // What one of our tools reported.
    void from_tool(json::value news);
    // The news of the first `calls` calls go without their announcement,
    // so that a call the agent never announces holds nothing back for good.
    void stop_waiting_for(std::uint64_t calls);
    // Everything held goes, nothing waits from then on, and the call returns
    // once every value given before it has left the sink (while another
    // thread hands them over, it waits for that thread). Not from the sink.
    void release();

    // from_agent and from_tool as sinks that keep this order alive.
    [[nodiscard]] NewsSink agent_sink();
    [[nodiscard]] NewsSink tool_sink();

private:
    struct Item {
        std::uint64_t place = 0;  // in the order of arrival, over both sides
        std::uint64_t calls = 0;  // a tool's value: the calls made when it came
        bool announcement = false;
        json::value news;
    };

    bool tool_ready(const Item& item) const;
    // Adds the item and hands over what is ready, unless another thread is
    // doing so already and takes it on.
    void add(std::deque<Item>& side, Item item);
    void hand_over(std::unique_lock<std::mutex> lock);

    NewsSink m_out;
    std::mutex m_lock;
    std::condition_variable m_handed;
    std::deque<Item> m_agent;
    std::deque<Item> m_tools;
    std::uint64_t m_arrived = 0;
    std::uint64_t m_finished = 0;  // items handed over or counted, of m_arrived
    std::uint64_t m_called = 0;
    std::uint64_t m_announced = 0;
    std::uint64_t m_not_waited = 0;
    bool m_waits = false;
    bool m_released = false;
    bool m_handing = false;
};

}  // namespace qv
