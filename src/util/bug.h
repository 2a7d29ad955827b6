// A failure of the program's own making, caught where it cannot go further
// (a thread's end, a destructor, a worker that must go on): told as a bug,
// never as a user's error or a stop.
#pragma once

#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace qv {

// The text of a std::exception; none for anything else thrown, or no error.
[[nodiscard]] std::optional<std::string> exception_text(std::exception_ptr error) noexcept;

// "Quorvane bug: {what} failed: {the exception's text}" on standard error.
void report_bug(std::string_view what, std::exception_ptr error) noexcept;

// Runs `body`; whatever it throws is reported as a bug of `what` and goes no further.
template <class Body>
void run_reporting_bugs(std::string_view what, Body&& body) noexcept {
    try {
        std::forward<Body>(body)();
    } catch (...) {
        report_bug(what, std::current_exception());
    }
}

}  // namespace qv
