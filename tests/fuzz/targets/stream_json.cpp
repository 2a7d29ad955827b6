// Claude Code's stream-json output: every line the child could print goes
// through the reader of its turn, which must keep its news writable and end
// the turn once.
#include "agents/claude_events.h"
#include "fuzz/fuzz_target.h"

#include <mutex>

using namespace qv;

QV_FUZZ_TARGET(stream_json) {
    fuzz::Bytes input(bytes);
    const unsigned char setup = input.byte();
    // Some turns pay with a key and have a budget, the others run on the plan.
    std::optional<double> budget;
    if (setup & 1) budget = (setup >> 1) / 8.0;
    ClaudeShared shared(budget, setup & 2 ? "claude-opus-4-7" : "claude-sonnet-4-6");
    std::mutex lock;
    std::size_t news = 0;
    auto [sender, receiver] = make_oneshot<RunOutcome>();
    {
        std::lock_guard guard(shared.run_lock);
        shared.run.emplace(shared.model, [&](json::value value) {
            const std::string text = write_json(value);
            fuzz::require(parse_json(text).has_value(), "news that does not read back");
            std::lock_guard news_guard(lock);
            ++news;
        }, std::move(sender));
    }
    std::string_view rest = input.rest();
    while (!rest.empty()) {
        const auto end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        if (auto value = parse_json(line)) claude_line(shared, *value);
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    claude_exit_note(shared, "The tool closed (code 0)");
    std::lock_guard guard(shared.run_lock);
    fuzz::require(!shared.run.has_value(), "the turn did not end with the child");
}
