/*
 * Routes one tool call by its name, the session's kind and whether the session has a folder.
 * Checklist, picture and browser calls are carried out here, while the others become tickets
 * through run_with_ticket. The order of the tests in tool_dispatch matters: tools that work
 * without a folder come first, then the folder check, then the rest. Checklist, picture and
 * browser calls first look up the live answer they belong to and are refused without one; its
 * `tell` carries news to the chat and its `stop` ends long waits. Expected failures travel as the
 * error text of a ContentResult.
 */
#include "tools/dispatch.h"

#include "core/store.h"
#include "tools/catalogue.h"
#include "tools/pictures.h"
#include "tools/sessions.h"
#include "tools/tickets.h"
#include "util/base64.h"
#include "util/cancel.h"
#include "util/json_member.h"
#include "util/os_error.h"
#include "util/runtime.h"
#include "util/text.h"

#include <cerrno>

namespace qv {

namespace {

constexpr std::string_view kNoSuchTool = kNoSuchToolText;
constexpr std::string_view kNotWaiting = "The user is not waiting for an answer right now.";
constexpr std::string_view kToolsClosed = kToolsClosedText;
constexpr std::string_view kBrowserClosed = "The user is not waiting for an answer right now, so the browser is closed.";
constexpr std::string_view kStopped = kToolStoppedText;

ContentResult failure(std::string_view text) { return std::unexpected(std::string(text)); }


// Sends the whole list each time, so a call with no usable steps sends an empty plan. Without a
// `tell` the agent still gets "Shown.".
ContentResult checklist(FilesState& files, const ToolSession& session, const json::value& arguments) {
    auto live = current_live_answer(files, session);
    if (!live) return failure(kNotWaiting);
    if (live->tell) live->tell(json::object{{"plan", checklist_steps(arguments)}});
    return json::array{text_item("Shown.")};
}

// Blocking work whose failure must not escape: a failure is logged, and
// the tool ended without a result. Callers name their lambda before the
// co_await: g++ 12 can destroy a lambda temporary of a co_await expression
// twice. `name` is a tool's name, always a literal.
template <class F>
asio::awaitable<ContentResult> blocking_tool(Runtime& runtime, std::string_view name, F work) {
    auto working = runtime.settle_blocking(std::string(name), std::move(work), std::string(kStopped));
    co_return co_await std::move(working);
}

// Checks the prompt, copies the named pictures into the picture store, hands the copies to the
// picture maker, then reads the made file back for the agent. File work runs as blocking work, so
// the coroutine's executor is not held up.
asio::awaitable<ContentResult> make_picture(std::shared_ptr<FilesState> files, std::shared_ptr<ToolSession> session,
                                            json::value arguments) {
    auto live = current_live_answer(*files, *session);
    if (!live) co_return failure(kNotWaiting);
    auto prompt = json_optional_text(arguments, "prompt");
    std::string trimmed = prompt ? std::string(trim_unicode_whitespace(*prompt)) : std::string();
    if (trimmed.empty()) co_return failure("Give a prompt");
    std::vector<std::string> wanted;
    if (const auto* list = json_array(arguments, "files"))
        for (const auto& element : *list) {
            // Only strings use up a place: [1, "a", "b", "c", "d", "e"] gives a to d.
            if (wanted.size() == kPictureMakerFiles) break;
            if (element.is_string()) wanted.emplace_back(element.get_string());
        }
    std::vector<std::string> pictures;
    // A session of kind "draw" has its file list ignored rather than refused.
    if (session->kind != "draw" && !wanted.empty()) {
        auto copy_all = [&]() -> std::expected<std::vector<std::string>, std::string> {
            std::vector<std::string> paths;
            for (const auto& path : wanted) {
                auto picture = read_picture(session->folder, path);
                // One unreadable picture fails the whole call, so the maker never works from a
                // partial set.
                if (!picture) return std::unexpected(std::move(picture.error()));
                auto saved = save_picture_file(*files, picture->bytes);
                if (!saved) return std::unexpected(std::move(saved.error()));
                paths.push_back(std::move(saved->path));
            }
            return paths;
        };
        auto copied = co_await files->runtime.run_blocking(std::move(copy_all));
        if (!copied) co_return failure(copied.error());
        pictures = std::move(*copied);
    }
    // This entry comes after the copies and is not counted against the limit: four files and
    // from_chat give the maker five entries.
    if (json_true(arguments, "from_chat")) pictures.emplace_back();
    auto maker = files->picture_maker.get();
    if (!maker) co_return failure("Pictures cannot be made right now");
    // The result has two layers: an empty outer one means the stop won the race, and an error in
    // the inner one is the maker's own.
    auto made = co_await race_cancel(live->stop, (*maker)(session->pane, std::move(trimmed), std::move(pictures), live->tell));
    if (!made) co_return failure("The user stopped this answer.");
    if (!*made) co_return failure(made->error());
    // The path is captured by value, so the blocking work does not lean on `made`.
    auto read_made = [path = **made] { return read_file_string(path); };
    auto bytes = co_await files->runtime.run_blocking(std::move(read_made));
    if (!bytes) co_return failure(bytes.error());
    // Reading can succeed and still find no file; that case is given the system's "no such file"
    // text.
    if (!*bytes) co_return failure(os_error_text(ENOENT));
    json::array content{text_item("Here is the picture. The user sees it already.")};
    // 3,499,999 bytes still go along, 3,500,000 do not. Bytes of no recognised picture kind are
    // left out as well, and the call still succeeds with its text.
    if ((*bytes)->size() < kMadePictureSendLimit)
        if (auto mime = picture_kind(**bytes)) content.push_back(image_item(**bytes, *mime));
    co_return content;
}

// Hands the call to the browser under the pane's name and passes its result on as it is, errors
// included. An empty outer result means the user's stop came first.
asio::awaitable<ContentResult> browser(std::shared_ptr<FilesState> files, std::shared_ptr<ToolSession> session,
                                       std::string name, json::value arguments) {
    auto live = current_live_answer(*files, *session);
    if (!live) co_return failure(kBrowserClosed);
    auto tool = files->browser_tool.get();
    if (!tool) co_return failure(kBrowserNotReadyText);
    auto result = co_await race_cancel(live->stop, (*tool)(session->pane, std::move(name), std::move(arguments), live->tell));
    if (!result) co_return failure(kStoppedNothingWritten);
    co_return std::move(*result);
}

// Turns the `error` flag of a ToolAnswer into the error side of a ContentResult, which is what
// later marks the answer as failed.
asio::awaitable<ContentResult> ticket_content(std::string name, json::value arguments,
                                              std::shared_ptr<FilesState> files, std::shared_ptr<ToolSession> session) {
    ToolAnswer answer = co_await run_with_ticket(std::move(name), std::move(arguments), std::move(files), std::move(session));
    if (answer.error) co_return failure(answer.text);
    co_return json::array{text_item(answer.text)};
}

bool one_of(std::string_view name, std::initializer_list<std::string_view> names) {
    for (auto candidate : names)
        if (name == candidate) return true;
    return false;
}

}  // namespace

json::object text_item(std::string_view text) { return json::object{{"type", "text"}, {"text", text}}; }

// Base64 makes four characters of every three bytes, so the item is about a third larger than the
// picture.
json::object image_item(std::string_view bytes, std::string_view mime) {
    return json::object{{"type", "image"}, {"data", base64_encode(bytes)}, {"mimeType", mime}};
}

json::array checklist_steps(const json::value& arguments) {
    json::array steps;
    const auto* list = json_array(arguments, "steps");
    if (!list) return steps;
    for (const auto& element : *list) {
        // Counts the steps already built, so elements past the limit are dropped without an error.
        if (steps.size() == kChecklistSteps) break;
        std::string_view shown = first_chars(json_text_or_empty(element, "text"), kChecklistStepChars);
        std::string_view kept = json_text_or_empty(element, "state");
        // A missing or unknown state counts as pending, so only three states can reach the chat.
        if (kept != "completed" && kept != "in_progress") kept = "pending";
        steps.push_back(json::object{{"text", shown}, {"state", kept}});
    }
    return steps;
}

// Reads the picture and saves a copy before any news goes out, so the step can name a stored file
// that already exists. A missing live answer is reported before a missing path.
ContentResult open_picture_task(const json::value& arguments, FilesState& files, const ToolSession& session) {
    auto path = json_optional_text(arguments, "path");
    auto live = current_live_answer(files, session);
    if (!live) return failure(kToolsClosed);
    if (!path) return failure(kGivePathText);
    auto picture = read_picture(session.folder, *path);
    if (!picture) return failure(picture.error());
    // The kind is known only after reading, and the refusal comes before the copy so that nothing
    // is stored for it.
    if (picture->mime == "image/avif") return failure("That kind of picture cannot be opened here");
    auto saved = save_picture_file(files, picture->bytes);
    if (!saved) return failure(saved.error());
    // fetch_add returns the old value and is atomic, so calls running at once get different ids: a
    // counter at 7 gives "file7" and becomes 8.
    const std::uint64_t step = files.step_counter.fetch_add(1);
    if (live->tell)
        live->tell(json::object{
            {"status", "Looking at " + picture->shown},
            {"step", json::object{{"id", "file" + std::to_string(step)},
                                  {"kind", "see"},
                                  {"text", picture->shown},
                                  {"done", true},
                                  {"pics", json::array{json::object{{"name", picture->shown}, {"path", saved->path}}}}}},
        });
    // The agent is told the shown path, not that of the stored copy.
    return json::array{text_item(picture->shown), image_item(picture->bytes, picture->mime)};
}

// Tests run from the most specific to the general, and a name whose condition does not hold falls
// through. "checklist" from another kind of session, for example, ends at the folder check or as a
// ticket.
asio::awaitable<ContentResult> tool_dispatch(std::shared_ptr<FilesState> files, std::shared_ptr<ToolSession> session,
                                             std::string name, json::value arguments) {
    const std::string& kind = session->kind;
    const bool pictures_here = kind == "claude" || kind == "draw";
    if (name == "checklist" && pictures_here) co_return checklist(*files, *session, arguments);
    // The pane's setting is asked only for the two screen tools. With the screen off, both fall
    // through like any other name.
    const bool screen_on = (name == "screen_do" || name == "look_at_screen") && pane_screen_on(*files, session->pane);
    if (name == "screen_do" && screen_on)
        co_return co_await ticket_content(std::move(name), std::move(arguments), files, session);
    if (name == "look_at_screen" && screen_on) {
        auto screen = files->screen.get();
        if (!screen || !screen->look_at_screen) co_return failure(kStopped);
        // The lambda owns its arguments and shares ownership of the screen, the state and the
        // session, so they stay valid for as long as the blocking work holds it.
        auto look = [screen, arguments = std::move(arguments), files, session] {
            return screen->look_at_screen(arguments, *files, *session);
        };
        co_return co_await blocking_tool(files->runtime, "look_at_screen", std::move(look));
    }
    if (name == "make_picture" && pictures_here) co_return co_await make_picture(files, session, std::move(arguments));
    // These run before the folder check and so also serve sessions without a folder. wait_for_user
    // does so only for kind "gemini"; from other kinds it must pass that check.
    if (one_of(name, {"use_skill", "skill_file", "mcp_tools", "mcp_call", "suggest_note"}) ||
        (name == "wait_for_user" && kind == "gemini"))
        co_return co_await ticket_content(std::move(name), std::move(arguments), files, session);
    // Every branch below relies on the session having a folder.
    if (!session->has_folder) co_return failure(kNoSuchTool);
    if (name.starts_with("browser_")) co_return co_await browser(files, session, std::move(name), std::move(arguments));
    if (name == "view_picture") {
        auto open = [arguments = std::move(arguments), files, session] {
            return open_picture_task(arguments, *files, *session);
        };
        co_return co_await blocking_tool(files->runtime, "view_picture", std::move(open));
    }
    // Names not known here arrive too, so it is up to run_with_ticket to answer them.
    co_return co_await ticket_content(std::move(name), std::move(arguments), files, session);
}

}  // namespace qv
