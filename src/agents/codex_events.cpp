/*
 * Turns the app server's notifications into the news a chat shows and decides when a turn ends.
 * codex_event finds the session, sends a tool line in a first pass, then updates the running turn
 * under its lock while helpers collect news, a cancel and an outcome in Decided. These are carried
 * out in that order after the lock is released. Pieces of answer text have a shorter way through
 * codex_delta_line, which reads them in place from the line. Both ways go through answer_piece, so
 * they keep the same state about the current message.
 */
#include "agents/codex_events.h"

#include "agents/claude_events.h"
#include "agents/line_fields.h"
#include "agents/news.h"
#include "agents/rpc_turns.h"
#include "core/api_errors.h"
#include "core/prices.h"
#include "util/json_member.h"
#include "util/text.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <utility>

namespace qv {

namespace {

std::string joined(const std::vector<std::string>& parts, std::string_view separator) {
    std::string text;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) text += separator;
        text += parts[i];
    }
    return text;
}

// The trimmed view lies inside `text`, so the distance between the two starts is the length of the
// leading space; trailing space stays. For "  a " the distance is 2 and the result "a ". Text of
// nothing but space returns early, because the position of an empty view says nothing reliable.
std::string_view without_leading_space(std::string_view text) {
    std::string_view trimmed = trim_unicode_whitespace(text);
    if (trimmed.empty()) return {};
    return text.substr(static_cast<std::size_t>(trimmed.data() - text.data()));
}

// Changes without a text under `key` are skipped, so the paths and the diffs of one item may
// differ in number.
std::vector<std::string> change_texts(const json::value& changes, std::string_view key) {
    std::vector<std::string> texts;
    if (!changes.is_array()) return texts;
    for (const auto& change : changes.get_array())
        if (const auto* text = json_text(change, key)) texts.emplace_back(*text);
    return texts;
}

json::value step(json::object fields) {
    return json::object{{"step", std::move(fields)}};
}

json::value closed_step(const json::value& id) {
    return step(json::object{{"id", id}, {"done", true}});
}

// The first pass: tool lines of command, file change, MCP and helper items.
std::optional<json::value> tool_news(std::string_view method, const json::value& params) {
    if (method == "item/commandExecution/outputDelta")
        return json::object{
            {"tool", json::object{{"id", json_copy(params, "itemId")}, {"more", json_copy(params, "delta")}}}};
    const bool started = method == "item/started";
    if (!started && method != "item/completed") return std::nullopt;
    const json::value item = json_copy(params, "item");
    std::string_view state = "run";
    if (!started) {
        auto status = json_text_or_empty(item, "status");
        // A completed item counts as done unless its status says declined or failed, so a missing
        // or unfamiliar status is done too.
        state = status == "declined" || status == "failed" ? "failed" : "done";
    }
    const json::value id = json_copy(item, "id");
    const auto type = json_text_or_empty(item, "type");
    if (type == "commandExecution") {
        std::optional<std::string> out;
        // The output stays unset while the command runs, which tells a tool line without output
        // yet from one that finished with empty output.
        if (!started) out = codex_command_output(item);
        return json::object{{"tool", tool_line(id, "commandExecution", false, json_copy(item, "command"), state, out,
                                               std::nullopt)}};
    }
    if (type == "fileChange") {
        const json::value changes = json_copy(item, "changes");
        const std::string paths = joined(codex_change_path(changes), ", ");
        const std::string diffs = joined(codex_diff(changes), "\n");
        return json::object{{"tool", tool_line(id, "fileChange", false, json::value(paths), state, diffs,
                                               std::nullopt)}};
    }
    if (type == "mcpToolCall") {
        const auto* tool = json_text(item, "tool");
        // A call without a tool name, or of a tool on the quiet list, gives no line at its start
        // and none at its end.
        if (!tool || rpc_quiet_tool(*tool)) return std::nullopt;
        return json::object{{"tool", codex_mcp_result(item, *tool, state)}};
    }
    if (type == "collabAgentToolCall") {
        json::value input;
        if (const auto* prompt = json_text(item, "prompt"))
            input = *prompt;
        else if (const auto* tool = json_text(item, "tool"))
            input = *tool;
        else
            input = "A helper";
        // `out` is a view into `message`, so `message` has to live until tool_line has returned.
        auto message = codex_item_message(item);
        std::optional<std::string_view> out;
        if (message) out = *message;
        return json::object{{"tool", tool_line(id, "collabAgentToolCall", false, input, state, out, std::nullopt)}};
    }
    return std::nullopt;
}

