#include "util/runtime.h"

#include "util/bug.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <algorithm>

namespace qv {

static unsigned worker_count(unsigned asked) {
    return std::max(2u, asked != 0 ? asked : std::thread::hardware_concurrency());
}

// Blocking work mostly waits on disks and children rather than using a core,
// so small machines still get a few threads of it.
static unsigned blocking_count(unsigned asked) {
    return asked != 0 ? asked : std::max(4u, std::thread::hardware_concurrency());
}

static unsigned lane_count(unsigned asked, unsigned workers) {
    return asked != 0 ? asked : std::max(2u, workers / 4);
}

Runtime::Runtime(RuntimeOptions options) :
    m_options(std::move(options)),
    m_context(static_cast<int>(worker_count(m_options.threads))),
    m_work(m_context.get_executor()),
    m_blocking(blocking_count(m_options.blocking_threads)) {
    const unsigned workers = worker_count(m_options.threads);
    const unsigned lanes = lane_count(m_options.lanes, workers);
    const unsigned reader_lanes = m_options.reader_lanes != 0 ? m_options.reader_lanes : lanes;
    for (auto [group, count] : {std::pair{&m_lanes, lanes}, std::pair{&m_reader_lanes, reader_lanes}}) {
        group->reserve(count);
        for (unsigned i = 0; i < count; ++i) {
            auto lane = std::make_unique<Lane>();
            lane->thread = std::thread([this, context = &lane->context] { run_context(*context); });
            group->push_back(std::move(lane));
        }
    }
    m_workers.reserve(workers);
    for (unsigned i = 0; i < workers; ++i) m_workers.emplace_back([this] { run_context(m_context); });
}

void Runtime::run_context(asio::io_context& context) {
    // A handler that throws must not take its thread down with it.
    for (;;) {
        try {
            context.run();
            return;
        } catch (...) {
            report_failure("a handler", std::current_exception());
        }
    }
}

Runtime::~Runtime() {
    stop();
    for (auto& worker : m_workers) worker.join();
    for (auto& lane : m_lanes) lane->thread.join();
    for (auto& lane : m_reader_lanes) lane->thread.join();
    m_blocking.stop();
    m_blocking.join();
    // What is left queued is destroyed now, while every context still
    // exists to be told its work is done.
    m_blocking.shutdown();
    for (auto& lane : m_lanes) lane->context.shutdown();
    for (auto& lane : m_reader_lanes) lane->context.shutdown();
    m_context.shutdown();
}

asio::any_io_executor Runtime::make_strand() { return asio::make_strand(m_context); }

asio::any_io_executor Runtime::next_lane() {
    const std::size_t at = m_next_lane.fetch_add(1, std::memory_order_relaxed) % m_lanes.size();
    return m_lanes[at]->context.get_executor();
}

asio::any_io_executor Runtime::next_reader_lane() {
    const std::size_t at = m_next_reader_lane.fetch_add(1, std::memory_order_relaxed) % m_reader_lanes.size();
    return m_reader_lanes[at]->context.get_executor();
}

void Runtime::spawn(std::string_view name, asio::awaitable<void> task) {
    asio::co_spawn(make_strand(), std::move(task), TaskEnd(*this, name));
}

void Runtime::spawn(const asio::any_io_executor& executor, std::string_view name, asio::awaitable<void> task) {
    asio::co_spawn(executor, std::move(task), TaskEnd(*this, name));
}

void Runtime::stop() {
    m_context.stop();
    for (auto& lane : m_lanes) lane->context.stop();
    for (auto& lane : m_reader_lanes) lane->context.stop();
}

void Runtime::TaskEnd::operator()(std::exception_ptr error) const {
    if (error) m_runtime->report_failure(m_name, error);
}

void Runtime::report_failure(std::string_view name, std::exception_ptr error) const noexcept {
    try {
        if (m_options.on_task_failure) {
            m_options.on_task_failure(name, exception_text(error).value_or("unknown error"));
            return;
        }
    } catch (...) {
        // The task's own failure is still told below.
    }
    // A task that ends by an exception is a failure of the program's own.
    report_bug(name, error);
}

asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration duration) {
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace qv
