// Work over a long list done in stretches by the calling thread and a few
// threads of its own, which it joins before it returns.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace qv {

inline constexpr std::size_t kMostStretchHelpers = 7;

// Calls `work(begin, end)` for consecutive stretches of [0, count) of
// `stretch` indexes each; the stretches must share nothing they write.
// Threads that cannot be had leave their stretches to the caller. The
// first exception of any stretch is thrown here once all have stopped.
template <class Work>
void run_in_stretches(std::size_t count, std::size_t stretch, const Work& work) {
    const std::size_t stretches = stretch == 0 ? 0 : (count + stretch - 1) / stretch;
    std::atomic<std::size_t> next{0};
    std::mutex failed_lock;
    std::exception_ptr failed;
    auto take = [&]() noexcept {
        try {
            for (std::size_t at; (at = next.fetch_add(1)) < stretches;)
                work(at * stretch, std::min(count, (at + 1) * stretch));
        } catch (...) {
            // Carried to the caller, which throws it again below.
            next = stretches;  // what is not begun is not done
            std::lock_guard guard(failed_lock);
            if (!failed) failed = std::current_exception();
        }
    };
    std::vector<std::thread> helpers;
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    const std::size_t wanted = std::min<std::size_t>({kMostStretchHelpers, cores - 1, stretches > 0 ? stretches - 1 : 0});
    try {
        while (helpers.size() < wanted) helpers.emplace_back(take);
    } catch (const std::system_error&) {
        // Fewer threads to be had: this one takes their stretches.
    }
    take();
    for (auto& helper : helpers) helper.join();
    if (failed) std::rethrow_exception(failed);
}

}  // namespace qv