// The counts are unsigned: 3 minus 5 would wrap to a huge number, and gives 0 here.
std::uint64_t minus_floored(std::uint64_t a, std::uint64_t b) {
    return a > b ? a - b : 0;
}

// What the second pass decided: news to send in order, and how the turn ends.
struct Decided {
    std::vector<json::value> news;
    // Asks for the turn to be cancelled at the agent, which happens after the news and before
    // `finish`.
    bool cancel = false;
    // Empty while the turn goes on.
    std::optional<RpcTurnOutcome> finish;
};

// Closes the step that item_started opened under the same id and fills in its text, which was
// empty until now. An action with a url is shown as a page. Otherwise the queries are joined, so
// "a" and "b" give "a, b", and with no usable query in the list the item's own "query" stands in.
void search_completed(const json::value& item, Decided& out) {
    const json::value* action = json_member(item, "action");
    json::value text;
    std::string_view kind = "web";
    if (const auto* url = action ? json_text(*action, "url") : nullptr) {
        text = *url;
        kind = "page";
    } else {
        std::vector<std::string> queries;
        if (const auto* list = action ? json_member(*action, "queries") : nullptr; list && list->is_array())
            for (const auto& query : list->get_array())
                if (query.is_string()) queries.emplace_back(query.get_string());
        text = queries.empty() ? json_copy(item, "query") : json::value(joined(queries, ", "));
    }
    out.news.push_back(step(json::object{{"id", json_copy(item, "id")},
                                         {"kind", kind},
                                         {"text", std::move(text)},
                                         {"done", true},
                                         {"links", codex_search_item(json_copy(item, "results"))}}));
}

// The step is closed in either case, so a failed picture does not leave it open. A picture is
// announced when no failure is given and there is a saved path or non-empty data. Its name is the
// start of the revised prompt, or "Picture" without one.
void picture_completed(const json::value& item, Decided& out) {
    json::object value{{"step", json::object{{"id", json_copy(item, "id")}, {"done", true}}}};
    const auto* failure = json_member(item, "failure");
    const auto* saved = json_text(item, "savedPath");
    const auto* result = json_text(item, "result");
    if ((!failure || failure->is_null()) && (saved || (result && !result->empty()))) {
        std::string name = "Picture";
        if (const auto* prompt = json_text(item, "revisedPrompt")) name = std::string(first_chars(*prompt, kPictureNameChars));
        value["new_picture"] = json::object{{"file", json_copy(item, "savedPath")},
                                            {"data", json_copy(item, "result")},
                                            {"name", std::move(name)}};
    }
    out.news.emplace_back(std::move(value));
}

// Opens a step for the kinds of item that show progress. For an agent message it notes the ids of
// commentary, because the later text pieces carry the item id but not the phase; answer_piece and
// item_completed look the id up.
void item_started(RpcTurn& turn, const json::value& item, Decided& out) {
    const auto type = json_text_or_empty(item, "type");
    const json::value id = json_copy(item, "id");
    auto opened = [&](std::string_view status, std::string_view kind) {
        out.news.push_back(json::object{{"status", status}, {"step", json::object{{"id", id}, {"kind", kind}, {"text", ""}}}});
    };
    if (type == "webSearch") opened(kSearchingWebText, "web");
    else if (type == "imageGeneration") opened(kMakingPictureText, "make");
    else if (type == "reasoning") opened("Thinking", "think");
    else if (type == "agentMessage" && json_text_or_empty(item, "phase") == "commentary" && id.is_string())
        turn.commentary_ids.emplace(id.get_string());
}

