#include "agents/claude_events.h"

#include "core/prices.h"
#include "agents/line_fields.h"

#include <algorithm>

namespace qv {

namespace {

std::atomic<bool> g_thinking_display{true};

const json::value kNull;

const json::value& member(const json::value& value, std::string_view key) {
    if (!value.is_object()) return kNull;
    auto* found = value.as_object().if_contains(key);
    return found ? *found : kNull;
}

const json::value& path(const json::value& value, std::initializer_list<std::string_view> keys) {
    const json::value* at = &value;
    for (auto key : keys) at = &member(*at, key);
    return *at;
}

std::optional<std::string_view> text_of(const json::value& value) {
    if (!value.is_string()) return std::nullopt;
    return std::string_view(value.as_string());
}

bool text_is(const json::value& value, std::string_view expected) {
    auto text = text_of(value);
    return text && *text == expected;
}

// Token counts and statuses count only as non-negative whole numbers.
std::optional<std::uint64_t> count_of(const json::value& value) {
    if (value.is_uint64()) return value.as_uint64();
    if (value.is_int64() && value.as_int64() >= 0) return static_cast<std::uint64_t>(value.as_int64());
    return std::nullopt;
}
std::uint64_t count_or_zero(const json::value& value) { return count_of(value).value_or(0); }

std::optional<double> number_of(const json::value& value) {
    if (value.is_double()) return value.as_double();
    if (value.is_int64()) return static_cast<double>(value.as_int64());
    if (value.is_uint64()) return static_cast<double>(value.as_uint64());
    return std::nullopt;
}

const json::array& content_blocks(const json::value& message) {
    static const json::array empty;
    const auto& content = member(message, "content");
    return content.is_array() ? content.as_array() : empty;
}

const json::array& blocks_of(const json::value& line) { return content_blocks(member(line, "message")); }

const json::value& member_of(const json::object& object, std::string_view key) {
    auto* found = object.if_contains(key);
    return found ? *found : kNull;
}

std::string thinking_id(std::uint64_t number) { return "think" + std::to_string(number); }

template <class T>
json::value news(std::string_view key, T&& value) {
    json::object object(1);
    object.emplace(key, std::forward<T>(value));
    return object;
}

json::array web_links(const json::value& line) {
    json::array links;
    const auto& results = path(line, {"tool_use_result", "results"});
    if (!results.is_array()) return links;
    for (const auto& result : results.as_array()) {
        const auto& content = member(result, "content");
        if (!content.is_array()) continue;
        for (const auto& entry : content.as_array()) {
            auto url = text_of(member(entry, "url"));
            if (!url || url->size() < 4 || !url->starts_with("http")) continue;
            if (links.size() == kMaxWebLinks) return links;
            links.push_back(json::object{{"title", member(entry, "title")}, {"url", *url}});
        }
    }
    return links;
}

bool skipped_tool(std::string_view name) {
    static constexpr std::string_view kSkipped[] = {"TaskGet",   "TaskList",   "TodoWrite",    "checklist",    "WebSearch",
                                                    "TaskCreate", "TaskUpdate", "update_steps", "wait_for_user"};
    return std::find(std::begin(kSkipped), std::end(kSkipped), name) != std::end(kSkipped);
}

constexpr std::string_view kOwnToolPrefix = "mcp__quorvane__";

// The task list's changes from one line; the new plan when it changed.
std::optional<json::value> task_news(ClaudeShared& shared, const json::value& line) {
    std::lock_guard guard(shared.tasks_lock);
    bool changed = false;
    const auto& type = member(line, "type");
    if (text_is(type, "user")) {
        const auto& task = path(line, {"tool_use_result", "task"});
        auto id = text_of(member(task, "id"));
        auto subject = text_of(member(task, "subject"));
        if (id && subject) {
            shared.tasks.push_back(ClaudeTask{std::string(*id), std::string(*subject), "pending"});
            changed = true;
        }
    }
    if (text_is(type, "assistant")) {
        for (const auto& block : blocks_of(line)) {
            if (!text_is(member(block, "name"), "TaskUpdate")) continue;
            const auto& input = member(block, "input");
            auto id = text_of(member(input, "taskId"));
            if (!id) continue;
            for (auto& task : shared.tasks) {
                if (task.id != *id) continue;
                if (auto status = text_of(member(input, "status"))) task.status = *status;
                if (auto subject = text_of(member(input, "subject"))) task.subject = *subject;
                changed = true;
            }
        }
    }
    std::erase_if(shared.tasks, [](const ClaudeTask& task) { return task.status == "deleted"; });
    if (!changed) return std::nullopt;
    json::array plan;
    for (const auto& task : shared.tasks) plan.push_back(json::object{{"text", task.subject}, {"state", task.status}});
    return news("plan", std::move(plan));
}

// Claude Code may ask things of its own (permissions, hooks); every such
// request gets a refusal at once, so that no turn waits on it.
void refuse_own_request(ClaudeShared& shared, const json::value& line) {
    auto child = shared.child();
    if (!child) return;
    json::object response{{"subtype", "error"}, {"request_id", member(line, "request_id")},
                          {"error", kOwnRequestRefusal}};
    json::object reply{{"type", "control_response"}, {"response", std::move(response)}};
    (void)child->send_line(write_json(reply));
}

void answer_control(ClaudeShared& shared, const json::value& line) {
    const auto& response = member(line, "response");
    auto id = text_of(member(response, "request_id"));
    if (!id) return;
    std::optional<OneshotSender<ControlAnswer>> waiter;
    {
        std::lock_guard guard(shared.waiters_lock);
        auto found = shared.waiters.find(*id);
        if (found == shared.waiters.end()) return;
        waiter.emplace(std::move(found->second));
        shared.waiters.erase(found);
    }
    if (text_is(member(response, "subtype"), "error")) {
        auto error = text_of(member(response, "error"));
        waiter->send(std::unexpected(hide_key(error ? std::string(*error) : "Claude said no", shared.api_key)));
    } else {
        // A copy of its own: the line's memory is shared with the lines read beside it.
        waiter->send(json::value(member(response, "response"), json::storage_ptr()));
    }
}

// Stops a child that runs on other money than it was started for. With a
// run in progress the run ends with the payment text; before any turn the
// child is stopped and its next turn is refused with that text.
void refuse_payment(ClaudeShared& shared) {
    {
        std::lock_guard guard(shared.refusal_lock);
        shared.refusal.emplace(kWrongPaymentText);
    }
    finish_claude_run(shared, std::unexpected(std::string(kWrongPaymentText)));
    if (auto child = shared.child()) kill_child_group(*child);
}

// The string fields of a content block's delta that the run looks at.
struct BlockDelta {
    std::optional<std::string_view> thinking;
    std::optional<std::string_view> text;
    std::optional<std::string_view> partial_json;
};

// The news of one delta, at most a thinking step's piece and a text piece.
struct DeltaNews {
    std::optional<json::value> step;
    std::optional<json::value> text;
};

DeltaNews delta_news(ClaudeRun& run, const BlockDelta& delta) {
    std::uint64_t bytes = 0;
    for (const auto& text : {delta.thinking, delta.text, delta.partial_json})
        if (text) bytes += text->size();
    run.estimated_tokens += (bytes + 2) / 3;
    DeltaNews out;
    if (delta.thinking && !delta.thinking->empty())
        out.step = news("step", json::object{{"id", thinking_id(run.thinking_blocks)}, {"more", *delta.thinking}});
    if (delta.text && !delta.text->empty()) {
        run.text_seen = true;
        out.text = news("text", *delta.text);
    }
    return out;
}

// A text piece exactly as Claude Code prints it, read without a parser:
// no white space, its members in their usual order, its strings without
// escapes. False for any other line, which a parser then reads. The delta
// is filled in place: a returned one is copied by parts the processor
// cannot forward, which costs more than reading the line.
bool read_plain_text_delta(std::string_view line, BlockDelta& delta) {
    static constexpr std::string_view kHead = R"({"type":"stream_event","event":{"type":"content_block_delta","index":)";
    static constexpr std::string_view kDelta = R"(,"delta":{"type":"text_delta","text":")";
    static constexpr std::string_view kTailKeys[] = {"session_id", "parent_tool_use_id", "uuid"};
    if (!line.starts_with(kHead)) return false;
    std::size_t at = kHead.size();
    // A block number as the parser takes it: no leading zero, and well within 64 bits.
    const std::size_t digits_start = at;
    while (at < line.size() && line[at] >= '0' && line[at] <= '9') ++at;
    const std::size_t digits = at - digits_start;
    if (digits == 0 || digits > 18 || (digits > 1 && line[digits_start] == '0')) return false;
    if (line.substr(at, kDelta.size()) != kDelta) return false;
    at += kDelta.size();
    delta.text = plain_string(line, at);
    if (!delta.text || line.substr(at, 2) != "}}") return false;
    at += 2;
    // The line's own members after the event, each once: texts, or null for the parent.
    std::uint32_t seen = 0;
    while (at < line.size() && line[at] == ',') {
        if (line.substr(at, 2) != ",\"") return false;
        at += 2;
        std::size_t key_end = line.find('"', at);
        if (key_end == std::string_view::npos) return false;
        const std::string_view key = line.substr(at, key_end - at);
        std::size_t place = 0;
        while (place < std::size(kTailKeys) && kTailKeys[place] != key) ++place;
        if (place == std::size(kTailKeys) || (seen & (1u << place))) return false;
        seen |= 1u << place;
        at = key_end + 1;
        if (line.substr(at, 1) != ":") return false;
        ++at;
        if (place == 1 && line.substr(at, 4) == "null") {
            at += 4;
        } else {
            if (line.substr(at, 1) != "\"") return false;
            ++at;
            if (!plain_string(line, at)) return false;
        }
    }
    return line.substr(at) == "}";
}

// The delta of a streamed content block, read in place from a line of the
// plain shape Claude Code prints for every piece of text; false for any
// other line, which then takes the ordinary road. Filled in place, as above.
bool read_block_delta(std::string_view line, BlockDelta& delta) {
    if (read_plain_text_delta(line, delta)) return true;
    delta = {};
    static constexpr std::string_view kLineKeys[] = {"type", "event", "session_id", "uuid", "parent_tool_use_id"};
    static constexpr std::string_view kEventKeys[] = {"type", "index", "delta"};
    static constexpr std::string_view kDeltaKeys[] = {"type", "text", "thinking", "partial_json", "signature"};
    ondemand::document document;
    if (read_json_in_place(line).get(document)) return false;
    ondemand::object top;
    if (document.get_object().get(top)) return false;
    std::uint32_t seen = 0;
    bool event_seen = false;
    for (auto field : top) {
        const int place = key_place(field, kLineKeys, seen);
        if (place < 0) return false;
        std::optional<std::string_view> ignored;
        if (place == 0) {
            if (!string_is(field.value(), "stream_event")) return false;
        } else if (place == 1) {
            ondemand::object event;
            if (field.value().get_object().get(event)) return false;
            std::uint32_t event_keys = 0;
            bool is_delta = false;
            for (auto event_field : event) {
                const int event_place = key_place(event_field, kEventKeys, event_keys);
                if (event_place < 0) return false;
                if (event_place == 0) {
                    if (!string_is(event_field.value(), "content_block_delta")) return false;
                    is_delta = true;
                } else if (event_place == 1) {
                    std::uint64_t index = 0;
                    if (event_field.value().get_uint64().get(index)) return false;
                } else {
                    ondemand::object fields;
                    if (event_field.value().get_object().get(fields)) return false;
                    std::uint32_t delta_keys = 0;
                    for (auto delta_field : fields) {
                        const int delta_place = key_place(delta_field, kDeltaKeys, delta_keys);
                        if (delta_place < 0) return false;
                        auto& slot = delta_place == 1   ? delta.text
                                     : delta_place == 2 ? delta.thinking
                                     : delta_place == 3 ? delta.partial_json
                                                        : ignored;
                        if (!read_string(delta_field.value(), slot)) return false;
                    }
                }
            }
            // A delta event without its "delta" reads as one with an empty delta.
            if (!is_delta) return false;
            event_seen = true;
        } else {
            if (!read_string(field.value(), ignored, place == 4)) return false;
        }
    }
    return event_seen && (seen & 1u) && json_read_to_end(document);
}

// The calls of our tools that an "assistant" line announces for the first
// time. Claude Code prints each tool use before it runs the tool; a use
// without an id counts each time it is seen.
std::size_t announced_calls(ClaudeRun& run, const json::value& line) {
    std::size_t count = 0;
    for (const auto& block : blocks_of(line)) {
        if (!text_is(member(block, "type"), "tool_use")) continue;
        auto name = text_of(member(block, "name"));
        if (!name || !name->starts_with(kOwnToolPrefix)) continue;
        auto id = text_of(member(block, "id"));
        if (!id || run.announced_calls.emplace(*id).second) ++count;
    }
    return count;
}

void stream_event(ClaudeRun& run, const json::value& event, std::vector<json::value>& out) {
    const auto& type = member(event, "type");
    if (text_is(type, "message_start")) {
        const auto& usage = path(event, {"message", "usage"});
        auto cache_read = count_or_zero(member(usage, "cache_read_input_tokens"));
        run.meter.cached += cache_read;
        run.meter.input += count_or_zero(member(usage, "input_tokens")) + cache_read +
                           count_or_zero(member(usage, "cache_creation_input_tokens"));
    } else if (text_is(type, "message_delta")) {
        auto output = count_or_zero(path(event, {"usage", "output_tokens"}));
        run.meter.output += output;
        run.estimated_tokens = 0;
        run.shown_tokens += output;
        out.push_back(news("tokens", run.shown_tokens));
    } else if (text_is(type, "content_block_start")) {
        const auto& block = member(event, "content_block");
        const auto& block_type = member(block, "type");
        if (text_is(block_type, "thinking")) {
            run.thinking_blocks += 1;
            out.push_back(json::object{
                {"status", "Thinking"},
                {"step", json::object{{"id", thinking_id(run.thinking_blocks)}, {"kind", "think"}, {"text", ""}}}});
        } else if (text_is(block_type, "text")) {
            if (run.text_seen) out.push_back(news("text", "\n\n"));
        } else if (text_is(member(block, "name"), "WebSearch")) {
            out.push_back(news("status", kSearchingWebText));
        }
    } else if (text_is(type, "content_block_delta")) {
        const auto& delta = member(event, "delta");
        auto pieces = delta_news(run, BlockDelta{text_of(member(delta, "thinking")), text_of(member(delta, "text")),
                                                 text_of(member(delta, "partial_json"))});
        if (pieces.step) out.push_back(std::move(*pieces.step));
        if (pieces.text) out.push_back(std::move(*pieces.text));
    } else if (text_is(type, "content_block_stop")) {
        if (run.thinking_blocks > 0)
            out.push_back(news("step", json::object{{"id", thinking_id(run.thinking_blocks)}, {"done", true}}));
    }
}

// Control lines, and the lines that show the child on the wrong payment;
// true when the line needs nothing more.
bool handled_apart(ClaudeShared& shared, const json::value& line) {
    const auto& type = member(line, "type");
    const auto& subtype = member(line, "subtype");
    if (text_is(type, "control_response")) {
        answer_control(shared, line);
        return true;
    }
    if (text_is(type, "control_request")) {
        refuse_own_request(shared, line);
        return true;
    }
    if (text_is(subtype, "init")) {
        bool on_key = text_is(member(line, "apiKeySource"), "ANTHROPIC_API_KEY");
        if (on_key != shared.pays_with_key) {
            refuse_payment(shared);
            return true;
        }
    }
    if (text_is(subtype, "api_retry") && shared.pays_with_key) {
        auto status = count_of(member(line, "error_status"));
        if (status && (*status == 401 || *status == 402 || *status == 403)) {
            finish_claude_run(shared, std::unexpected(std::string(kKeyRefusedText)));
            return true;
        }
    }
    return false;
}

// The news a line gives by its shape alone: finished steps and web links,
// web searches, tool activity, the task list and server retries.
std::vector<json::value> line_news(ClaudeShared& shared, const json::value& line) {
    const auto& type = member(line, "type");
    std::vector<json::value> out;
    if (text_is(type, "user")) {
        json::array links = web_links(line);
        for (const auto& block : blocks_of(line))
            if (text_is(member(block, "type"), "tool_result"))
                out.push_back(news("step", json::object{{"id", member(block, "tool_use_id")}, {"done", true},
                                                        {"links", links}}));
    } else if (text_is(type, "assistant")) {
        for (const auto& block : blocks_of(line))
            if (text_is(member(block, "type"), "tool_use") && text_is(member(block, "name"), "WebSearch"))
                out.push_back(news("step", json::object{{"id", member(block, "id")}, {"kind", "web"},
                                                        {"text", path(block, {"input", "query"})}}));
    }
    for (auto& value : claude_tool_blocks(line.as_object())) out.push_back(std::move(value));
    if (auto plan = task_news(shared, line)) out.push_back(std::move(*plan));
    if (text_is(member(line, "subtype"), "api_retry")) {
        auto status = count_of(member(line, "error_status"));
        std::string slot = status ? "error " + std::to_string(*status) : "no connection";
        out.push_back(news("status", "Claude's server did not answer (" + slot + "), trying again"));
    }
    return out;
}

// The usage a result line reports. On the key the child's own total cost
// counts, less what it reported before; a result without one leaves the run
// to be priced from its stream when it ends.
void result_usage(ClaudeShared& shared, ClaudeRun& run, const json::value& line, std::vector<json::value>& out) {
    auto total = number_of(member(line, "total_cost_usd"));
    std::optional<double> cost;
    bool report = true;
    if (total && shared.pays_with_key) {
        std::lock_guard cost_guard(shared.cost_lock);
        cost = std::max(0.0, *total - shared.reported_cost);
        shared.reported_cost = std::max(shared.reported_cost, *total);
        run.cost_reported = true;
    } else {
        run.cost_reported = false;
        report = !shared.pays_with_key;
    }
    if (!report) return;
    const auto& usage = member(line, "usage");
    auto input = count_or_zero(member(usage, "input_tokens")) +
                 count_or_zero(member(usage, "cache_read_input_tokens")) +
                 count_or_zero(member(usage, "cache_creation_input_tokens"));
    auto output = count_or_zero(member(usage, "output_tokens"));
    // A turn ended by its budget reports zeros here; what the stream showed is the truth.
    if (input == 0 && output == 0) {
        input = run.meter.input;
        output = run.meter.output + run.estimated_tokens;
    }
    out.push_back(usage_news(input, output, cost));
}

// The news of the running turn, under the run's lock: streamed pieces,
// thinking estimates and a result's usage. Gives the number of our tool
// calls the line announces.
std::size_t run_news(ClaudeShared& shared, ClaudeRun& run, const json::value& line, std::vector<json::value>& out) {
    if (const auto& event = member(line, "event"); event.is_object()) stream_event(run, event, out);
    if (text_is(member(line, "subtype"), "thinking_tokens")) {
        auto estimate = count_or_zero(member(line, "estimated_tokens"));
        run.estimated_tokens = std::max(run.estimated_tokens, estimate);
        out.push_back(news("tokens", run.shown_tokens + estimate));
    }
    const auto& type = member(line, "type");
    if (text_is(type, "result")) result_usage(shared, run, line, out);
    return text_is(type, "assistant") ? announced_calls(run, line) : 0;
}

void finish_on_result(ClaudeShared& shared, const json::value& line) {
    if (text_is(member(line, "subtype"), "error_max_budget_usd"))
        finish_claude_run(shared, std::unexpected(monthly_limit_reached()));
    else if (const auto& error = member(line, "is_error"); error.is_bool() && error.as_bool())
        finish_claude_run(shared, std::unexpected(claude_result_line(line.as_object())));
    else
        finish_claude_run(shared, {});
}

}  // namespace

