#include "voice/voice_thread.h"
#include "util/bug.h"

#include <cstdio>
#include <exception>
#include <pthread.h>
#include <system_error>

namespace qv {

namespace {

// The system keeps 15 bytes of a thread's name.
constexpr std::size_t kThreadNameBytes = 15;

}  // namespace

void report_voice_failure(std::string_view what, std::string_view error) noexcept {
    std::fprintf(stderr, "quorvane: %.*s failed: %.*s\n", static_cast<int>(what.size()), what.data(),
                 static_cast<int>(error.size()), error.data());
}

std::thread start_voice_thread(std::string_view name, std::function<void()> body) {
    std::string full = std::string(kVoiceThreadPrefix) + std::string(name);
    return std::thread([full = std::move(full), body = std::move(body)] {
        // A thread whose name the system refused works the same.
        (void)::pthread_setname_np(::pthread_self(), full.substr(0, kThreadNameBytes).c_str());
        run_reporting_bugs(full + " thread", body);
    });
}

OwnedThreads::~OwnedThreads() {
    m_stop->store(true);
    for (auto& thread : m_threads) thread.join();
}

std::expected<void, std::string> OwnedThreads::start(std::string_view name, std::function<void()> body) {
    // Room first: a started thread that could not be kept would end the program.
    m_threads.reserve(m_threads.size() + 1);
    try {
        m_threads.push_back(start_voice_thread(name, std::move(body)));
    } catch (const std::system_error& error) {
        report_voice_failure(std::string(kVoiceThreadPrefix) + std::string(name) + " thread", error.what());
        return std::unexpected(std::string(error.what()));
    }
    return {};
}

}  // namespace qv