void item_completed(RpcTurn& turn, const json::value& item, Decided& out) {
    const auto type = json_text_or_empty(item, "type");
    const json::value id = json_copy(item, "id");
    if (type == "webSearch") return search_completed(item, out);
    if (type == "imageGeneration") return picture_completed(item, out);
    if (type == "agentMessage") {
        // The text of an answer has already come piece by piece, so a completed agent message
        // matters here when it is commentary.
        if (!id.is_string() || !turn.commentary_ids.contains(std::string_view(id.get_string()))) return;
        auto steps = codex_plan_steps(json_text_or_empty(item, "text"));
        // Kept for turn_completed, which shows it as the answer if the turn brings no answer text.
        if (!steps.rest.empty()) turn.last_commentary = steps.rest;
        if (!steps.entries.empty()) out.news.push_back(json::object{{"plan", std::move(steps.entries)}});
        if (!steps.rest.empty())
            out.news.push_back(step(json::object{{"id", id}, {"kind", "think"}, {"text", steps.rest}, {"done", true}}));
        return;
    }
    if (type == "reasoning") {
        // summary_delta gives its steps ids of their own, such as "r1-0" for item "r1", so closing
        // the item's step would leave the last part open. Both are closed, and the exchange clears
        // the part so that it is not closed again.
        auto part = std::exchange(turn.thinking_step, std::nullopt);
        turn.thinking_shown = false;
        out.news.push_back(closed_step(id));
        if (part) out.news.push_back(closed_step(json::value(*part)));
    }
}

// Whether a piece of the answer message `item_id` is shown (commentary is
// not), and then whether a break goes before it: a new message starts.
std::optional<bool> answer_piece(RpcTurn& turn, const std::string_view* item_id) {
    // Returns before `text_seen` is set, so a turn with nothing but commentary can still fall back
    // on its last commentary at the end.
    if (item_id && turn.commentary_ids.contains(*item_id)) return std::nullopt;
    turn.text_seen = true;
    // Pieces with the ids a, a, b give false, false, true. A piece without an id after b counts as
    // a new message and clears the stored id, so the piece after it gets no break.
    const bool same = turn.last_message_id && item_id && *turn.last_message_id == *item_id;
    const bool separate = turn.last_message_id && !same;
    // Most pieces are of the same message, which leaves the id as it is.
    if (!item_id)
        turn.last_message_id.reset();
    else if (!same)
        turn.last_message_id.emplace(*item_id);
    return separate;
}

// A turn's sink taken under its lock for calls after it: by the count of
// its shared form, else by a copy.
class HeldSink {
public:
    void hold(const NewsSink& sink) {
        // Each branch clears the other form, because codex_event calls hold() twice on the same
        // object and an older sink must not win in the call operator.
        if (const auto* shared = sink.target<SharedSink>()) {
            m_shared = shared->target;
            m_copy = nullptr;
        } else {
            m_shared.reset();
            m_copy = sink;
        }
    }
    explicit operator bool() const { return m_shared || m_copy; }
    // One of the two forms must be held; the callers test for a sink beforehand.
    void operator()(json::value&& news) const {
        if (m_shared)
            (*m_shared)(std::move(news));
        else
            m_copy(std::move(news));
    }

private:
    std::shared_ptr<const NewsSink> m_shared;
    NewsSink m_copy;
};

json::value text_news(json::value text) {
    // The 1 is a capacity, room for the single member, and not a value.
    json::object news(1);
    news.emplace("text", std::move(text));
    return news;
}

void answer_delta(RpcTurn& turn, const json::value& params, Decided& out) {
    const auto* item_id = json_text(params, "itemId");
    // A named local, because answer_piece takes a pointer. Null means that the line carried no id,
    // which is not the same as an empty id.
    const std::string_view item = item_id ? std::string_view(*item_id) : std::string_view();
    auto separate = answer_piece(turn, item_id ? &item : nullptr);
    if (!separate) return;
    if (*separate) out.news.push_back(text_news("\n\n"));
    out.news.push_back(text_news(json_copy(params, "delta")));
}

// A piece of the answer's text, read in place from a line of the plain
// shape the app server prints for each one.
struct AnswerDelta {
    // The views own no text. Those from read_plain_answer_delta point into the line itself, so
    // they may be used as long as the line lives.
    std::string_view thread;
    std::string_view item;  // only with `has_item`
    std::string_view delta;
    bool has_item = false;
};

