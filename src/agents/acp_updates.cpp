/*
 * Turns one session update from the agent into news values and hands them to the sink of the
 * session's running turn. acp_update is the entry point: it first diverts message chunks of a
 * session being loaded into history, then sends tool news, newly finished pictures, changes of the
 * thinking step and last the news of the update's kind. The turn is shared state under turn_lock,
 * which is held for short stretches and released before the sink is called. A picture call takes a
 * snapshot of the picture folder, and later updates compare the folder with it. acp_own_call
 * records the calls admitted to our server, which standard_call looks up when their updates
 * arrive.
 */
#include "agents/acp_updates.h"

#include "agents/news.h"
#include "core/user_files.h"
#include "tools/pictures.h"
#include "util/json_member.h"
#include "util/text.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <optional>
#include <tuple>
#include <utility>

namespace qv {

namespace fs = std::filesystem;

namespace {

// Lower case, because picture_name lowers a file's extension before it compares.
constexpr std::string_view kPictureExtensions[] = {"png", "jpg", "jpeg", "webp"};
constexpr std::size_t kOwnServerLeast = 8;

// The first member of `keys` that is a text.
std::optional<std::string> first_text(const json::value& object, std::initializer_list<std::string_view> keys) {
    // The order of the keys decides, not the order in the object; a key whose member is no text is
    // passed over.
    for (auto key : keys)
        if (const auto* text = json_text(object, key)) return std::string(*text);
    return std::nullopt;
}

// The first member of `keys` that is present and not null.
json::value first_value(const json::value& object, std::initializer_list<std::string_view> keys) {
    for (auto key : keys)
        if (const auto* found = json_member(object, key); found && !found->is_null()) return *found;
    return nullptr;
}

bool blank(std::string_view text) {
    return trim_unicode_whitespace(text).empty();
}

// Sets `loading` whenever the session has an entry in agent.loads, even for an update it doesn't
// store, since acp_update must drop those too. Otherwise `loading` keeps the caller's value.
void gather_history(RpcAgent& agent, std::string_view session_id, std::string_view kind, const json::value& update,
                    bool& loading) {
    std::lock_guard guard(agent.loads_lock);
    auto found = agent.loads.find(session_id);
    if (found == agent.loads.end()) return;
    loading = true;
    const bool agent_text = kind == "agent_message_chunk";
    if (!agent_text && kind != "user_message_chunk") return;
    const json::value* content = json_member(update, "content");
    const auto* text = content ? json_text(*content, "text") : nullptr;
    if (!text) return;
    found->second.push_back(LoadedPiece{agent_text ? LoadedRole::Agent : LoadedRole::User, std::string(*text)});
}

// The key of a tool call id in a turn's own calls.
std::string call_key(const json::value& id) { return write_json(id); }

// The agent's own name for a call of the standard shape, when it gives one
// apart from the title (Claude Code's adapter: "_meta"."claudeCode"."toolName").
std::optional<std::string> agent_tool_name(const json::value& update) {
    const auto* meta = json_member(update, "_meta");
    if (!meta || !meta->is_object()) return std::nullopt;
    // A "toolName" directly in "_meta" wins; after it comes the first non-empty one found a single
    // level deeper, whatever the key of the object that holds it.
    if (const auto* name = json_text(*meta, "toolName"); name && !name->empty()) return std::string(*name);
    for (const auto& member : meta->get_object())
        if (const auto* name = json_text(member.value(), "toolName"); name && !name->empty()) return std::string(*name);
    return std::nullopt;
}

// Name and owner of a call of the standard shape: ours by the permission
// rule's exact names (or because it let this call through), else the
// agent's own tool name, else its title.
std::pair<std::string, bool> standard_call(RpcSession& session, const json::value& update) {
    if (session.server_name)
        if (auto own = rpc_own_tool(update, *session.server_name)) return {std::move(*own), true};
    {
        // own_calls is filled by acp_own_call under the same lock. The key is the id written as
        // JSON, so the number 7 and the text "7" stay apart.
        std::lock_guard guard(session.turn_lock);
        if (session.turn) {
            auto found = session.turn->own_calls.find(call_key(json_copy(update, "toolCallId")));
            if (found != session.turn->own_calls.end()) return {found->second, true};
        }
    }
    if (auto name = agent_tool_name(update)) return {std::move(*name), false};
    // The title may be empty as well; tool_news then treats the update as a change to a call that
    // was already shown.
    return {std::string(json_text_or_empty(update, "title")), false};
}

// The `tool` news of a "tool_call" or "tool_call_update", if any.
std::optional<json::value> tool_news(RpcSession& session, const json::value& update) {
    // Three shapes are told apart: the agent's wrapper for server tools, a call that carries its
    // own "name", and the standard shape, whose name standard_call works out.
    const json::value args = json_copy(update, "args");
    const auto raw_name = json_text_or_empty(update, "name");
    std::string name;
    json::value input;
    bool own = false;
    if (raw_name == "call_mcp_tool") {
        name = first_text(args, {"ToolName", "toolName", "tool_name", "Name"})
                   .value_or(std::string(kOwnToolFallbackName));
        input = first_value(args, {"Arguments", "arguments", "Args", "args", "Input"});
        // The prefix decides, so a server called "quorvane-2" counts as ours too, while a call
        // without a ServerName text doesn't.
        const auto* server = json_text(args, "ServerName");
        own = server && server->size() >= kOwnServerLeast && std::string_view(*server).starts_with("quorvane");
    } else if (json_text(update, "name")) {
        name = raw_name;
        input = args.is_null() ? json_copy(update, "rawInput") : args;
    } else {
        std::tie(name, own) = standard_call(session, update);
        input = args.is_null() ? json_copy(update, "rawInput") : args;
    }
    const auto status = json_text_or_empty(update, "status");
    // Whatever is neither "failed" nor "completed", a missing status included, counts as still
    // running.
    const std::string_view state = status == "failed" ? "failed" : status == "completed" ? "done" : "run";
    const json::value* content = json_member(update, "content");
    const std::string output = content && !content->is_null() ? tool_output_text(*content)
                                                              : tool_output_text(json_copy(update, "rawOutput"));
    const json::value id = json_copy(update, "toolCallId");
    // With a name the whole tool line is sent, even for a later update of the same call; a quiet
    // tool gives no news in any state.
    if (!name.empty()) {
        if (rpc_quiet_tool(name)) return std::nullopt;
        return json::object{{"tool", tool_line(id, name, own, input, state, output, std::nullopt)}};
    }
    // Without a name there is only a change to report, tied to the earlier line by its id. A
    // running state adds nothing, so only an end is sent, with output when it isn't blank.
    if (state == "run") return std::nullopt;
    json::object value{{"id", id}, {"state", state}};
    if (!blank(output)) value["out"] = tool_text_value(output, kToolOutputLimit);
    return json::object{{"tool", std::move(value)}};
}

// A query "tides" with the domain "example.org" reads "tides on example.org".
std::string search_text(const json::value& args) {
    std::string text(json_text_or_empty(args, "query"));
    if (const auto* domain = json_text(args, "domain"); domain && !domain->empty())
        text += " on " + std::string(*domain);
    return text;
}

json::array steps_plan(const json::value& args) {
    json::array plan;
    if (const auto* steps = json_member(args, "steps"); steps && steps->is_array()) {
        for (const auto& entry : steps->get_array()) {
            json::value state = json_copy(entry, "status");
            // The agent's "done" becomes "completed"; other states pass through as they are.
            if (state.is_string() && state.get_string() == "done") state = "completed";
            plan.push_back(json::object{{"text", json_copy(entry, "title")}, {"state", std::move(state)}});
        }
    }
    return plan;
}

bool makes_a_picture(std::string_view name, const json::value& args) {
    if (name == "generate_image") return true;
    // The whole argument value is searched as lower-case JSON, so "image" counts in a key as well
    // as in a text, as in {"Prompt":"Draw an IMAGE"}.
    return name == "invoke_subagent" && ascii_lower(write_json(args)).find("image") != std::string::npos;
}

// Gives at most one value per update. Thought chunks get none here, because acp_update sends their
// steps itself.
std::optional<json::value> kind_news(RpcSession& session, std::string_view kind, const json::value& update) {
    const auto name = json_text_or_empty(update, "name");
    const json::value args = json_copy(update, "args");
    if (kind == "plan") {
        json::array plan;
        if (const auto* entries = json_member(update, "entries"); entries && entries->is_array())
            for (const auto& entry : entries->get_array())
                plan.push_back(json::object{{"text", json_copy(entry, "content")}, {"state", json_copy(entry, "status")}});
        return json::object{{"plan", std::move(plan)}};
    }
    if (kind == "tool_call") {
        if (makes_a_picture(name, args)) {
            {
                std::lock_guard guard(session.turn_lock);
                // Only the first picture call of a turn takes the snapshot. Taking it again at a
                // second call would mark pictures of the first one as seen before they were
                // reported.
                if (session.turn && !session.turn->seen_pictures) {
                    std::set<std::string> seen;
                    for (const auto& file : gemini_brain_folder(session.id)) seen.insert(file.string());
                    session.turn->seen_pictures = std::move(seen);
                }
            }
            // The step's id comes from the session, not from the call, so that acp_picture_items
            // can close it without knowing which call made the picture.
            return json::object{{"status", kMakingPictureText},
                                {"step", json::object{{"id", "make" + session.id}, {"kind", "make"}, {"text", ""}}}};
        }
        if (name == "update_steps") return json::object{{"status", "Working"}, {"plan", steps_plan(args)}};
        // tool_news has already sent this call's line, so it gets neither a status nor a step.
        if (name == "call_mcp_tool") return std::nullopt;
        // The step carries the call's id, and the "tool_call_update" branch below closes it by
        // that id once the call ends.
        if (name == "search_web")
            return json::object{{"status", kSearchingWebText},
                                {"step", json::object{{"id", json_copy(update, "toolCallId")},
                                                      {"kind", "web"},
                                                      {"text", search_text(args)}}}};
        return json::object{{"status", "Working"}};
    }
    if (kind == "tool_call_update") {
        const auto status = json_text_or_empty(update, "status");
        if (name == "call_mcp_tool" || (status != "failed" && status != "completed")) return std::nullopt;
        return json::object{{"step", json::object{{"id", json_copy(update, "toolCallId")}, {"done", true}}}};
    }
    if (kind == "usage_update") {
        const auto* tokens = json_member(update, {"_meta", "antigravity", "turnUsage", "outputTokens"});
        if (auto count = json_unsigned(tokens)) return json::object{{"tokens", *count}};
        return std::nullopt;
    }
    if (kind == "agent_message_chunk") {
        const json::value* content = json_member(update, "content");
        if (const auto* text = content ? json_text(*content, "text") : nullptr) return json::object{{"text", *text}};
    }
    return std::nullopt;
}

bool ends_with_bytes(std::string_view data, std::string_view tail) {
    return data.size() >= tail.size() && data.substr(data.size() - tail.size()) == tail;
}

// `count` bytes of the open file from `offset`.
bool read_at(int fd, std::size_t offset, std::size_t count, std::string& bytes) {
    // pread may give fewer bytes than asked, so the loop goes on from what it has. An interrupted
    // read is tried again; an end of file before `count` bytes, as when the file shrank after its
    // size was taken, gives false.
    bytes.assign(count, '\0');
    std::size_t have = 0;
    while (have < count) {
        const ssize_t got = ::pread(fd, bytes.data() + have, count - have, static_cast<off_t>(offset + have));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        have += static_cast<std::size_t>(got);
    }
    return true;
}

bool picture_name(std::string_view name) {
    // A name that merely starts with its dot, such as ".png", has no extension here; "a.PNG"
    // passes.
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return false;
    const std::string extension = ascii_lower(name.substr(dot + 1));
    return std::find(std::begin(kPictureExtensions), std::end(kPictureExtensions), extension) !=
           std::end(kPictureExtensions);
}

// A session's picture folder, open for listing and for its files.
struct PictureFolder {
    FolderListing listing;
    fs::path path;
};

// The brain folder is taken as it stands; the session's own folder in it,
// which the agent makes, is entered only when it is no link.
std::optional<PictureFolder> open_picture_folder(std::string_view session_id) {
    if (session_id.empty()) return std::nullopt;
    // The id becomes a folder name beneath the brain folder, so a slash or a dot, as in "../x",
    // must not get through.
    for (char c : session_id)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return std::nullopt;
    auto home = agent_home_folder();
    if (!home) return std::nullopt;
    const fs::path brain = *home / ".gemini" / "quorvane-cli" / "brain";
    auto dir = open_checked_folder(brain);
    if (!dir) return std::nullopt;
    FolderListing listing = list_beneath(dir->get(), std::string(session_id));
    if (!listing) return std::nullopt;
    return PictureFolder{std::move(listing), brain / std::string(session_id)};
}

// The names in the folder with a picture's extension, sorted.
std::vector<std::string> picture_names(PictureFolder& folder) {
    std::vector<std::string> names;
    ::rewinddir(folder.listing.get());
    while (const dirent* entry = ::readdir(folder.listing.get())) {
        const std::string_view name = entry->d_name;
        if (name != "." && name != ".." && picture_name(name)) names.emplace_back(name);
    }
    // readdir promises no order; sorting makes pictures found together come out in the same order
    // each time.
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace

bool picture_file_finished(int folder, const std::string& name) {
    // The agent writes this folder: a link in it could show a picture from
    // anywhere, and a FIFO would hold the connection's reader for good.
    auto file = open_beneath(folder, name, O_RDONLY | O_NONBLOCK);
    if (!file) return false;
    struct stat info {};
    // The open file is examined, not its name, so the type and size belong to the very file whose
    // bytes are read below.
    if (::fstat(file->get(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
    if (info.st_size < 2 || static_cast<std::uintmax_t>(info.st_size) > kPictureReadLimit) return false;
    const auto size = static_cast<std::size_t>(info.st_size);
    // Eight bytes cover the longest end mark and also the RIFF tag with its length. For 1,000
    // bytes the head is bytes 0 to 7 and the tail 992 to 999; in a file shorter than eight bytes
    // both are the whole file.
    const std::size_t edge = std::min<std::size_t>(size, 8);
    std::string head, tail;
    if (!read_at(file->get(), 0, edge, head) || !read_at(file->get(), size - edge, edge, tail)) return false;
    if (ends_with_bytes(tail, "\xFF\xD9")) return true;
    if (ends_with_bytes(tail, std::string_view("IEND\xAE\x42\x60\x82", 8))) return true;
    // A WebP is whole once its RIFF length covers the file.
    if (head.size() == 8 && head.starts_with("RIFF")) {
        std::uint64_t length = 0;
        // The length is stored lowest byte first, hence the loop from the last byte down. It
        // leaves out the eight bytes of tag and length: bytes E0 03 00 00 give 992, which fits a
        // file of 1,000 bytes.
        for (int i = 3; i >= 0; --i) length = (length << 8) | static_cast<unsigned char>(head[4 + i]);
        return length + 8 == static_cast<std::uint64_t>(size);
    }
    return false;
}

// "red_fox_1712.png" becomes "red_fox_1712", then "red_fox", then "red fox". A name of digits
// alone gives an empty caption.
std::string picture_caption(const fs::path& file) {
    std::string name = file.filename().string();
    if (auto dot = name.rfind('.'); dot != std::string::npos && dot > 0) name.resize(dot);
    while (!name.empty() && (std::isdigit(static_cast<unsigned char>(name.back())) || name.back() == '_')) name.pop_back();
    std::replace(name.begin(), name.end(), '_', ' ');
    return name;
}

// Goes by names alone, so files still being written are listed too; picture_file_finished is a
// separate check.
std::vector<fs::path> gemini_brain_folder(std::string_view session_id) {
    std::vector<fs::path> files;
    if (auto folder = open_picture_folder(session_id))
        for (const auto& name : picture_names(*folder)) files.push_back(folder->path / name);
    return files;
}

void acp_picture_items(RpcSession& session, const NewsSink& sink) {
    // Gathered under the lock and reported after it is released, so that the sink doesn't run
    // while turn_lock is held.
    std::vector<fs::path> found;
    {
        std::lock_guard guard(session.turn_lock);
        // Before the turn's first picture call there is no snapshot, and the folder isn't looked
        // at.
        if (!session.turn || !session.turn->seen_pictures) return;
        auto& seen = *session.turn->seen_pictures;
        if (auto folder = open_picture_folder(session.id)) {
            for (const auto& name : picture_names(*folder)) {
                fs::path file = folder->path / name;
                // An unfinished file is left out of `seen`, which is what lets a later call look
                // at it again.
                if (seen.contains(file.string()) || !picture_file_finished(dirfd(folder->listing.get()), name)) continue;
                seen.insert(file.string());
                found.push_back(std::move(file));
            }
        }
        session.turn->pictures_made += found.size();
    }
    if (!sink) return;
    for (const auto& file : found)
        sink(json::object{{"new_picture", json::object{{"file", file.string()}, {"name", picture_caption(file)}}},
                          {"step", json::object{{"id", "make" + session.id}, {"done", true}}}});
}

void acp_own_call(RpcSession& session, const json::value& call, std::string name) {
    const json::value id = json_copy(call, "toolCallId");
    NewsSink sink;
    {
        std::lock_guard guard(session.turn_lock);
        if (!session.turn) return;
        // Recorded before the checks for a sink and a quiet tool, so standard_call knows the call
        // even when no line is shown for it. A repeated id takes the newer name.
        session.turn->own_calls.insert_or_assign(call_key(id), name);
        sink = session.turn->sink;
    }
    if (!sink || rpc_quiet_tool(name)) return;
    const json::value input = json_copy(call, "rawInput");
    sink(json::object{{"tool", tool_line(id, name, true, input, "run", std::nullopt, std::nullopt)}});
}

void acp_update(RpcAgent& agent, const json::value& params) {
    const json::value update = json_copy(params, "update");
    const auto kind = json_text_or_empty(update, "sessionUpdate");
    const json::value no_id;
    const auto* session_id = json_member(params, "sessionId");
    if (session_id && session_id->is_string()) {
        bool loading = false;
        gather_history(agent, session_id->get_string(), kind, update, loading);
        if (loading) return;
    }
    auto session = rpc_turn_lookup(agent, session_id ? *session_id : no_id);
    if (!session) return;
    // A copy of the sink lets news go out without the lock. The turn may end meanwhile, so each
    // later step that needs it takes the lock and checks for it again.
    NewsSink sink;
    {
        std::lock_guard guard(session->turn_lock);
        if (session->turn) sink = session->turn->sink;
    }
    if (!sink) return;
    // Some agents begin every answer with an empty piece of text; it says nothing.
    if (kind == "agent_message_chunk" || kind == "agent_thought_chunk") {
        const json::value* content = json_member(update, "content");
        const auto* text = content ? json_text(*content, "text") : nullptr;
        // Returning here also keeps an empty piece from closing the open thinking step further
        // down.
        if (text && text->empty()) return;
    }

    if (kind == "tool_call" || kind == "tool_call_update")
        if (auto tool = tool_news(*session, update)) sink(std::move(*tool));

    // Runs for updates of whatever kind, since a picture may be finished at any time. It comes
    // before kind_news, so the update that starts the first picture call finds no snapshot yet and
    // reports nothing.
    acp_picture_items(*session, sink);

    if (kind == "tool_call" || kind == "agent_message_chunk" || kind == "agent_thought_chunk") {
        std::optional<std::string> new_id;
        // Thought chunks with the same messageId share one step; for the other two kinds new_id
        // stays empty, which means no step should be open.
        if (kind == "agent_thought_chunk") new_id = "think-" + std::string(json_text_or_empty(update, "messageId"));
        std::optional<std::string> closed;
        {
            std::lock_guard guard(session->turn_lock);
            if (session->turn) {
                auto& open = session->turn->thinking_step;
                // With "think-a" open, a thought of message "b" closes "think-a" and opens
                // "think-b"; an answer piece or a tool call closes it and leaves none open.
                // Another thought of "a" changes nothing.
                if (open && open != new_id) {
                    closed = std::exchange(open, new_id);
                } else if (!open && new_id) {
                    open = new_id;
                }
            }
        }
        // Sent before the new piece, so the old step is done by the time the next one begins.
        if (closed) sink(json::object{{"step", json::object{{"id", *closed}, {"done", true}}}});
        if (kind == "agent_thought_chunk") {
            const json::value* content = json_member(update, "content");
            if (const auto* text = content ? json_text(*content, "text") : nullptr)
                sink(json::object{{"step", json::object{{"id", *new_id}, {"kind", "think"}, {"more", *text}}}});
        }
    }

    if (auto value = kind_news(*session, kind, update)) sink(std::move(*value));
}

}  // namespace qv
