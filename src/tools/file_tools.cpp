/*
 * Routes one tool call to the code that runs it and passes that code's answer back.
 * file_tools_task holds the call by value in its coroutine frame, and the handlers here borrow it
 * by reference, so each must be awaited before the task returns. Skill and screen services are
 * read from set-once slots of FilesState at call time; an unset slot gives an error answer.
 */
#include "tools/file_tools.h"

#include "tools/app_tools.h"
#include "tools/catalogue.h"
#include "tools/change_tools.h"
#include "tools/command_runner.h"
#include "tools/note_tool.h"
#include "tools/read_tools.h"
#include "util/runtime.h"

#include <array>
#include <string_view>

namespace qv {

namespace {

constexpr std::string_view kNoSuchTool = kNoSuchToolText;

bool one_of(std::string_view name, std::initializer_list<std::string_view> names) {
    for (auto candidate : names)
        if (name == candidate) return true;
    return false;
}

// Everything but run_command goes on unchanged. A run_command without a name is passed on with an
// empty one.
asio::awaitable<ToolAnswer> change_tools(const FileToolCall& call) {
    if (call.name != "run_command") co_return co_await file_change_tool(call);
    CommandRun run{.files = call.files,
                   .folder = call.session->folder,
                   .live = call.live,
                   .call_stop = call.call_stop,
                   .name = arg_str(call.arguments, "name").value_or("")};
    co_return co_await run_command_tool(std::move(run));
}

// The step of a skill or app tool that ran without a card: the arguments
// that name what it opened, in one line.
void skill_and_app_step(const FileToolCall& call, bool app) {
    std::string text;
    // The order of this list decides the order in the line, not the order of the arguments. With
    // server "mail" and tool "send" the text is "mail send"; absent keys leave no gap.
    for (std::string_view key : {"name", "server", "tool", "path"})
        if (auto value = arg_str(call.arguments, key)) {
            if (!text.empty()) text += ' ';
            text += *value;
        }
    step_news(*call.live, *call.files, app ? "app" : "skill", text);
}

// use_skill and skill_file: the skill's text, or the sentence why not.
asio::awaitable<ToolAnswer> skill_tool(const FileToolCall& call, const SkillTexts& skills) {
    const std::string name = arg_str(call.arguments, "name").value_or("");
    const std::string path = arg_str(call.arguments, "path").value_or("");
    // The captures are references into this coroutine's frame, which stays alive while the
    // co_await below waits for the read.
    auto read = [&]() -> std::expected<std::string, std::string> {
        if (call.name == "use_skill") return skills.open(name);
        return skills.file(name, path);
    };
    auto text = co_await call.files->runtime.run_blocking(read);
    if (!text) co_return ToolAnswer{true, std::move(text.error())};
    co_return ToolAnswer{false, std::move(*text)};
}

asio::awaitable<ToolAnswer> skill_and_app_tools(const FileToolCall& call) {
    constexpr std::string_view kNotReady = "Skills are not ready";
    // This gate holds for the app tools too, though they don't use the skill texts.
    if (!skills_summary(*call.files).ready) co_return ToolAnswer{true, std::string(kNotReady)};
    const bool app = call.name.starts_with("mcp");
    if (!app) {
        // The local pointer keeps the SkillTexts alive while skill_tool works with a reference to
        // it.
        auto skills = call.files->skill_texts.get();
        if (!skills || !skills->open || !skills->file) co_return ToolAnswer{true, std::string(kNotReady)};
        status_news(*call.live, "Opening the skill " + arg_str(call.arguments, "name").value_or(""));
        ToolAnswer answer = co_await skill_tool(call, *skills);
        if (!answer.error) skill_and_app_step(call, false);
        co_return answer;
    }
    status_news(*call.live, "Using " + arg_str(call.arguments, "server").value_or("an app"));
    AppToolResult result = co_await app_tool(call);
    // A call that went through a card gets no second step here, and a failed one gets none at all.
    if (!result.answer.error && !result.through_card) skill_and_app_step(call, app);
    co_return result.answer;
}

// The screen assistant checks the lines, asks where it must and runs them.
asio::awaitable<ToolAnswer> screen_do_tool(const FileToolCall& call) {
    // Held until the awaited run ends, so the stored function and whatever it captured outlive the
    // coroutine it started.
    auto screen = call.files->screen.get();
    if (!screen || !screen->screen_do) co_return ToolAnswer{true, std::string(kNoSuchTool)};
    auto running = screen->screen_do(call.files, call.session->pane, call.live, call.call_stop, call.arguments);
    co_return co_await std::move(running);
}

}  // namespace

asio::awaitable<ToolAnswer> file_tools_task(FileToolCall call) {
    const std::string_view name = call.name;
    // Tested before the folder check, so a session without a folder can use it too. With screen
    // help off, the name falls through to the unknown-tool answer.
    if (name == "screen_do" && pane_screen_on(*call.files, call.session->pane)) co_return co_await screen_do_tool(call);
    const bool pane_tool = one_of(name, {"use_skill", "skill_file", "mcp_tools", "mcp_call", "suggest_note"});
    // Without a folder, read_file is answered like an unknown name, while use_skill goes on.
    if (!call.session->has_folder && !pane_tool) co_return ToolAnswer{true, std::string(kNoSuchTool)};
    if (one_of(name, {"list_files", "search_files", "read_file"})) co_return co_await folder_reading_tool(call);
    if (one_of(name, {"edit_file", "write_file", "delete_file", "run_command"})) co_return co_await change_tools(call);
    if (one_of(name, {"use_skill", "skill_file", "mcp_tools", "mcp_call"})) co_return co_await skill_and_app_tools(call);
    if (name == "suggest_note") co_return co_await suggest_note(call);
    co_return ToolAnswer{true, std::string(kNoSuchTool)};
}

}  // namespace qv