// Whether `key` is the one at `place` of "threadId", "turnId", "itemId",
// "delta": compared at a fixed length, which needs no call.
bool delta_key_is(std::string_view key, std::size_t place) {
    auto is = [&]<std::size_t N>(const char (&expected)[N]) {
        // N counts the closing zero of the literal, hence N - 1. The size test comes first and
        // keeps memcmp inside the key.
        return key.size() == N - 1 && std::memcmp(key.data(), expected, N - 1) == 0;
    };
    switch (place) {
    case 0: return is("threadId");
    case 1: return is("turnId");
    case 2: return is("itemId");
    case 3: return is("delta");
    default: return false;
    }
}

// A piece of the answer exactly as the app server prints it, read without
// a parser: no white space, the method first, every member a string
// without escapes. False for any other line, which a parser then reads.
// The members go into plain views, told present by `seen`: views kept in
// optionals cost a stall per member on this path.
bool read_plain_answer_delta(std::string_view line, AnswerDelta& out) {
    // Ends with the opening brace of the params, so reading starts at the first key.
    static constexpr std::string_view kHead = R"({"method":"item/agentMessage/delta","params":{)";
    constexpr std::size_t kParamKeys = 4;
    if (!line.starts_with(kHead)) return false;
    std::size_t at = kHead.size();
    // Filled by the place of the key, not by the order in the line. A slot means something if its
    // bit in `seen` is set.
    std::string_view slots[kParamKeys];
    std::uint32_t seen = 0;
    // The loop has no bound of its own: a fifth member must repeat a key or have an unknown one,
    // and both return false below.
    for (std::size_t count = 0;; ++count) {
        if (at >= line.size() || line[at] != '"') return false;
        ++at;
        // A key with an escape or a byte that is not plain is none of ours.
        std::string_view key;
        if (!plain_string_into(line, at, key)) return false;
        // The app server prints them in this order: the key's own place is tried first.
        std::size_t place = count;
        if (!delta_key_is(key, place)) {
            place = 0;
            while (place < kParamKeys && !delta_key_is(key, place)) ++place;
        }
        // After the search, a place of kParamKeys means an unknown key; a bit already set means a
        // repeated one.
        if (place == kParamKeys || (seen & (1u << place))) return false;
        seen |= 1u << place;
        // `at` stands behind the key's closing quote. The length is tested for both characters at
        // once, and the step of two then lands on the first character of the value.
        if (line.size() - at < 2 || line[at] != ':' || line[at + 1] != '"') return false;
        at += 2;
        if (!plain_string_into(line, at, slots[place])) return false;
        if (at >= line.size() || line[at] != ',') break;
        ++at;
    }
    constexpr std::uint32_t kThread = 1u << 0, kItem = 1u << 2, kDelta = 1u << 3;
    // What is left must be exactly the two closing braces, of the params and of the line; even a
    // trailing space sends the line to the parser. With all four members `seen` is 1 + 2 + 4 + 8 =
    // 15. The turn id and the item id may be missing, the thread and the delta may not.
    if (line.substr(at) != "}}" || !(seen & kThread) || !(seen & kDelta)) return false;
    out.thread = slots[0];
    out.item = slots[2];
    out.has_item = (seen & kItem) != 0;
    out.delta = slots[3];
    return true;
}

