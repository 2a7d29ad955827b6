// The preview of a chat folder's web app: how its dev server starts (the
// first usable configuration of .claude/launch.json, else package.json's
// "dev" script), the task that runs the server in the user's login shell and
// watches its output, and opening its local address in the chat's panel.
#pragma once

#include "browser/browser.h"
#include "util/cancel.h"

#include <boost/asio/awaitable.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv {

struct DevPlan {
    // What the button shows: the environment settings, the program and its
    // arguments, joined by spaces.
    std::string show;
    std::string program;
    std::vector<std::string> arguments;
    std::vector<std::pair<std::string, std::string>> env;
    std::filesystem::path cwd;
    std::string url;  // the local address to preview
};

// None when the folder has no dev server set up. Blocking file work.
[[nodiscard]] std::optional<DevPlan> dev_server_plan(const std::filesystem::path& folder);

// The waits of the dev server; tests shorten them.
struct DevTimings {
    std::chrono::milliseconds probe_every{700};
    std::chrono::milliseconds probe_open_after{400};
    std::chrono::milliseconds running_update{300};
    std::chrono::milliseconds output_after_exit{5000};
};
[[nodiscard]] DevTimings dev_timings();
#ifdef QUORVANE_TEST_BUILD
void set_dev_timings_for_tests(const DevTimings& timings);
#endif

// The last kOutputTailLines lines of an output as output_tail shows them,
// kept line by line as the output grows, so that no line costs the whole
// tail again.
class DevTail {
public:
    // Adds the line that `output` has just been given; `output` is the whole
    // kept output after push_output_tail_plain, which may have cut its start.
    void push(std::string_view line, std::string_view output);
    // What output_tail gives for that output; lives until the next push.
    [[nodiscard]] std::string_view text() const;

private:
    void add(std::string_view raw_line);
    void rebuild(std::string_view output);

    std::string m_shown;  // the shown lines, each followed by a line feed, from m_starts[m_first] on
    std::array<std::size_t, kOutputTailLines> m_starts{};  // a ring, oldest at m_first
    std::array<std::size_t, kOutputTailLines> m_raw{};     // each line's bytes in the output, its line feed too
    std::size_t m_first = 0;
    std::size_t m_count = 0;
    std::size_t m_raw_bytes = 0;
};

// One server's output as the task keeps it.
struct DevScan {
    std::string output;  // its last 30,000 to 60,000 bytes
    DevTail tail;
    std::shared_ptr<std::atomic<bool>> opened = std::make_shared<std::atomic<bool>>(false);
    std::chrono::steady_clock::time_point last_update;
};
struct DevScanStep {
    std::string_view tail;               // the last 60 lines, until the scan's next line
    std::optional<std::string> address;  // the first local address, until one was opened
    bool update = false;                 // a "running" update is due
};
// Adds one line of output. Without `looking` only the output grows.
[[nodiscard]] DevScanStep dev_output_scan(DevScan& scan, std::string_view line, bool looking,
                                          std::chrono::steady_clock::time_point now);

// Runs the plan's server for the pane until it ends or `stop` is
// cancelled; ends with one final `browser` event while Browser lives.
[[nodiscard]] asio::awaitable<void> dev_server_task(std::weak_ptr<Browser> browser, std::string pane, DevPlan plan,
                                                    CancelToken stop);

// Starts a dev server for the pane after the page's `show` still matches
// the folder's plan; stops the pane's earlier one.
[[nodiscard]] std::expected<void, std::string> start_dev_server(Browser& browser, std::string_view pane,
                                                                const std::optional<DevPlan>& plan,
                                                                std::string_view show);
// Stops the pane's dev server; nothing when it has none.
void stop_dev_server(Browser& browser, std::string_view pane);

}  // namespace qv