bool thinking_display_on() { return g_thinking_display.load(); }

std::string hide_key(std::string text, const std::optional<std::string>& key) {
    if (!key || key->empty()) return text;
    static constexpr std::string_view kShown = "[key]";
    for (std::size_t at = text.find(*key); at != std::string::npos; at = text.find(*key, at + kShown.size()))
        text.replace(at, key->size(), kShown);
    return text;
}

std::string claude_result_line(const json::object& line) {
    auto* result = line.if_contains("result");
    if (result && result->is_string() && !result->as_string().empty()) return std::string(result->as_string());
    std::string joined;
    if (auto* errors = line.if_contains("errors"); errors && errors->is_array())
        for (const auto& item : errors->as_array()) {
            if (!item.is_string()) continue;
            if (!joined.empty()) joined += ' ';
            joined += item.as_string();
        }
    if (!joined.empty()) return joined;
    if (auto* subtype = line.if_contains("subtype"); subtype && subtype->is_string())
        return std::string(subtype->as_string());
    return "Claude stopped";
}

std::vector<json::value> claude_tool_blocks(const json::object& object) {
    std::vector<json::value> out;
    const auto& type = member_of(object, "type");
    const auto& blocks = content_blocks(member_of(object, "message"));
    if (text_is(type, "user")) {
        std::size_t next = 0;
        while (auto update = tool_result_news(blocks, next)) out.push_back(news("tool", std::move(*update)));
    } else if (text_is(type, "assistant")) {
        auto parent = text_of(member_of(object, "parent_tool_use_id"));
        for (const auto& block : blocks) {
            if (!text_is(member(block, "type"), "tool_use")) continue;
            auto name = text_of(member(block, "name"));
            if (!name) continue;
            bool mcp = name->starts_with(kOwnToolPrefix);
            std::string_view shown = mcp ? name->substr(kOwnToolPrefix.size()) : *name;
            if (skipped_tool(shown)) continue;
            out.push_back(news("tool", tool_line(member(block, "id"), shown, mcp, member(block, "input"), "run",
                                                 std::nullopt, parent)));
        }
    }
    return out;
}