// The second try, for a line of the same meaning in another form, such as with white space or
// escapes. It is as strict about content: an unknown key, another method or a value of the wrong
// type gives nothing, and codex_delta_line then reports the line as not handled.
std::optional<AnswerDelta> read_answer_delta(std::string_view line) {
    static constexpr std::string_view kLineKeys[] = {"method", "params"};
    static constexpr std::string_view kParamKeys[] = {"threadId", "turnId", "itemId", "delta"};
    ondemand::document document;
    // get() returns an error code whose zero is success, so a true condition here and below means
    // failure.
    if (read_json_in_place(line).get(document)) return std::nullopt;
    ondemand::object top;
    if (document.get_object().get(top)) return std::nullopt;
    std::uint32_t seen = 0;
    std::optional<std::string_view> thread, turn, item, delta;
    for (auto field : top) {
        const int place = key_place(field, kLineKeys, seen);
        if (place < 0) return std::nullopt;
        if (place == 0) {
            // The params may come before the method. That does no harm, because what was read is
            // not used until the whole line has passed the tests at the end.
            if (!string_is(field.value(), "item/agentMessage/delta")) return std::nullopt;
            continue;
        }
        ondemand::object params;
        if (field.value().get_object().get(params)) return std::nullopt;
        std::uint32_t param_keys = 0;
        for (auto param : params) {
            const int param_place = key_place(param, kParamKeys, param_keys);
            if (param_place < 0) return std::nullopt;
            // A reference to the optional of this key, so that read_string fills the right one.
            auto& slot = param_place == 0 ? thread : param_place == 1 ? turn : param_place == 2 ? item : delta;
            if (!read_string(param.value(), slot)) return std::nullopt;
        }
    }
    // The first bit of `seen` stands for the method, which was the delta's.
    if (!(seen & 1u) || !thread || !delta || !json_read_to_end(document)) return std::nullopt;
    // An absent item id becomes an empty view, and `has_item` keeps it apart from an id that is
    // really empty.
    return AnswerDelta{*thread, item.value_or(std::string_view()), *delta, item.has_value()};
}

// Each summary part becomes a step of its own, named by item id and index. A piece of index 0 of
// item "r1" goes to "r1-0"; the first piece of index 1 closes that step and opens "r1-1". Without
// an item id the name starts with "think".
void summary_delta(RpcTurn& turn, const json::value& params, Decided& out) {
    const auto* item_id = json_text(params, "itemId");
    const std::string part = (item_id ? std::string(*item_id) : std::string("think")) + "-" +
                             write_json(json_copy(params, "summaryIndex"));
    bool status_due;
    if (turn.thinking_step && *turn.thinking_step != part) {
        out.news.push_back(closed_step(json::value(*turn.thinking_step)));
        turn.thinking_shown = true;
        status_due = true;
    } else {
        // Within one part the status goes out with the first piece and not again, until
        // item_completed resets the flag.
        status_due = !turn.thinking_shown;
        turn.thinking_shown = true;
    }
    turn.thinking_step = part;
    json::object value;
    if (status_due) value["status"] = "Thinking";
    value["step"] = json::object{{"id", part}, {"kind", "think"}, {"more", json_copy(params, "delta")}};
    out.news.emplace_back(std::move(value));
}

// The totals run on across turns, so a turn's own use is the total minus a baseline set at its
// first report. If that report has a total of 1000 input tokens with 200 in the last call, the
// baseline is 800 and the turn has used 200; a later total of 1300 makes it 500.
void token_usage(RpcTurn& turn, const json::value& params, Decided& out) {
    const json::value* usage = json_member(params, "tokenUsage");
    const json::value* total = json_member(usage, "total");
    const json::value* last = json_member(usage, "last");
    const std::uint64_t total_in = json_count(total, "inputTokens");
    const std::uint64_t total_cached = json_count(total, "cachedInputTokens");
    const std::uint64_t total_out = json_count(total, "outputTokens");
    // A count missing from "last" leaves the total itself as the baseline.
    auto before = [&](std::uint64_t all, std::string_view key) {
        auto this_call = json_unsigned(json_member(last, key));
        return this_call ? minus_floored(all, *this_call) : all;
    };
    // Set once per turn. Setting it again at a later report would drop the calls already counted.
    if (!turn.baseline) turn.baseline.emplace(before(total_in, "inputTokens"), before(total_out, "outputTokens"));
    if (!turn.cached_baseline) turn.cached_baseline = before(total_cached, "cachedInputTokens");
    turn.meter.input = minus_floored(total_in, turn.baseline->first);
    turn.meter.cached = minus_floored(total_cached, *turn.cached_baseline);
    turn.meter.output = minus_floored(total_out, turn.baseline->second);
    // A cost stored earlier would belong to older counts.
    turn.meter.cost.reset();
    out.news.push_back(json::object{{"tokens", turn.meter.output}});
    if (!turn.limit) return;
    auto price = price_turn("codex", turn.model, TokenCounts{turn.meter.input, turn.meter.cached, turn.meter.output});
    // With no price there is nothing to compare, and the turn goes on. Reaching the limit exactly
    // is enough to stop: a limit of 2.00 ends the turn at a price of 2.00.
    if (!price || price->usd < *turn.limit) return;
    // Sent ahead of the cancel and the error, so the use of the stopped turn is still reported.
    out.news.push_back(price_codex_usage(turn));
    out.cancel = true;
    out.finish = std::unexpected(monthly_limit_reached());
}

