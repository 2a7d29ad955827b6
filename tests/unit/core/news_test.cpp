/*
 * Checks the order in which NewsOrder passes values from an agent and from tool calls on to one
 * sink. The first test plays scripted steps on one thread and compares the texts that come out.
 * The second lets a reader thread and a call thread race, with Output carrying the agent's lines
 * and Endpoint the call numbers, while Heard collects the texts and notes overlaps. The third
 * stops a hand-over inside the sink to see when release returns. In both threaded tests release
 * comes before the texts are compared, since values may be held until then.
 */
#include "core/news.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace qv {
namespace {

// The texts a sink was given, in order; it fails the test when two threads are in it at once.
struct Heard {
    std::mutex lock;
    std::vector<std::string> texts;
    // Counts the threads now in the sink. It is raised before the lock is taken, so a second
    // thread is noticed even while it only waits for the lock.
    std::atomic<int> inside = 0;
    std::atomic<bool> overlapped = false;

    // The sink captures this, so a Heard has to outlive the order that holds its sink; the tests
    // declare it first for that reason.
    NewsSink sink(bool slow = false) {
        return [this, slow](json::value news) {
            // fetch_add gives the count before the addition: 0 for a lone thread, 1 when another
            // is still inside. The flag is not cleared again, so one overlap is enough.
            if (inside.fetch_add(1) != 0) overlapped = true;
            {
                std::lock_guard guard(lock);
                texts.emplace_back(news.as_object().at("text").as_string());
            }
            // Yielding before the count goes down stretches the stay in the sink, which gives an
            // overlap a better chance to show.
            if (slow) std::this_thread::yield();
            inside.fetch_sub(1);
        };
    }
    std::vector<std::string> taken() {
        std::lock_guard guard(lock);
        return texts;
    }
};

json::value text(std::string_view words) { return json::object{{"text", words}}; }

TEST(NewsOrder, a_tools_news_wait_for_the_announcement_of_its_call) {
    // One step of a case: "a:x" agent says x, "t:x" a tool says x, "call" a
    // tool is called, "ann" the agent announces a call, "wait" the driver
    // announces calls, "give:n" the first n calls wait no more, "release".
    struct Case {
        const char* name;
        std::vector<std::string> steps;
        std::vector<std::string> heard;
    };
    // Traced for the first case: the call is not yet announced, so "step" is held while "one" and
    // "two" pass; "ann" lets "step" go, and "after" follows it.
    const std::vector<Case> cases = {
        {"a call's news come after what the agent wrote before announcing it",
         {"wait", "call", "t:step", "a:one", "a:two", "ann", "a:after"},
         {"one", "two", "step", "after"}},
        {"an announced call's news go at once",
         {"wait", "a:one", "ann", "call", "t:step", "a:after"},
         {"one", "step", "after"}},
        {"without announcements the news go as they come",
         {"call", "t:step", "a:one"},
         {"step", "one"}},
        {"news of a second call wait for its own announcement",
         {"wait", "a:one", "ann", "call", "call", "t:both", "a:two", "ann", "a:three"},
         {"one", "two", "both", "three"}},
        {"news from no call go when every call so far is announced",
         {"wait", "t:before", "a:one"},
         {"before", "one"}},
        {"a call never announced goes once it is given up on",
         {"wait", "call", "t:step", "a:one", "give:1", "a:two"},
         {"one", "step", "two"}},
        {"the release lets everything held go, and nothing waits after it",
         {"wait", "call", "t:step", "a:one", "release", "call", "t:later"},
         {"one", "step", "later"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Heard heard;
        auto order = std::make_shared<NewsOrder>(heard.sink());
        for (const auto& step : c.steps) {
            if (step == "wait") order->wait_for_announcements();
            else if (step == "call") (void)order->call_made();
            else if (step == "ann") order->call_announced();
            else if (step == "release") order->release();
            else if (step.starts_with("give:")) order->stop_waiting_for(std::stoull(step.substr(5)));
            else if (step.starts_with("a:")) order->from_agent(text(step.substr(2)));
            else if (step.starts_with("t:")) order->tool_sink()(text(step.substr(2)));
        }
        // No release is added at the end, so a value that is still held shows as a missing text.
        EXPECT_EQ(heard.taken(), c.heard);
    }
}

// What an agent writes, read on another thread in the reader's own time.
class Output {
public:
    void write(std::string line) {
        std::lock_guard guard(m_lock);
        m_lines.push_back(std::move(line));
        m_changed.notify_all();
    }
    // The next line, or none once closed and read to the end.
    std::optional<std::string> read() {
        std::unique_lock lock(m_lock);
        // Lines are looked at before the closed flag, so what was written before close is still
        // given after it.
        m_changed.wait(lock, [&] { return !m_lines.empty() || m_closed; });
        if (m_lines.empty()) return std::nullopt;
        std::string line = std::move(m_lines.front());
        m_lines.pop_front();
        return line;
    }
    void close() {
        std::lock_guard guard(m_lock);
        m_closed = true;
        m_changed.notify_all();
    }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::deque<std::string> m_lines;
    bool m_closed = false;
};

// One tool call at a time, answered on a thread of its own.
class Endpoint {
public:
    explicit Endpoint(std::function<void(int)> run) : m_thread([this, run = std::move(run)] { serve(run); }) {}
    // The thread uses the other fields, so it is joined before they go. A call under way is
    // finished first, because serve looks at m_done only between calls.
    ~Endpoint() {
        {
            std::lock_guard guard(m_lock);
            m_done = true;
            m_changed.notify_all();
        }
        m_thread.join();
    }
    // Makes call `number` and waits for its answer.
    void call(int number) {
        std::unique_lock lock(m_lock);
        m_asked = number;
        m_changed.notify_all();
        m_changed.wait(lock, [&] { return m_answered == number; });
    }

private:
    void serve(const std::function<void(int)>& run) {
        std::unique_lock lock(m_lock);
        for (;;) {
            m_changed.wait(lock, [&] { return m_done || m_asked != m_answered; });
            if (m_done) return;
            const int number = m_asked;
            // run works without the lock, on a copy of the number, so the lock is held only for
            // the hand-over of numbers.
            lock.unlock();
            run(number);
            lock.lock();
            m_answered = number;
            m_changed.notify_all();
        }
    }

    std::mutex m_lock;
    std::condition_variable m_changed;
    int m_asked = 0;
    int m_answered = 0;
    bool m_done = false;
    // Declared last: the thread starts in the initializer list and at once uses the fields above,
    // which must be built by then.
    std::thread m_thread;
};

TEST(NewsOrder, what_an_agent_writes_before_a_call_comes_before_the_calls_news_from_another_thread) {
    constexpr int kRounds = 400;
    constexpr int kCalls = 3;
    constexpr int kPieces = 4;
    std::vector<std::string> expected;
    for (int call = 1; call <= kCalls; ++call) {
        for (int piece = 0; piece < kPieces; ++piece)
            expected.push_back("said " + std::to_string(call) + "." + std::to_string(piece));
        expected.push_back("step " + std::to_string(call));
        expected.push_back("done " + std::to_string(call));
    }
    // A round gives 19 texts: for each of three calls four "said" pieces, a "step" and a "done",
    // then "last".
    expected.push_back("last");

    for (int round = 0; round < kRounds; ++round) {
        Heard heard;
        auto order = std::make_shared<NewsOrder>(heard.sink(true));
        // Switched on before the other threads exist, so the first call already has to wait for
        // its announcement.
        order->wait_for_announcements();
        NewsSink tell = order->tool_sink();
        Output output;
        std::thread reader([&] {
            while (auto line = output.read()) {
                // "announce" is a signal, not news; it reaches the order in its place among the
                // lines.
                if (*line == "announce") order->call_announced();
                else order->from_agent(text(*line));
            }
        });
        {
            // The call is made on the endpoint's thread while the lines written before it may
            // still lie unread in output. That race is what the order has to settle.
            Endpoint endpoint([&](int number) {
                (void)order->call_made();
                tell(text("step " + std::to_string(number)));
                tell(text("done " + std::to_string(number)));
            });
            for (int call = 1; call <= kCalls; ++call) {
                for (int piece = 0; piece < kPieces; ++piece)
                    output.write("said " + std::to_string(call) + "." + std::to_string(piece));
                output.write("announce");
                endpoint.call(call);
            }
        }
        output.write("last");
        output.close();
        // The reader ends only when output is closed and empty, so after the join each line has
        // been given to the order.
        reader.join();
        // Every value given before the release has left the sink when it returns.
        order->release();
        ASSERT_EQ(heard.taken(), expected) << "round " << round;
        ASSERT_FALSE(heard.overlapped) << "two threads were in the sink at once";
    }
}

TEST(NewsOrder, the_release_returns_only_once_another_threads_hand_over_is_done) {
    for (int round = 0; round < 200; ++round) {
        std::mutex lock;
        std::condition_variable changed;
        bool in_sink = false;
        bool go_on = false;
        std::vector<std::string> heard;
        auto order = std::make_shared<NewsOrder>([&](json::value news) {
            std::unique_lock guard(lock);
            heard.emplace_back(news.as_object().at("text").as_string());
            // Only the first value stops here. The wait gives up the lock, so the main thread can
            // see in_sink and set go_on.
            if (heard.size() == 1) {
                in_sink = true;
                changed.notify_all();
                changed.wait(guard, [&] { return go_on; });
            }
        });
        // The tool's thread is in the sink; the agent's value waits for it.
        std::thread tool([&] { order->from_tool(text("step")); });
        {
            std::unique_lock guard(lock);
            changed.wait(guard, [&] { return in_sink; });
        }
        // This has to return while the tool's thread is still in the sink; if it waited for that
        // thread, go_on would not be set and the test would hang.
        order->from_agent(text("said"));
        std::atomic<bool> releasing = false;
        std::size_t heard_at_return = 0;
        std::thread releaser([&] {
            // Lets the main thread hold go_on back until the releaser runs. It may not be inside
            // release yet, so many rounds vary the timing.
            releasing = true;
            order->release();
            std::lock_guard guard(lock);
            // 2 means "step" and "said" had both reached the sink when release returned; 1 would
            // mean it left with "said" still to come.
            heard_at_return = heard.size();
        });
        while (!releasing) std::this_thread::yield();
        {
            std::lock_guard guard(lock);
            go_on = true;
            changed.notify_all();
        }
        releaser.join();
        tool.join();
        ASSERT_EQ(heard_at_return, 2u) << "round " << round;
    }
}

}  // namespace
}  // namespace qv
