// The line reader of the Codex and ACP connections, with a short line bound:
// however the child's output is cut into reads, the same lines come out as
// when it comes in one piece (a line past the bound dropped whole, and
// noticed), and every line that parses goes through the connection's
// reading of answers, the agent's own requests and its notifications, which
// must keep its news writable and leave nothing waiting once the child ends.
#include "agents/rpc_agent.h"
#include "fuzz/fuzz_target.h"
#include "platform/line_splitter.h"

#include <memory>
#include <string>
#include <vector>

using namespace qv;

namespace {

struct Split {
    std::vector<std::string> lines;
    bool overlong = false;
    bool operator==(const Split&) const = default;
};

Split split_in(const std::vector<std::string_view>& reads, std::size_t bound) {
    Split split;
    LineSplitter splitter(bound);
    auto take = [&](std::string_view line) { split.lines.emplace_back(line); };
    for (auto read : reads) splitter.feed(read, take);
    splitter.finish(take);
    split.overlong = splitter.overlong();
    return split;
}

// What the reader should give: each line up to the bound, the last one too
// when the output ends without its "\n".
Split expected_lines(std::string_view stream, std::size_t bound) {
    Split split;
    while (!stream.empty()) {
        const auto end = stream.find('\n');
        const std::string_view line = stream.substr(0, end);
        if (line.size() > bound) split.overlong = true;
        else if (end != std::string_view::npos || !line.empty()) split.lines.emplace_back(line);
        if (end == std::string_view::npos) break;
        stream.remove_prefix(end + 1);
    }
    return split;
}

// Session ids that no picture folder can have, so that the target never
// looks into the home folder.
constexpr const char* kSessions[] = {"s_1", "s_2"};
constexpr const char* kLoading = "s_3";
constexpr std::uint64_t kWaitingIds = 4;

}  // namespace

QV_FUZZ_TARGET(rpc_lines) {
    fuzz::Bytes input(bytes);
    const unsigned char setup = input.byte();
    const std::size_t bound = 8 + std::size_t(input.byte()) * 8;
    std::vector<std::size_t> cuts;
    for (int n = input.byte() % 8; n > 0; --n) cuts.push_back(input.byte());
    const std::string_view stream = input.rest();

    std::vector<std::string_view> reads;
    std::size_t at = 0;
    for (std::size_t cut : cuts) {
        const std::size_t size = std::min(cut, stream.size() - at);
        reads.push_back(stream.substr(at, size));
        at += size;
    }
    reads.push_back(stream.substr(at));
    std::vector<std::string_view> single_bytes;
    for (std::size_t i = 0; i < stream.size(); ++i) single_bytes.push_back(stream.substr(i, 1));

    const Split whole = split_in({stream}, bound);
    fuzz::require(whole == expected_lines(stream, bound), "the lines of one read are not the lines that were sent");
    fuzz::require(split_in(reads, bound) == whole, "the lines depend on how the output is cut");
    fuzz::require(split_in(single_bytes, bound) == whole, "the lines differ when they come a byte at a time");

    // The connection: Codex or ACP, a turn on the plan or on a key with a
    // limit. It is fed twice, once the way the reader feeds it (text pieces
    // read in place): its news must be the same.
    auto news_of = [&](bool reader) {
        std::vector<std::string> news;
        auto agent = std::make_shared<RpcAgent>(setup & 1 ? RpcEngine::Codex : RpcEngine::Gemini, nullptr);
        std::vector<OneshotReceiver<RpcAnswer>> answers;
        for (std::uint64_t id = 1; id <= kWaitingIds; ++id) {
            auto [sender, receiver] = make_oneshot<RpcAnswer>();
            agent->pending.emplace(id, std::move(sender));
            answers.push_back(std::move(receiver));
        }
        std::vector<RpcSessionRef> sessions;
        std::vector<OneshotReceiver<RpcTurnOutcome>> outcomes;
        for (const char* id : kSessions) {
            auto session = std::make_shared<RpcSession>(
                id, "", setup & 4 ? std::optional<std::string>("quorvane_1") : std::nullopt, std::nullopt, json::value(),
                std::nullopt);
            auto [sender, receiver] = make_oneshot<RpcTurnOutcome>();
            const std::optional<double> limit = setup & 2 ? std::optional<double>(0.5) : std::nullopt;
            session->turn.emplace(
                [&news, id](json::value value) {
                    std::string text = write_json(value);
                    fuzz::require(parse_json(text).has_value(), "news that does not read back");
                    news.push_back(std::string(id) + " " + text);
                },
                limit, setup & 8 ? "gpt-5.4" : "gemini-3-pro", std::move(sender));
            outcomes.push_back(std::move(receiver));
            agent->sessions.emplace(id, session);
            sessions.push_back(std::move(session));
        }
        rpc_watch_load(*agent, kLoading);

        const std::weak_ptr<RpcAgent> weak = agent;
        for (const auto& line : whole.lines) {
            if (reader && rpc_read_text(weak, line)) continue;
            if (auto value = parse_json(line)) rpc_read_line(weak, std::move(*value));
        }
        (void)rpc_take_load(*agent, kLoading);
        rpc_read_end(weak, "The tool closed (code 0)");

        fuzz::require(agent->pending.empty(), "a request still waits after the child ended");
        for (const auto& session : sessions) {
            std::lock_guard guard(session->turn_lock);
            fuzz::require(!session->turn || !session->turn->sink, "a turn still takes news after the child ended");
        }
        return news;
    };
    fuzz::require(news_of(false) == news_of(true), "a line read in place gave other news than its parse");
}