// The end of another turn than the running one: a stopped turn whose end
// comes after the next turn began.
bool stale_end(const RpcTurn& turn, const json::value& params) {
    const auto* id = json_member(params, {"turn", "id"});
    // An end without a turn id is taken as that of the running turn.
    if (!id || !id->is_string()) return false;
    std::string_view ended = id->get_string();
    // Once the running turn's id is known, an end with another id is stale: "t1" while "t2" runs.
    // Before that, the one id that can be recognised as old is that of the replaced turn.
    if (turn.turn_id) return ended != *turn.turn_id;
    return turn.replaced_turn_id && ended == *turn.replaced_turn_id;
}

void turn_completed(RpcTurn& turn, const json::value& params, Decided& out) {
    // Must come first: a late end would otherwise report usage for the running turn and finish it.
    if (stale_end(turn, params)) return;
    std::optional<TurnPrice> price;
    if (turn.limit) {
        price = price_turn("codex", turn.model, TokenCounts{turn.meter.input, turn.meter.cached, turn.meter.output});
        turn.usage_reported = true;
    }
    // Without answer text the last commentary is shown in its place, so the chat does not stay
    // empty.
    if (!turn.text_seen)
        if (auto commentary = std::exchange(turn.last_commentary, std::nullopt))
            out.news.push_back(json::object{{"text", std::move(*commentary)}});
    out.news.push_back(priced_usage_news(turn.meter.input, turn.meter.output, price));

    const json::value* turn_record = json_member(params, "turn");
    const json::value* error = turn_record ? json_member(*turn_record, "error") : nullptr;
    const auto* message = error ? json_text(*error, "message") : nullptr;
    std::string text = message ? std::string(*message) : std::string(kChatGptStoppedText);
    // Any other status, also a missing one, ends the turn as a success.
    if (turn_record && json_text_or_empty(*turn_record, "status") == "failed") {
        // For a turn with a limit, a recognised API error is put into the program's own words;
        // otherwise the agent's message stays as it came.
        if (turn.limit)
            if (auto known = api_error_text("codex", text)) text = std::move(*known);
        out.finish = std::unexpected(std::move(text));
    } else {
        out.finish = RpcTurnOutcome();
    }
}

}  // namespace

// Returns nothing, rather than an empty text, when there is no error message, so callers can tell
// a failure from an empty result.
std::optional<std::string> codex_item_message(const json::value& item) {
    const auto* error = json_member(item, "error");
    const auto* message = error ? json_text(*error, "message") : nullptr;
    if (!message) return std::nullopt;
    return std::string(*message);
}

std::string codex_command_output(const json::value& item) {
    std::string output(json_text_or_empty(item, "aggregatedOutput"));
    const auto* code = json_member(item, "exitCode");
    std::optional<std::int64_t> exit_code;
    // The parser may hold a number as signed or unsigned, so both forms are read. An unsigned
    // value beyond the signed range gives no exit line.
    if (code && code->is_int64()) exit_code = code->get_int64();
    if (code && code->is_uint64() && std::in_range<std::int64_t>(code->get_uint64()))
        exit_code = static_cast<std::int64_t>(code->get_uint64());
    // Added for zero as well: the output "ok" with code 0 becomes "ok", a line break and "Exit
    // code 0".
    if (exit_code) output += "\nExit code " + std::to_string(*exit_code);
    return output;
}

