#include "agents/claude_events.h"

#include "core/prices.h"
#include "agents/line_fields.h"
#include "util/json_member.h"

#include <algorithm>

namespace qv {

namespace {

std::atomic<bool> g_thinking_display{true};

// Stands in for a missing member where a value is passed on by reference.
const json::value kNull;

const json::array& content_blocks(const json::value* message) {
    static const json::array empty;
    const json::value* content = json_member(message, "content");
    return content && content->is_array() ? content->get_array() : empty;
}

const json::array& blocks_of(const json::value& line) { return content_blocks(json_member(line, "message")); }

std::string thinking_id(std::uint64_t number) { return "think" + std::to_string(number); }

template <class T>
json::value news(std::string_view key, T&& value) {
    json::object object(1);
    object.emplace(key, std::forward<T>(value));
    return object;
}

json::array web_links(const json::value& line) {
    json::array links;
    const json::value* results = json_member(line, {"tool_use_result", "results"});
    if (!results || !results->is_array()) return links;
    for (const auto& result : results->get_array()) {
        const json::value* content = json_member(result, "content");
        if (!content || !content->is_array()) continue;
        for (const auto& entry : content->get_array()) {
            const std::string_view url = json_text_or_empty(entry, "url");
            if (url.size() < 4 || !url.starts_with("http")) continue;
            if (links.size() == kMaxWebLinks) return links;
            links.push_back(json::object{{"title", json_copy(entry, "title")}, {"url", url}});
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
    const std::string_view type = json_text_or_empty(line, "type");
    if (type == "user") {
        const json::string* id = json_string(json_member(line, {"tool_use_result", "task", "id"}));
        const json::string* subject = json_string(json_member(line, {"tool_use_result", "task", "subject"}));
        if (id && subject) {
            shared.tasks.push_back(ClaudeTask{std::string(*id), std::string(*subject), "pending"});
            changed = true;
        }
    }
    if (type == "assistant") {
        for (const auto& block : blocks_of(line)) {
            if (json_text_or_empty(block, "name") != "TaskUpdate") continue;
            const json::string* id = json_string(json_member(block, {"input", "taskId"}));
            if (!id) continue;
            for (auto& task : shared.tasks) {
                if (task.id != std::string_view(*id)) continue;
                if (const auto* status = json_string(json_member(block, {"input", "status"})))
                    task.status = std::string(*status);
                if (const auto* subject = json_string(json_member(block, {"input", "subject"})))
                    task.subject = std::string(*subject);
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
    json::object response{{"subtype", "error"}, {"request_id", json_copy(line, "request_id")},
                          {"error", kOwnRequestRefusal}};
    json::object reply{{"type", "control_response"}, {"response", std::move(response)}};
    // A child that takes no more lines has ended and waits for no answer.
    (void)child->send_line(write_json(reply));
}

void answer_control(ClaudeShared& shared, const json::value& line) {
    const json::value* response = json_member(line, "response");
    const json::string* id = json_string(json_member(response, "request_id"));
    if (!id) return;
    std::optional<OneshotSender<ControlAnswer>> waiter;
    {
        std::lock_guard guard(shared.waiters_lock);
        auto found = shared.waiters.find(std::string_view(*id));
        if (found == shared.waiters.end()) return;
        waiter.emplace(std::move(found->second));
        shared.waiters.erase(found);
    }
    if (json_text_or_empty(*response, "subtype") == "error") {
        const json::string* error = json_text(*response, "error");
        waiter->send(std::unexpected(hide_key(error ? std::string(*error) : "Claude said no", shared.api_key)));
    } else {
        // A copy of its own: the line's memory is shared with the lines read beside it.
        const json::value* answer = json_member(*response, "response");
        waiter->send(json::value(answer ? *answer : kNull, json::storage_ptr()));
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
        if (json_text_or_empty(block, "type") != "tool_use") continue;
        if (!json_text_or_empty(block, "name").starts_with(kOwnToolPrefix)) continue;
        const json::string* id = json_text(block, "id");
        if (!id || run.announced_calls.emplace(*id).second) ++count;
    }
    return count;
}

void stream_event(ClaudeRun& run, const json::value& event, std::vector<json::value>& out) {
    const std::string_view type = json_text_or_empty(event, "type");
    if (type == "message_start") {
        // Token counts count only as non-negative whole numbers.
        const json::value* usage = json_member(event, {"message", "usage"});
        auto cache_read = json_count(usage, "cache_read_input_tokens");
        run.meter.cached += cache_read;
        run.meter.input +=
            json_count(usage, "input_tokens") + cache_read + json_count(usage, "cache_creation_input_tokens");
    } else if (type == "message_delta") {
        auto output = json_count(json_member(event, "usage"), "output_tokens");
        run.meter.output += output;
        run.estimated_tokens = 0;
        run.shown_tokens += output;
        out.push_back(news("tokens", run.shown_tokens));
    } else if (type == "content_block_start") {
        const json::value* block = json_member(event, "content_block");
        const std::string_view block_type = block ? json_text_or_empty(*block, "type") : std::string_view();
        if (block_type == "thinking") {
            run.thinking_blocks += 1;
            out.push_back(json::object{
                {"status", "Thinking"},
                {"step", json::object{{"id", thinking_id(run.thinking_blocks)}, {"kind", "think"}, {"text", ""}}}});
        } else if (block_type == "text") {
            if (run.text_seen) out.push_back(news("text", "\n\n"));
        } else if (block && json_text_or_empty(*block, "name") == "WebSearch") {
            out.push_back(news("status", kSearchingWebText));
        }
    } else if (type == "content_block_delta") {
        const json::value* delta = json_member(event, "delta");
        const auto piece = [delta](std::string_view key) -> std::optional<std::string_view> {
            const json::string* text = json_string(json_member(delta, key));
            return text ? std::optional<std::string_view>(*text) : std::nullopt;
        };
        auto pieces = delta_news(run, BlockDelta{piece("thinking"), piece("text"), piece("partial_json")});
        if (pieces.step) out.push_back(std::move(*pieces.step));
        if (pieces.text) out.push_back(std::move(*pieces.text));
    } else if (type == "content_block_stop") {
        if (run.thinking_blocks > 0)
            out.push_back(news("step", json::object{{"id", thinking_id(run.thinking_blocks)}, {"done", true}}));
    }
}

// Control lines, and the lines that show the child on the wrong payment;
// true when the line needs nothing more.
bool handled_apart(ClaudeShared& shared, const json::value& line) {
    const std::string_view type = json_text_or_empty(line, "type");
    const std::string_view subtype = json_text_or_empty(line, "subtype");
    if (type == "control_response") {
        answer_control(shared, line);
        return true;
    }
    if (type == "control_request") {
        refuse_own_request(shared, line);
        return true;
    }
    if (subtype == "init") {
        bool on_key = json_text_or_empty(line, "apiKeySource") == "ANTHROPIC_API_KEY";
        if (on_key != shared.pays_with_key) {
            refuse_payment(shared);
            return true;
        }
    }
    if (subtype == "api_retry" && shared.pays_with_key) {
        auto status = json_unsigned(json_member(line, "error_status"));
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
    const std::string_view type = json_text_or_empty(line, "type");
    std::vector<json::value> out;
    if (type == "user") {
        json::array links = web_links(line);
        for (const auto& block : blocks_of(line))
            if (json_text_or_empty(block, "type") == "tool_result")
                out.push_back(news("step", json::object{{"id", json_copy(block, "tool_use_id")}, {"done", true},
                                                        {"links", links}}));
    } else if (type == "assistant") {
        for (const auto& block : blocks_of(line))
            if (json_text_or_empty(block, "type") == "tool_use" && json_text_or_empty(block, "name") == "WebSearch") {
                const json::value* query = json_member(block, {"input", "query"});
                out.push_back(news("step", json::object{{"id", json_copy(block, "id")}, {"kind", "web"},
                                                        {"text", query ? *query : kNull}}));
            }
    }
    for (auto& value : claude_tool_blocks(line.as_object())) out.push_back(std::move(value));
    if (auto plan = task_news(shared, line)) out.push_back(std::move(*plan));
    if (json_text_or_empty(line, "subtype") == "api_retry") {
        auto status = json_unsigned(json_member(line, "error_status"));
        std::string slot = status ? "error " + std::to_string(*status) : "no connection";
        out.push_back(news("status", "Claude's server did not answer (" + slot + "), trying again"));
    }
    return out;
}

// The usage a result line reports. On the key the child's own total cost
// counts, less what it reported before; a result without one leaves the run
// to be priced from its stream when it ends.
void result_usage(ClaudeShared& shared, ClaudeRun& run, const json::value& line, std::vector<json::value>& out) {
    const json::value* stated = json_member(line, "total_cost_usd");
    const auto total = stated && stated->is_number() ? std::optional(stated->to_number<double>()) : std::nullopt;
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
    const json::value* usage = json_member(line, "usage");
    auto input = json_count(usage, "input_tokens") +
                 json_count(usage, "cache_read_input_tokens") +
                 json_count(usage, "cache_creation_input_tokens");
    auto output = json_count(usage, "output_tokens");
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
    if (const json::value* event = json_member(line, "event"); event && event->is_object())
        stream_event(run, *event, out);
    if (json_text_or_empty(line, "subtype") == "thinking_tokens") {
        auto estimate = json_count(line, "estimated_tokens");
        run.estimated_tokens = std::max(run.estimated_tokens, estimate);
        out.push_back(news("tokens", run.shown_tokens + estimate));
    }
    const std::string_view type = json_text_or_empty(line, "type");
    if (type == "result") result_usage(shared, run, line, out);
    return type == "assistant" ? announced_calls(run, line) : 0;
}

void finish_on_result(ClaudeShared& shared, const json::value& line) {
    if (json_text_or_empty(line, "subtype") == "error_max_budget_usd")
        finish_claude_run(shared, std::unexpected(monthly_limit_reached()));
    else if (json_true(line, "is_error"))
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
    const std::string_view type = json_text_or_empty(object, "type");
    const json::array& blocks = content_blocks(json_member(object, "message"));
    if (type == "user") {
        std::size_t next = 0;
        while (auto update = tool_result_news(blocks, next)) out.push_back(news("tool", std::move(*update)));
    } else if (type == "assistant") {
        const json::string* parent_text = json_text(object, "parent_tool_use_id");
        const auto parent = parent_text ? std::optional<std::string_view>(*parent_text) : std::nullopt;
        for (const auto& block : blocks) {
            if (json_text_or_empty(block, "type") != "tool_use") continue;
            const json::string* name_text = json_text(block, "name");
            if (!name_text) continue;
            const std::string_view name = *name_text;
            bool mcp = name.starts_with(kOwnToolPrefix);
            std::string_view shown = mcp ? name.substr(kOwnToolPrefix.size()) : name;
            if (skipped_tool(shown)) continue;
            const json::value* id = json_member(block, "id");
            const json::value* input = json_member(block, "input");
            out.push_back(news("tool", tool_line(id ? *id : kNull, shown, mcp, input ? *input : kNull, "run",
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

    const bool is_result = json_text_or_empty(line, "type") == "result";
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
