// The program's backend on the headless shell: a fresh data folder, the
// records of start-up, and calls made as a page makes them.
#pragma once

#include "app/startup.h"
#include "app/window_events.h"
#include "commands/dispatch.h"
#include "platform/headless/headless_shell.h"
#include "support/temp_dir.h"
#include "util/runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>

namespace qv::testing {

// What a page got back from one call.
struct Answer {
    // Taken by the responder while it fills the answer and by the wait in `call`, since the two
    // may run on different threads.
    std::mutex lock;
    // Set last, under the lock, so whoever sees it true also sees the result stored before it.
    bool done = false;
    // A resolve fills `value` or `bytes` and a reject fills `error`; the others stay empty.
    std::optional<json::value> value;
    std::optional<std::string> bytes;
    std::optional<std::string> error;
};

// Writes the one reply of a call into an `Answer` shared with the test, so the answer stays valid
// whichever side lets go first.
class RecordingResponder final : public Responder {
public:
    explicit RecordingResponder(std::shared_ptr<Answer> answer) : m_answer(std::move(answer)) {}
    void resolve(json::value result) override { finish([&](Answer& a) { a.value = std::move(result); }); }
    void resolve_bytes(std::string bytes) override { finish([&](Answer& a) { a.bytes = std::move(bytes); }); }
    void reject(std::string message) override { finish([&](Answer& a) { a.error = std::move(message); }); }

private:
    // Runs `fill` under the lock. A second reply fails the test but is still stored: a resolve
    // followed by a reject leaves both `value` and `error` set, and `answer_text` then gives the
    // error.
    template <class F>
    void finish(F&& fill) {
        std::lock_guard guard(m_answer->lock);
        EXPECT_FALSE(m_answer->done) << "a call was answered twice";
        fill(*m_answer);
        m_answer->done = true;
    }
    std::shared_ptr<Answer> m_answer;
};

// The handlers given to the shell capture `this`, so a fixture has to stay at one address for its
// whole life.
class AppFixture {
public:
    explicit AppFixture(bool test_run = true) :
        m_home("QUORVANE_HOME", m_data.path().c_str()), m_app(m_shell, m_runtime, test_run) {
        // All four hooks are in place before `run_setup`, as start-up itself runs through the
        // setup hook.
        m_shell.set_command_handler([this](CommandCall& call) { return dispatch_command(m_app, call); });
        m_shell.set_window_event_handler([this](const WindowEvent& e) { return on_window_event(m_app, e); });
        m_shell.set_setup_hook([this] { return setup_app(m_app); });
        m_shell.set_navigation_policy([this](std::string_view address) { return allow_navigation(m_app, address); });
        auto setup = m_shell.run_setup();
        // `error()` may be read only when `setup` holds no value, hence the choice in the message.
        // A failure is recorded but does not end the constructor.
        EXPECT_TRUE(setup) << (setup ? "" : setup.error());
    }
    ~AppFixture() {
        // Runs while the shell and the app context still exist, because members are destroyed only
        // after this body.
        m_runtime.stop();
        m_shell.discard_posted();
    }

    // Hands a command to the dispatcher as the page of `window` would, without waiting for its answer.
    std::shared_ptr<Answer> start(std::string name, json::value args = json::object(), std::string window = "main") {
        // Arguments that are not a JSON object, such as an array, reach the command as no
        // arguments at all.
        auto answer = std::make_shared<Answer>();
        CommandCall call{.name = std::move(name),
                         .args = args.is_object() ? std::optional(args.get_object()) : std::nullopt,
                         .window = std::move(window),
                         .responder = std::make_unique<RecordingResponder>(answer)};
        // Copied because the call is handed on by reference and its name may be gone when the
        // message is built.
        std::string called = call.name;
        // A call the shell turns down is finished here, so a later wait on `done` ends at once.
        if (!m_shell.call(call)) answer->error = "Command " + called + " not found", answer->done = true;
        return answer;
    }

    // Calls a command as the page of `window` would and waits for its answer.
    std::shared_ptr<Answer> call(std::string name, json::value args = json::object(), std::string window = "main") {
        std::string called = name;
        auto answer = start(std::move(name), std::move(args), std::move(window));
        // Lets the shell run its work until the answer is in. If it never comes the test fails,
        // yet the unfinished answer is still returned.
        bool answered = m_shell.run_until([&] {
            std::lock_guard guard(answer->lock);
            return answer->done;
        });
        EXPECT_TRUE(answered) << called << " did not answer";
        return answer;
    }

    std::string error_of(std::string name, json::value args = json::object(), std::string window = "main") {
        auto answer = call(std::move(name), std::move(args), std::move(window));
        return answer->error.value_or("<no error>");
    }

    // The answer as JSON text, or the error's sentence.
    std::string answer_text(std::string name, json::value args = json::object(), std::string window = "main") {
        auto answer = call(std::move(name), std::move(args), std::move(window));
        if (answer->error) return *answer->error;
        // An answer given as bytes also reads as "<no value>".
        return answer->value ? write_json(*answer->value) : "<no value>";
    }

    // The emits of `event` so far, in order.
    std::vector<HeadlessShell::Emitted> emitted(std::string_view event) const {
        std::vector<HeadlessShell::Emitted> found;
        for (auto& e : m_shell.emitted())
            if (e.event == event) found.push_back(e);
        return found;
    }

    HeadlessShell& shell() { return m_shell; }
    AppContext& app() { return m_app; }
    const std::filesystem::path& data() const { return m_data.path(); }

private:
    // Members are built in this order: the folder exists before the variable points to it, and
    // both before the app context is made.
    TempDir m_data;
    ScopedEnv m_home;
    HeadlessShell m_shell;
    Runtime m_runtime;
    AppContext m_app;
};

}  // namespace qv::testing