json::object codex_mcp_result(const json::value& item, std::string_view tool, std::string_view state) {
    const auto* server = json_text(item, "server");
    const bool ours = server && *server == "quorvane";
    std::string out;
    // An error message takes the place of the result's content; the two are not combined.
    if (auto message = codex_item_message(item)) {
        out = std::move(*message);
    } else {
        const json::value* result = json_member(item, "result");
        const json::value* content = result ? json_member(*result, "content") : nullptr;
        out = content ? tool_output_text(*content) : std::string();
    }
    return tool_line(json_copy(item, "id"), tool, ours, json_copy(item, "arguments"), state, out, std::nullopt);
}

std::vector<std::string> codex_change_path(const json::value& changes) {
    return change_texts(changes, "path");
}

std::vector<std::string> codex_diff(const json::value& changes) {
    return change_texts(changes, "diff");
}

json::array codex_search_item(const json::value& results) {
    json::array links;
    if (!results.is_array()) return links;
    for (const auto& result : results.get_array()) {
        // Counts the links taken, so skipped results use up no room. The prefix test below lets
        // https through as well.
        if (links.size() >= kSearchLinks) break;
        const auto* url = json_text(result, "url");
        if (!url || url->size() < 4 || !std::string_view(*url).starts_with("http")) continue;
        links.push_back(json::object{{"title", json_copy(result, "title")}, {"url", *url}});
    }
    return links;
}

json::object codex_step_status(const json::value& entry) {
    json::value state = json_copy(entry, "status");
    // Renamed to the spelling codex_plan_steps uses, so that plans from both sources name this
    // state alike. Other states pass unchanged.
    if (state.is_string() && state.get_string() == "inProgress") state = "in_progress";
    return json::object{{"text", json_copy(entry, "step")}, {"state", std::move(state)}};
}

// Splits a commentary text into checklist entries and the remaining prose. "- [x] Build" followed
// by the line "Now testing" gives the entry "Build" as completed and the rest "Now testing". The
// bullet is optional, and several bullet characters in a row are accepted.
PlanSteps codex_plan_steps(std::string_view text) {
    PlanSteps steps;
    std::string rest;
    bool first_rest = true;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t newline = text.find('\n', start);
        std::string_view line = text.substr(start, newline == std::string_view::npos ? std::string_view::npos : newline - start);
        if (line.ends_with('\r')) line.remove_suffix(1);
        std::string_view mark = without_leading_space(line);
        while (!mark.empty() && (mark.front() == '-' || mark.front() == '*')) mark.remove_prefix(1);
        std::string_view after = without_leading_space(mark);
        std::string_view state;
        if (after.starts_with("[ ]")) state = "pending";
        else if (after.starts_with("[>]")) state = "in_progress";
        else if (after.starts_with("[x]") || after.starts_with("[X]")) state = "completed";
        if (!state.empty()) {
            // Each of the marks is three characters long, hence substr(3).
            steps.entries.push_back(json::object{{"text", std::string(trim_unicode_whitespace(after.substr(3)))},
                                                 {"state", state}});
        } else {
            // A flag instead of a test for an empty `rest`, because the first line of prose may
            // itself be blank. The whole line is added, so a bullet without a checkbox keeps its
            // dash.
            if (!first_rest) rest += '\n';
            rest += line;
            first_rest = false;
        }
        if (newline == std::string_view::npos) break;
        start = newline + 1;
    }
    steps.rest = std::string(trim_unicode_whitespace(rest));
    return steps;
}

// Marks the usage as reported for a turn with a limit, and prices it; without a limit the counts
// go out with no price. It reads and changes the turn, and token_usage calls it with the turn's
// lock held.
json::value price_codex_usage(RpcTurn& turn) {
    std::optional<TurnPrice> price;
    if (turn.limit) {
        price = price_turn("codex", turn.model, TokenCounts{turn.meter.input, turn.meter.cached, turn.meter.output});
        turn.usage_reported = true;
    }
    return priced_usage_news(turn.meter.input, turn.meter.output, price);
}

