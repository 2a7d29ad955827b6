// The backend with its browser on the headless shell, outside a test run
// unless asked (so that panels show), and the browser's waits shortened.
#pragma once

#include "browser/browser.h"
#include "browser/page_tools.h"
#include "support/app_fixture.h"
#include "support/run_task.h"

#include <future>

namespace qv::testing {

inline BrowserTimings short_browser_timings() {
    using std::chrono::milliseconds;
    return BrowserTimings{.answer = milliseconds(300),
                          .read_retry = milliseconds(20),
                          .settle_first = milliseconds(15),
                          .settle_step = milliseconds(10),
                          .settle_quiet = milliseconds(90),
                          .settle_end = milliseconds(25),
                          .open_limit = milliseconds(2000),
                          .act_limit = milliseconds(1500)};
}

class BrowserFixture {
public:
    explicit BrowserFixture(bool test_run = false) : m_app(test_run) {
        set_browser_timings_for_tests(short_browser_timings());
    }
    ~BrowserFixture() { set_browser_timings_for_tests(BrowserTimings{}); }

    Browser& browser() { return *m_app.app().state<Browser>(); }
    HeadlessShell& shell() { return m_app.shell(); }
    AppFixture& app() { return m_app; }

    // Runs a task of the backend while the headless main loop turns.
    template <class T>
    std::optional<T> drive(asio::awaitable<T> task, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        auto future = start_task(m_app.app().runtime(), std::move(task));
        const bool done = shell().run_until(
            [&] { return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, limit);
        EXPECT_TRUE(done) << "a browser task did not finish";
        if (!done) return std::nullopt;
        return future.get();
    }

    // Lets the posted window work run.
    void settle() {
        shell().run_until([] { return false; }, std::chrono::milliseconds(30));
    }

    // The `browser` events so far.
    std::vector<json::value> events() {
        std::vector<json::value> found;
        for (auto& e : m_app.emitted("browser")) {
            EXPECT_EQ(e.target, "main");
            found.push_back(e.payload);
        }
        return found;
    }

private:
    AppFixture m_app;
};

}  // namespace qv::testing
