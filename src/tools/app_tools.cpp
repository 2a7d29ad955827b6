/*
 * Answers a model's requests to list the tools of a connected server or to call one of them. A
 * call is first matched against the server's own listing; then it either runs at once, when the
 * user has given a lasting yes to a read-only tool, or waits on a card for an answer. The card's
 * id links the waiting card, the user's "always" and the closing card. Work on the settings goes
 * through run_blocking to keep it off the coroutine's thread.
 */
#include "tools/app_tools.h"

#include "tools/approval.h"
#include "tools/diff.h"
#include "tools/read_tools.h"
#include "util/json_member.h"
#include "util/runtime.h"
#include "util/text.h"
#include "util/uuid.h"

#include <cstdio>

namespace qv {

namespace {

constexpr std::string_view kRefused = "The user refused this. It did not run. Do not try it another way.";
constexpr std::string_view kStopped = kStoppedNothingWritten;

ToolAnswer failure(std::string text) { return ToolAnswer{true, std::move(text)}; }


// Whether the user allowed this read-only tool for good while the server
// kept the configuration it has now. Blocking: it reads settings.json.
bool allowed_for_good(const AppServers& apps, const std::string& server, const std::string& tool) {
    // The configuration is read anew at each question, so a server that was removed since the yes
    // is no longer found and the user is asked again.
    const std::vector<McpServer> configured = apps.configured ? apps.configured() : std::vector<McpServer>();
    auto found = find_tool_server(configured, server);
    if (!found || !apps.store) return false;
    auto approvals = read_setting(*apps.store, "tools_ok");
    const json::value* entry = approvals ? json_member(*approvals, found->name) : nullptr;
    const json::string* hash = json_text(entry, "is");
    // The stored hash ties the yes to the configuration it was given for: once that changes, the
    // hashes differ and the tools listed under the old one no longer count.
    return hash && *hash == tools_hash(*found) && json_holds_text(json_array(entry, "tools"), tool);
}

// Takes the card's id out of the list of "always" answers; true when it was there.
bool answered_always(FilesState& files, const std::string& id) {
    // Erasing while testing uses up the answer, so one "always" is seen by one call.
    std::lock_guard guard(files.always_allowed_lock);
    return files.always_allowed.erase(id) > 0;
}

// `always` tells whether the card may offer a lasting yes; the callers pass whether the tool is
// read-only. Waiting, refused and done cards of one call share the id, so the later ones can
// replace the first.
json::object tool_card(const std::string& id, const std::string& file, bool always, std::string_view state,
                       json::value diff) {
    return json::object{{"change", json::object{{"id", id},
                                                {"file", file},
                                                {"act", "tool"},
                                                {"always", always},
                                                {"state", state},
                                                {"diff", std::move(diff)}}}};
}

// The references to `apps` here and in the other coroutines stay valid because app_tool holds its
// copy in its own frame until they finish.
asio::awaitable<ToolAnswer> call_tool(const AppServers& apps, std::string server, std::string tool,
                                      json::object arguments, CancelToken stop) {
    if (!apps.call) co_return failure(no_server_text(server));
    ToolCallText said = co_await apps.call(std::move(server), std::move(tool), std::move(arguments), std::move(stop));
    co_return ToolAnswer{said.failed, std::move(said.text)};
}

asio::awaitable<std::expected<json::array, std::string>> tools_of(const AppServers& apps, std::string server) {
    if (!apps.tools) co_return std::unexpected(no_server_text(server));
    co_return co_await apps.tools(std::move(server));
}

asio::awaitable<AppToolResult> mcp_call(const FileToolCall& call, const AppServers& apps) {
    FilesState& files = *call.files;
    const std::string server = arg_str(call.arguments, "server").value_or("");
    const std::string tool = arg_str(call.arguments, "tool").value_or("");
    const json::value* given = json_member(call.arguments, "arguments");
    // Arguments that are missing or not an object become an empty object, so the server is always
    // sent an object.
    json::object arguments = given && given->is_object() ? given->get_object() : json::object();

    auto tools = co_await tools_of(apps, server);
    if (!tools) co_return AppToolResult{failure(std::move(tools.error()))};
    // Points into `tools`, which therefore has to stay unchanged while `chosen` is in use.
    const json::value* chosen = nullptr;
    for (const auto& listed : *tools) {
        if (const json::string* name = json_text(listed, "name"); name && *name == tool) {
            chosen = &listed;
            break;
        }
    }
    if (!chosen) co_return AppToolResult{failure(server + " has no tool called " + tool + ". Call mcp_tools first.")};
    // The hint comes from the server's own listing. A tool that does not carry it is asked about
    // each time, since neither the shortcut below nor a lasting yes applies to it.
    const bool read_only = json_true(json_member(*chosen, "annotations"), "readOnlyHint");
    // A stopped answer or call gives up the server's request too.
    const StopSignals stop(*call.live, call.call_stop);

    if (read_only) {
        auto check = [&apps, &server, &tool] { return allowed_for_good(apps, server, tool); };
        // Awaited before the locals go away, which is what lets `check` capture them by reference.
        if (co_await files.runtime.run_blocking(check)) {
            ToolAnswer answer = co_await call_tool(apps, server, tool, std::move(arguments), stop.both);
            co_return AppToolResult{std::move(answer)};
        }
    }

    const std::string id = new_uuid();
    const std::string file = server + ": " + tool;
    // The card shows the arguments as indented JSON in the form of diff rows, so the user sees
    // what would be sent before answering.
    json::array rows = context_rows(write_json(given ? *given : json::value(), JsonStyle::Indented));
    json::object waiting = tool_card(id, file, read_only, "waiting", std::move(rows));
    const bool yes = co_await wait_for_card(files, call.live, stop.both, id, std::move(waiting), false);
    // Taken out whatever the answer was, so that no id is left behind in the list after a refusal.
    const bool always = answered_always(files, id);
    const NewsSink& tell = call.live->tell;
    if (!yes) {
        if (tell) tell(tool_card(id, file, read_only, "refused", nullptr));
        // Not marked as failed: the text itself tells the model to leave it. The second member is
        // true on each path that went through a card and is left out on those that did not.
        co_return AppToolResult{ToolAnswer{false, std::string(kRefused)}, true};
    }
    // An "always" for a tool that is not read-only counts as a yes for this one call.
    if (read_only && always && apps.store) {
        auto approve = [&apps, &server, &tool] {
            const std::vector<McpServer> configured = apps.configured ? apps.configured() : std::vector<McpServer>();
            // Not being able to keep the answer only means asking again next time.
            if (auto kept = approve_server_tools(*apps.store, configured, server, tool); !kept)
                std::fprintf(stderr, "quorvane: the lasting yes to %s of %s was not kept: %s\n", tool.c_str(),
                             server.c_str(), kept.error().c_str());
        };
        co_await files.runtime.run_blocking(approve);
    }
    // "done" closes the card once it is answered; the tool itself runs only after this.
    if (tell) tell(tool_card(id, file, read_only, "done", nullptr));
    // A stop can arrive while the lasting yes is being stored, so it is tested once more right
    // before the call goes out.
    if (stop.both.is_cancelled()) co_return AppToolResult{ToolAnswer{false, std::string(kStopped)}, true};
    ToolAnswer answer = co_await call_tool(apps, server, tool, std::move(arguments), stop.both);
    co_return AppToolResult{std::move(answer), true};
}

}  // namespace

// Each tool gives its name and description, then an indented line with its input schema. A tool
// "find" described as " Finds text " starts with "find: Finds text", followed by "  arguments: "
// and the schema as JSON.
std::string tools_listing(const json::array& tools) {
    if (tools.empty()) return "This server has no tools.";
    std::string out;
    for (const auto& tool : tools) {
        if (!out.empty()) out += '\n';
        out += std::string(json_text_or_empty(tool, "name")) + ": " +
               std::string(trim_unicode_whitespace(json_text_or_empty(tool, "description"))) +
               "\n  arguments: " + write_json(json_copy(tool, "inputSchema"));
    }
    return out;
}

asio::awaitable<AppToolResult> app_tool(const FileToolCall& call) {
    auto slot = call.files->app_servers.get();
    // A copy, so that this call keeps the same callbacks to its end even if the slot gets other
    // servers meanwhile. An empty slot gives default servers, which the helpers above answer with
    // the no-server text.
    const AppServers apps = slot ? *slot : AppServers{};
    if (call.name == "mcp_call") co_return co_await mcp_call(call, apps);
    // Any name other than mcp_call is treated as a request for the listing.
    std::string server = arg_str(call.arguments, "server").value_or("");
    auto tools = co_await tools_of(apps, std::move(server));
    if (!tools) co_return AppToolResult{failure(std::move(tools.error()))};
    co_return AppToolResult{ToolAnswer{false, tools_listing(*tools)}};
}

}  // namespace qv