void codex_event(RpcAgent& agent, std::string_view method, const json::value& params) {
    const json::value no_thread;
    const auto* thread = json_member(params, "threadId");
    auto session = rpc_turn_lookup(agent, thread ? *thread : no_thread);
    if (!session) return;
    if (method == "turn/started") {
        const json::value* turn_record = json_member(params, "turn");
        const json::value* id = turn_record ? json_member(*turn_record, "id") : nullptr;
        codex_cancel_on_stop(agent, *session, id ? *id : no_thread);
    }

    HeldSink sink;
    {
        std::lock_guard guard(session->turn_lock);
        if (session->turn) sink.hold(session->turn->sink);
    }
    // The tool line goes out before the second pass, ahead of any other news from the same
    // notification.
    if (auto line = tool_news(method, params); line && sink) sink(std::move(*line));

    Decided decided;
    {
        std::lock_guard guard(session->turn_lock);
        // The lock was released between the passes, so the turn may have ended or been replaced.
        // It is looked up again and its sink taken anew.
        if (!session->turn || !session->turn->sink) return;
        RpcTurn& turn = *session->turn;
        sink.hold(turn.sink);
        const json::value item = json_copy(params, "item");
        if (method == "error") {
            if (!turn.limit) return;
            const json::value* error = json_member(params, "error");
            const auto* message = error ? json_text(*error, "message") : nullptr;
            auto known = api_error_text("codex", message ? std::string_view(*message) : std::string_view());
            // An unrecognised error does not end the turn here; its outcome is left to
            // turn/completed.
            if (!known) return;
            decided.cancel = true;
            decided.finish = std::unexpected(std::move(*known));
        } else if (method == "item/started") {
            item_started(turn, item, decided);
        } else if (method == "item/completed") {
            item_completed(turn, item, decided);
        } else if (method == "item/agentMessage/delta") {
            answer_delta(turn, params, decided);
        } else if (method == "item/reasoning/summaryTextDelta") {
            summary_delta(turn, params, decided);
        } else if (method == "turn/plan/updated") {
            json::array plan;
            if (const auto* entries = json_member(params, "plan"); entries && entries->is_array())
                for (const auto& entry : entries->get_array()) plan.push_back(codex_step_status(entry));
            // The whole plan is sent each time, and a missing list is sent as an empty plan.
            decided.news.push_back(json::object{{"plan", std::move(plan)}});
        } else if (method == "thread/tokenUsage/updated") {
            token_usage(turn, params, decided);
        } else if (method == "turn/completed") {
            turn_completed(turn, params, decided);
        }
    }
    // turn_lock is free again here, so a slow sink does not hold up others who need the turn. The
    // outcome comes last, after the news that belongs before it.
    for (auto& value : decided.news) sink(std::move(value));
    if (decided.cancel) rpc_cancel_turn(agent, *session);
    if (decided.finish) finish_rpc_turn(*session, std::move(*decided.finish));
}

// True means the line was a piece of answer text and is dealt with, even if it was dropped for
// want of a session, a turn or a sink, or as commentary. False means that it was not recognised
// and nothing has changed, so the caller can have it parsed in full.
bool codex_delta_line(RpcAgent& agent, std::string_view text) {
    AnswerDelta delta;
    if (!read_plain_answer_delta(text, delta)) {
        auto parsed = read_answer_delta(text);
        if (!parsed) return false;
        delta = *parsed;
    }
    std::optional<bool> separate;
    HeldSink sink;
    {
        // Both locks at once: the session is not held by a count of its own.
        std::lock_guard sessions(agent.sessions_lock);
        auto found = agent.sessions.find(delta.thread);
        if (found == agent.sessions.end() || !found->second) return true;
        RpcSession& session = *found->second;
        // Taken while sessions_lock is held. Code that needs both locks must take them in this
        // order, or two threads could block each other.
        std::lock_guard guard(session.turn_lock);
        if (!session.turn || !session.turn->sink) return true;
        separate = answer_piece(*session.turn, delta.has_item ? &delta.item : nullptr);
        if (!separate) return true;
        sink.hold(session.turn->sink);
    }
    if (*separate) sink(text_news("\n\n"));
    // The piece is copied into the news here, after both locks are released; the views in `delta`
    // are still good, as the caller's line outlives this call.
    sink(text_news(json::string_view(delta.delta)));
    return true;
}

}  // namespace qv
