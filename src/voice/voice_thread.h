// The threads of the voice code. Each has a name the system shows (so that
// a thread left behind can be found), a body whose escaping exception is
// reported as a bug instead of ending the program, and an owner that joins it.
#pragma once

#include <atomic>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace qv {

// Every voice thread's name starts with this.
inline constexpr std::string_view kVoiceThreadPrefix = "voice ";

// Starts `body` on a thread named "voice " + `name` (cut to the system's 15
// bytes). An exception that escapes the body is written to standard error
// as a failure of that thread. Throws std::system_error when no thread can
// be started.
[[nodiscard]] std::thread start_voice_thread(std::string_view name, std::function<void()> body);

// Writes "quorvane: {what} failed: {error}" to standard error, the form of
// every failure inside the program that no user is waiting on.
void report_voice_failure(std::string_view what, std::string_view error) noexcept;

// The threads of one piece of work that end once its stop flag is set.
// Dropping the owner sets the flag and joins them: it must not be dropped on
// one of its own threads.
class OwnedThreads {
public:
    explicit OwnedThreads(std::shared_ptr<std::atomic<bool>> stop) : m_stop(std::move(stop)) {}
    ~OwnedThreads();
    OwnedThreads(const OwnedThreads&) = delete;
    OwnedThreads& operator=(const OwnedThreads&) = delete;

    // Starts one more; fails with the system's text when it cannot.
    [[nodiscard]] std::expected<void, std::string> start(std::string_view name, std::function<void()> body);

private:
    std::shared_ptr<std::atomic<bool>> m_stop;
    std::vector<std::thread> m_threads;
};

}  // namespace qv
