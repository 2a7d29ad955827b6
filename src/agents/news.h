// News values of a running answer: the `tool` line of an agent's tool call,
// the text of a tool's output, and the per-call usage meter with the `usage`
// value it reports.
#pragma once

#include "core/news.h"
#include "core/prices.h"
#include "util/cancel.h"
#include "util/json.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qv {

// One model call or agent turn. Dropping a meter that still holds tokens
// prices them (`price_turn`, for the company when one is given) and hands
// its `usage` value to the sink.
class UsageMeter {
public:
    UsageMeter(std::string model, NewsSink sink, std::string company = {}) :
        m_model(std::move(model)), m_company(std::move(company)), m_sink(std::move(sink)) {}
    ~UsageMeter();
    UsageMeter(UsageMeter&& other) noexcept;
    UsageMeter& operator=(UsageMeter&&) = delete;
    UsageMeter(const UsageMeter&) = delete;
    UsageMeter& operator=(const UsageMeter&) = delete;

    std::optional<double> cost;
    bool estimated = false;  // the cost came from another model's row
    std::uint64_t input = 0;   // cached tokens included
    std::uint64_t cached = 0;
    std::uint64_t output = 0;

    const std::string& model() const { return m_model; }
    // Forgets the counts, so that the drop reports nothing (the caller
    // reported them itself).
    void clear() { input = cached = output = 0; }

private:
    std::string m_model;
    std::string m_company;
    NewsSink m_sink;
};

// {"usage": {"in", "out", "usd"}}; `usd` is null when the cost is empty or not finite.
[[nodiscard]] json::value usage_news(std::uint64_t input, std::uint64_t output, std::optional<double> cost);
// The same for a `price_turn` price; an estimate adds "estimated": true, which the usage book keeps.
[[nodiscard]] json::value priced_usage_news(std::uint64_t input, std::uint64_t output,
                                            const std::optional<TurnPrice>& price);
[[nodiscard]] json::value usage_news(const UsageMeter& meter);

// Passes everything until `stop` is cancelled; from then on only the `usage`
// of a value, so that what the agent still says after a stop (it may answer
// a withdrawn tool call with one more model request) never reaches the
// answer, while what that request cost is still booked.
[[nodiscard]] NewsSink news_until_stopped(CancelToken stop, NewsSink sink);

// The status lines of a web search and of a picture being made, whichever agent works.
inline constexpr std::string_view kSearchingWebText = "Searching the web";
inline constexpr std::string_view kMakingPictureText = "Making the picture";

// "read", "find", "edit", "run", "web", "make", "agent" or "other", by exact name.
[[nodiscard]] std::string_view tool_kind(std::string_view name);
// The one-line summary of a call's input; empty when there is nothing to show.
[[nodiscard]] std::string tool_input_summary(const json::value& input);
// Trimmed; past `limit` characters, the first `limit` of them and " …".
[[nodiscard]] std::string tool_text_value(std::string_view text, std::size_t limit);
// The text of a tool's output value (strings, content blocks, result records).
[[nodiscard]] std::string tool_output_text(const json::value& output);

// The `tool` value of one call (without the "tool" key around it).
[[nodiscard]] json::object tool_line(const json::value& id, std::string_view name, bool mcp, const json::value& input,
                                     std::string_view state, std::optional<std::string_view> out,
                                     std::optional<std::string_view> parent);

// For the first "tool_result" block at or after `next` in `blocks`: its
// {id, state, out} value; `next` moves past it. Nothing when none is left.
[[nodiscard]] std::optional<json::object> tool_result_news(const json::array& blocks, std::size_t& next);

inline constexpr std::size_t kToolInputLimit = 300;
inline constexpr std::size_t kToolOutputLimit = 3000;

}  // namespace qv
