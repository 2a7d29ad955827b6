/*
 * Builds the JSON values that tell of a running answer: token usage with its price, and tool calls
 * with shortened input and output. Usage gathers in a `UsageMeter`, whose destructor prices the
 * counts and sends them through `usage_news` to the sink. `tool_line` makes the full value of a
 * call, while `tool_result_news` walks an array of content blocks and makes a shorter value for
 * each result; both cut long text with `tool_text_value`. A sink wrapped by `news_until_stopped`
 * drops everything but usage once its token is cancelled.
 */
#include "agents/news.h"

#include "core/prices.h"
#include "util/json_member.h"
#include "util/text.h"
#include "util/bug.h"

#include <array>
#include <cmath>
#include <cstdio>
#include <exception>
#include <string>

namespace qv {

UsageMeter::UsageMeter(UsageMeter&& other) noexcept :
    cost(other.cost), estimated(other.estimated), input(other.input), cached(other.cached), output(other.output),
    m_model(std::move(other.m_model)), m_company(std::move(other.m_company)), m_sink(std::move(other.m_sink)) {
    // Both meters are destroyed in the end; zero counts keep the source's destructor silent, else
    // the same tokens would be booked twice.
    other.clear();
}

UsageMeter::~UsageMeter() {
    // `cached` needs no test of its own, since `input` already includes it.
    if (input + output == 0 || !m_sink) return;
    // The price comes from the final counts and replaces any `cost` set on the meter before.
    // Without a price `cost` is emptied, and the tokens are still reported, with a null `usd`.
    auto price = price_turn(m_company, m_model, TokenCounts{input, cached, output});
    cost = price ? std::optional(price->usd) : std::nullopt;
    estimated = price && price->estimated;
    // A destructor must not throw: a sink that fails loses this one value, which is a bug worth a line.
    run_reporting_bugs("booking a turn's usage", [this] { m_sink(usage_news(*this)); });
}

json::value usage_news(std::uint64_t input, std::uint64_t output, std::optional<double> cost) {
    json::object usage;
    usage["in"] = input;
    usage["out"] = output;
    // JSON has no way to write NaN or infinity, so such a cost becomes null like a missing one.
    if (cost && std::isfinite(*cost))
        usage["usd"] = *cost;
    else
        usage["usd"] = nullptr;
    return json::object{{"usage", std::move(usage)}};
}

json::value priced_usage_news(std::uint64_t input, std::uint64_t output, const std::optional<TurnPrice>& price) {
    json::value news = usage_news(input, output, price ? std::optional(price->usd) : std::nullopt);
    // The flag goes only with a real number: a null `usd` is never called an estimate.
    if (price && price->estimated && std::isfinite(price->usd))
        news.as_object()["usage"].as_object()["estimated"] = true;
    return news;
}

// Takes the meter's cost as it stands and prices nothing. A caller who reports a live meter this
// way must `clear()` it afterwards, or its destructor reports the same counts again.
json::value usage_news(const UsageMeter& meter) {
    std::optional<TurnPrice> price;
    if (meter.cost) price = TurnPrice{.usd = *meter.cost, .estimated = meter.estimated};
    return priced_usage_news(meter.input, meter.output, price);
}

// Letter case counts: "Read" gives "read", while "READ" gives "other".
std::string_view tool_kind(std::string_view name) {
    struct KindNames {
        std::string_view kind;
        std::initializer_list<std::string_view> names;
    };
    // An `initializer_list` does not own its elements; as part of this static table the name lists
    // live as long as the program, and so may the views handed out.
    static const std::array<KindNames, 7> kinds{{
        {"read", {"Read", "read_file", "view_file", "view_picture", "read_url_content"}},
        {"find", {"LS", "Grep", "Glob", "list_dir", "list_files", "search_files", "find_by_name", "grep_search"}},
        {"edit",
         {"Edit", "Write", "MultiEdit", "NotebookEdit", "edit_file", "write_file", "delete_file", "write_to_file",
          "replace_file_content", "fileChange"}},
        {"run", {"Bash", "PowerShell", "run_command", "commandExecution"}},
        {"web", {"WebFetch", "search_web", "web_search"}},
        {"make", {"make_picture", "generate_image", "imageGeneration"}},
        {"agent", {"Task", "Agent", "spawnAgent", "spawn_agent", "invoke_subagent", "collabAgentToolCall"}},
    }};
    for (const auto& entry : kinds)
        for (auto known : entry.names)
            if (known == name) return entry.kind;
    return "other";
}

// The trim comes first, so outer white space never uses up the limit. The mark comes on top of it:
// with a limit of 300, a text of 301 characters comes back as 300 plus a space and the ellipsis,
// 302 in all.
std::string tool_text_value(std::string_view text, std::size_t limit) {
    auto trimmed = trim_unicode_whitespace(text);
    if (count_chars(trimmed) <= limit) return std::string(trimmed);
    std::string cut(first_chars(trimmed, limit));
    cut += " \u2026";
    return cut;
}

namespace {

// Picks the most telling member, trying the keys in the order listed, not in the object's own:
// with "path" before "text", a call holding both shows the path. An empty string or a number under
// a key lets the search go on. When no key serves, the whole object is shown as JSON.
std::string object_summary(const json::object& object) {
    static constexpr std::array<std::string_view, 14> keys{"path", "file_path", "command", "name", "text",
                                                           "pattern", "query", "url", "description", "prompt",
                                                           "Prompt", "TargetFile", "AbsolutePath", "CommandLine"};
    for (auto key : keys) {
        auto* value = object.if_contains(key);
        if (!value) continue;
        if (value->is_string() && !value->as_string().empty()) {
            std::string text(value->as_string());
            auto start = json_whole_number(object.if_contains("start"));
            auto end = json_whole_number(object.if_contains("end"));
            if (start && end)
                text += " (lines " + std::to_string(*start) + " to " + std::to_string(*end) + ")";
            else if (start)
                text += " (from line " + std::to_string(*start) + ")";
            // The cut comes after the line range is added, so a very long value loses its range
            // rather than passing the limit.
            return tool_text_value(text, kToolInputLimit);
        }
        // A command given as a list of words: ["git", "status"] becomes "git status". Items that
        // are not strings are skipped, and an array ends the search even when nothing was joined.
        if (value->is_array()) {
            std::string joined;
            for (const auto& item : value->as_array()) {
                if (!item.is_string()) continue;
                if (!joined.empty()) joined += ' ';
                joined += item.as_string();
            }
            return tool_text_value(joined, kToolInputLimit);
        }
    }
    if (object.empty()) return {};
    return tool_text_value(write_json(object), kToolInputLimit);
}

}  // namespace

// A string may itself hold JSON, such as a call's arguments sent as text, so it is parsed first
// and summed up like the value inside. Text that does not parse is shown as it is.
std::string tool_input_summary(const json::value& input) {
    if (input.is_string()) {
        if (auto parsed = parse_json(input.as_string())) {
            // The recursion goes one level at most, because only a value that is not a string is
            // passed on.
            if (!parsed->is_string()) return tool_input_summary(*parsed);
            return tool_text_value(parsed->as_string(), kToolInputLimit);
        }
        return tool_text_value(input.as_string(), kToolInputLimit);
    }
    if (input.is_object()) return object_summary(input.as_object());
    if (input.is_null()) return {};
    return tool_text_value(write_json(input), kToolInputLimit);
}

// Walks nested results down to their text: {"content": [{"type": "text", "text": "a"}, {"type":
// "image"}]} gives "a", a line break and "[a picture]". The text is not cut here; that is left to
// the caller.
std::string tool_output_text(const json::value& output) {
    if (output.is_string()) return std::string(output.as_string());
    if (output.is_object()) {
        const auto& object = output.as_object();
        for (auto key : {"text", "content", "output", "result", "aggregatedOutput", "stdout"}) {
            auto* member = object.if_contains(key);
            // The first member that is not null decides, even when its text is empty: with
            // "output" as "" and "stdout" as "x" the result is empty.
            if (member && !member->is_null()) return tool_output_text(*member);
        }
        auto* type = object.if_contains("type");
        if (type && type->is_string() && type->as_string() == "image") return "[a picture]";
        return {};
    }
    if (output.is_array()) {
        std::string joined;
        bool first = true;
        for (const auto& item : output.as_array()) {
            auto text = tool_output_text(item);
            if (text.empty()) continue;
            if (!first) joined += '\n';
            joined += text;
            first = false;
        }
        return joined;
    }
    if (output.is_null()) return {};
    return write_json(output);
}

// Optional members are left out rather than written empty, so a reader must take a missing
// "input", "out" or "mcp" as nothing to show or false. `parent` is written whenever it is given.
json::object tool_line(const json::value& id, std::string_view name, bool mcp, const json::value& input,
                       std::string_view state, std::optional<std::string_view> out,
                       std::optional<std::string_view> parent) {
    json::object line;
    line["id"] = id;
    line["name"] = name;
    line["kind"] = tool_kind(name);
    line["state"] = state;
    if (mcp) line["mcp"] = true;
    if (auto summary = tool_input_summary(input); !summary.empty()) line["input"] = std::move(summary);
    if (out && !trim_unicode_whitespace(*out).empty()) line["out"] = tool_text_value(*out, kToolOutputLimit);
    if (parent) line["parent"] = *parent;
    return line;
}

// The token is asked anew for each value, so one wrapped sink serves before and after the stop.
NewsSink news_until_stopped(CancelToken stop, NewsSink sink) {
    return [stop = std::move(stop), sink = std::move(sink)](json::value news) {
        if (!stop.is_cancelled()) {
            sink(std::move(news));
            return;
        }
        // Builds a fresh object, so that other members travelling with the usage are dropped too.
        if (const auto* usage = json_member(news, "usage")) sink(json::object{{"usage", *usage}});
    };
}

// Meant for a loop: start `next` at 0 and call with the same array until nothing comes back.
// Blocks of other types are passed over.
std::optional<json::object> tool_result_news(const json::array& blocks, std::size_t& next) {
    for (; next < blocks.size(); ++next) {
        const auto& block = blocks[next];
        if (json_text_or_empty(block, "type") != "tool_result") continue;
        // Must come before the return, or the next call would find the same block again.
        ++next;
        json::object news;
        news["id"] = json_copy(block, "tool_use_id");
        // A result without an error mark counts as done.
        news["state"] = json_true(block, "is_error") ? "failed" : "done";
        const auto* content = json_member(block, "content");
        auto text = content ? tool_output_text(*content) : std::string();
        if (!trim_unicode_whitespace(text).empty()) news["out"] = tool_text_value(text, kToolOutputLimit);
        return news;
    }
    return std::nullopt;
}

}  // namespace qv
