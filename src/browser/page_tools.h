// The agents' browser tools: browser_open, browser_read, browser_click,
// browser_type and browser_shot. They drive the chat's panel only through
// scripts in the page (never the mouse or keyboard): a read numbers what can
// be clicked or typed in, and a click or type goes by that number. Sign-in
// pages and password fields are off limits, and a site that is not on this
// computer opens only after the user's yes on a site card.
#pragma once

#include "browser/browser.h"
#include "core/news.h"
#include "tools/files_state.h"

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace qv {

// Every wait of the tools; tests shorten them.
struct BrowserTimings {
    std::chrono::milliseconds answer{10'000};      // one script's answer
    std::chrono::milliseconds read_retry{500};     // after a failed read
    std::chrono::milliseconds settle_first{150};
    std::chrono::milliseconds settle_step{100};
    std::chrono::milliseconds settle_quiet{900};   // no load started by then: settled
    std::chrono::milliseconds settle_end{250};
    std::chrono::milliseconds open_limit{20'000};  // settling after browser_open
    std::chrono::milliseconds act_limit{15'000};   // after a click or a type
};
[[nodiscard]] BrowserTimings browser_timings();
#ifdef QUORVANE_TEST_BUILD
void set_browser_timings_for_tests(const BrowserTimings& timings);
#endif

inline constexpr std::size_t kReadTries = 3;

// The callback start-up puts into FilesState: runs one tool while Browser
// lives, else fails with "Quorvane is closing".
[[nodiscard]] BrowserTool browser_tool_callback(std::weak_ptr<Browser> browser);

// Runs one tool for the pane; "There is no such tool" for another name.
[[nodiscard]] asio::awaitable<ContentResult> browser_tool(std::shared_ptr<Browser> browser, std::string pane,
                                                          std::string name, json::value arguments, NewsSink sink);

// The page scripts, each one expression answering one JSON text.
[[nodiscard]] std::string read_page_script();
[[nodiscard]] std::string click_script(std::uint64_t ref);
[[nodiscard]] std::string type_script(std::uint64_t ref, std::string_view text, bool enter);

enum class PageFailure {
    ElementGone,  // the script's element is no longer on the page
    Said,         // the script said why it did nothing
    NoAnswer,     // the page refused the script, did not answer in time, or answered nothing
};

struct PageError {
    PageFailure kind = PageFailure::NoAnswer;
    std::string text;
};

// Runs a script in the panel's own world and reads its answer; fails with
// "The page said: {}", the time-out, or "The page did not answer...".
[[nodiscard]] asio::awaitable<std::expected<json::value, PageError>> page_answer(Browser& browser,
                                                                                 std::string label,
                                                                                 std::string script);
// Reads the pane's page, up to three tries.
[[nodiscard]] asio::awaitable<std::expected<json::object, std::string>> read_page(Browser& browser,
                                                                                  std::string pane);
// Waits until the page settled after an action started with `loads_before`.
[[nodiscard]] asio::awaitable<void> wait_page_settled(std::shared_ptr<PaneBrowser> record,
                                                      std::uint64_t loads_before, std::chrono::milliseconds limit);
// What the agent is told of a page; takes out the pane's blocked address.
[[nodiscard]] std::string page_snapshot(Browser& browser, std::string_view pane, const json::object& answer);

// The element number of `ref`; "Give ref, the number from the list" otherwise.
[[nodiscard]] std::expected<std::uint64_t, std::string> ref_arg(const json::value& arguments);
// The `change` news of a site card.
[[nodiscard]] json::object site_card(std::string_view id, std::string_view host, std::string_view state);
void browser_step_news(const NewsSink& sink, Browser& browser, std::string_view text);

}  // namespace qv