void finish_claude_run(ClaudeShared& shared, RunOutcome result) {
    std::optional<ClaudeRun> run;
    {
        std::lock_guard guard(shared.run_lock);
        if (shared.run) run.emplace(std::move(*shared.run));
        shared.run.reset();
    }
    if (!run) return;
    if (shared.pays_with_key && !run->cost_reported && run->meter.input != 0) {
        run->meter.output += run->estimated_tokens;
        auto price =
            price_turn("claude", shared.model, TokenCounts{run->meter.input, run->meter.cached, run->meter.output});
        if (price) price->usd *= kUnreportedCostMargin;
        if (run->sink) run->sink(priced_usage_news(run->meter.input, run->meter.output, price));
    }
    run->meter.clear();
    if (!result) result.error().text = hide_key(std::move(result.error().text), shared.api_key);
    run->outcome.send(std::move(result));
}

void claude_exit_note(ClaudeShared& shared, std::string note) {
    if (note.find("thinking-display") != std::string::npos) g_thinking_display.store(false);
    note = hide_key(std::move(note), shared.api_key);
    finish_claude_run(shared, std::unexpected(note));
    std::map<std::string, OneshotSender<ControlAnswer>, std::less<>> waiting;
    {
        std::lock_guard guard(shared.waiters_lock);
        waiting.swap(shared.waiters);
    }
    for (auto& [id, waiter] : waiting) waiter.send(std::unexpected(note));
}

