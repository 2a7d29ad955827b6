/*
 * Sends one task, with a screenshot if there is one, to the picked engine and gives back the text
 * of its answer. The screenshot is first written to a file and handed on by path, then the pick's
 * kind chooses between the claude helper process and a general engine turn. Both ways wrap the
 * caller's sink in a collector, so news still flows to the caller while its text gathers in a
 * shared Reply, which is read once the turn has ended.
 */
#include "screen/screen_step.h"

#include "agents/claude_turns.h"
#include "agents/engine_state.h"
#include "answer/engine_dispatch.h"
#include "core/app.h"
#include "core/store.h"
#include "library/resume.h"
#include "models/side_calls.h"
#include "platform/temp_folder.h"
#include "util/runtime.h"

#include <filesystem>
#include <mutex>

namespace qv {

namespace {

// The step's reply: the text of the turn's news, collected on the way to `sink`.
struct Reply {
    std::mutex lock;
    std::string text;
};

// Appends the "text" string of each news object in order of arrival: "He" and then "llo" make
// "Hello". News of another shape adds nothing but is still passed on.
NewsSink collecting(std::shared_ptr<Reply> reply, NewsSink sink) {
    return [reply = std::move(reply), sink = std::move(sink)](json::value news) {
        if (const auto* object = news.if_object())
            if (const auto* text = object->if_contains("text"); text && text->is_string()) {
                std::lock_guard guard(reply->lock);
                reply->text += text->get_string();
            }
        // The text is copied out before this move, and the lock is released by now, so a slow sink
        // does not hold up reply_text.
        sink(std::move(news));
    };
}

std::string reply_text(Reply& reply) {
    std::lock_guard guard(reply.lock);
    return reply.text;
}

// The screenshot in the private chat folder, as the pane's file.
std::expected<std::filesystem::path, std::string> write_screenshot(std::string_view pane, const std::string& bytes) {
    auto folder = chat_work_folder();
    if (!folder) return std::unexpected(std::move(folder.error()));
    std::filesystem::path path = *folder / screenshot_file_name(pane);
    if (auto written = write_file_atomically(path, bytes); !written) return std::unexpected(std::move(written.error()));
    return path;
}

}  // namespace

std::string screenshot_file_name(std::string_view pane) {
    std::string name(pane);
    // A separator left in the id would turn the name into a path to another folder; "a/b:1"
    // becomes "pemmo-a_b_1.jpg".
    for (char& c : name)
        if (c == '/' || c == '\\' || c == ':') c = '_';
    return "pemmo-" + name + ".jpg";
}

asio::awaitable<std::expected<std::string, std::string>> ask_screen_helper(ScreenHelperStep step) {
    if (!step.app || !step.app->engine_state) co_return std::unexpected(std::string(kClosingText));
    std::shared_ptr<EngineState> engines = step.app->engine_state;
    Runtime& runtime = engines->files->runtime;
    Pick pick{.kind = step.pick.kind, .model = step.pick.model, .level = step.pick.level, .fast = false};

    std::optional<std::string> screenshot;
    if (step.screenshot) {
        auto write = [&pane = step.pane, &bytes = *step.screenshot] { return write_screenshot(pane, bytes); };
        auto written = co_await runtime.run_blocking(std::move(write));
        // A screenshot that cannot be written ends the step before a model is asked.
        if (!written) co_return std::unexpected(std::move(written.error()));
        screenshot = written->string();
    }

    auto reply = std::make_shared<Reply>();
    if (pick.kind == "claude") {
        auto starting = start_screen_helper(*engines, pick);
        auto helper = co_await std::move(starting);
        if (!helper) co_return std::unexpected(std::move(helper.error()));
        ClaudeRef process = std::move(*helper);
        std::string from = process->api_key ? "api" : "plan";
        // The collector is the outer sink, so the text is gathered before the usage sink gets the
        // news.
        NewsSink sink = collecting(reply, screen_helper_usage_sink(engines->store, std::move(from), pick, step.sink));
        ClaudeTurn turn{std::move(step.task), {}};
        if (screenshot) turn.pictures.emplace_back(*screenshot, "image/jpeg");
        auto sending = claude_send_turn(runtime, *process, std::move(turn), std::move(sink));
        RunOutcome outcome = co_await std::move(sending);
        if (!outcome) co_return std::unexpected(std::move(outcome.error().text));
        co_return reply_text(*reply);
    }

    Message message{.role = "user", .text = std::move(step.task)};
    if (screenshot)
        message.files.push_back(Attached{.name = "screen.jpg", .image = "image/jpeg", .path = *screenshot});
    EngineTurn turn{.engines = engines,
                    .pane = step.pane,
                    .pick = pick,
                    .messages = {std::move(message)},
                    .sink = collecting(reply, screen_helper_plan_usage_sink(engines->store, pick, step.sink))};
    auto running = run_engine_turn(std::move(turn));
    auto outcome = co_await std::move(running);
    // Each step on another engine starts its agent afresh.
    drop_resume_link(*step.app, step.pane);
    // Checked only after the resume link is dropped, so a failed turn drops it too. Text gathered
    // before the failure is not returned.
    if (!outcome) co_return std::unexpected(std::move(outcome.error().text));
    co_return reply_text(*reply);
}

}  // namespace qv
