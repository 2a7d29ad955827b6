// Claude Code's stream-json output: every line the child could print goes
// through the reader of its turn, which must keep its news writable and end
// the turn once.
#include "agents/claude_events.h"
#include "fuzz/fuzz_target.h"

#include <mutex>
#include <string>
#include <vector>

using namespace qv;

QV_FUZZ_TARGET(stream_json) {
    fuzz::Bytes input(bytes);
    const unsigned char setup = input.byte();
    // Some turns pay with a key and have a budget, the others run on the plan.
    std::optional<double> budget;
    if (setup & 1) budget = (setup >> 1) / 8.0;
    ClaudeShared shared(budget, setup & 2 ? "claude-opus-4-7" : "claude-sonnet-4-6");
    // A second child's state is fed the way the reader feeds it, text pieces
    // read in place: its news must be the same.
    ClaudeShared in_place(budget, shared.model);
    std::mutex lock;
    std::vector<std::string> news;
    std::vector<std::string> news_in_place;
    auto open_run = [&](ClaudeShared& child, std::vector<std::string>& into) {
        auto [sender, receiver] = make_oneshot<RunOutcome>();
        std::lock_guard guard(child.run_lock);
        child.run.emplace(child.model, [&lock, &into](json::value value) {
            std::string text = write_json(value);
            fuzz::require(parse_json(text).has_value(), "news that does not read back");
            std::lock_guard news_guard(lock);
            into.push_back(std::move(text));
        }, std::move(sender));
        return std::move(receiver);
    };
    auto receiver = open_run(shared, news);
    auto receiver_in_place = open_run(in_place, news_in_place);
    std::string_view rest = input.rest();
    while (!rest.empty()) {
        const auto end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        auto value = parse_json(line);
        if (value) claude_line(shared, *value);
        if (!claude_delta_line(in_place, line) && value) claude_line(in_place, *value);
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    claude_exit_note(shared, "The tool closed (code 0)");
    claude_exit_note(in_place, "The tool closed (code 0)");
    std::lock_guard guard(shared.run_lock);
    fuzz::require(!shared.run.has_value(), "the turn did not end with the child");
    std::lock_guard news_guard(lock);
    fuzz::require(news == news_in_place, "a line read in place gave other news than its parse");
}