void claude_line(ClaudeShared& shared, const json::value& line) {
    if (!line.is_object() || handled_apart(shared, line)) return;
    std::vector<json::value> out = line_news(shared, line);

    const bool is_result = text_is(member(line, "type"), "result");
    NewsSink sink;
    std::shared_ptr<NewsOrder> order;
    std::size_t announced = 0;
    {
        std::lock_guard guard(shared.run_lock);
        if (!shared.run) return;
        announced = run_news(shared, *shared.run, line, out);
        sink = shared.run->sink;
        order = shared.run->order;
    }
    if (sink)
        for (auto& value : out) sink(std::move(value));
    // After the line's own news, so that all the child said before a call is out before the call's.
    if (order)
        for (std::size_t i = 0; i < announced; ++i) order->call_announced();
    if (is_result) finish_on_result(shared, line);
}

bool claude_delta_line(ClaudeShared& shared, std::string_view text) {
    BlockDelta delta;
    if (!read_block_delta(text, delta)) return false;
    DeltaNews out;
    RunSink sink;
    {
        std::lock_guard guard(shared.run_lock);
        if (!shared.run) return true;
        out = delta_news(*shared.run, delta);
        sink = shared.run->sink;
    }
    if (out.step) sink(std::move(*out.step));
    if (out.text) sink(std::move(*out.text));
    return true;
}

}  // namespace qv
