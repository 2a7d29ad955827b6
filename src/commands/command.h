// What a command sees: its arguments, the calling window and the program,
// and what it answers.
#pragma once

#include "core/app_context.h"
#include "util/cancel.h"
#include "util/json_read.h"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace qv {

// A command's answer: a JSON value, or raw bytes for the page.
struct Reply {
    Reply(json::value value_ = nullptr) : value(std::move(value_)) {}
    static Reply raw(std::string bytes_) {
        Reply reply;
        reply.bytes = std::move(bytes_);
        return reply;
    }

    json::value value;
    std::optional<std::string> bytes;
};

// The answer of a command that only the test build carries out.
inline constexpr std::string_view kTestBuildOnly = "Only in a test build";

// The answer or the one sentence the page shows.
using CommandResult = std::expected<Reply, std::string>;

// The answer of a body shared with the devices' commands, as a command's answer.
inline CommandResult reply_of(std::expected<json::value, std::string> answer) {
    if (!answer) return std::unexpected(std::move(answer.error()));
    return Reply(std::move(*answer));
}

class CommandContext {
public:
    CommandContext(AppContext& app, std::string name, std::optional<json::object> args, std::string window) :
        m_app(&app), m_name(std::move(name)), m_args(std::move(args)), m_window(std::move(window)) {}

    AppContext& app() const { return *m_app; }
    const std::string& name() const { return m_name; }
    // The label of the calling window.
    const std::string& window() const { return m_window; }

    // A required argument. Texts of failures: "invalid args `{key}` for
    // command `{name}`: {reason}".
    template <class T>
    [[nodiscard]] std::expected<T, std::string> arg(std::string_view key) const {
        auto value = find(key);
        if (!value) return std::unexpected(std::move(value.error()));
        if (!*value) return std::unexpected(invalid(key, "command " + m_name + " missing required key " + std::string(key)));
        auto read = read_json<T>(**value);
        if (!read) return std::unexpected(invalid(key, read.error()));
        return std::move(*read);
    }

    // An optional argument: absent or null is none.
    template <class T>
    [[nodiscard]] std::expected<std::optional<T>, std::string> optional_arg(std::string_view key) const {
        auto value = find(key);
        if (!value) return std::unexpected(std::move(value.error()));
        if (!*value || (*value)->is_null()) return std::optional<T>();
        auto read = read_json<T>(**value);
        if (!read) return std::unexpected(invalid(key, read.error()));
        return std::optional<T>(std::move(*read));
    }

    // This call's place among every call the dispatcher took, in the order
    // it took them (the order a page sent them); 0 when not dispatched.
    std::uint64_t order() const { return m_order; }
    void set_order(std::uint64_t order) { m_order = order; }

    // The token a stop of this call finds, when the command's taken step made
    // one on the dispatching thread; none otherwise.
    const std::optional<CancelToken>& taken_stop() const { return m_taken_stop; }
    void set_taken_stop(CancelToken token) { m_taken_stop = std::move(token); }

    // The shared record of type T; registered at start-up before any page can call.
    template <class T>
    std::shared_ptr<T> state() const {
        return m_app->state<T>();
    }

private:
    // The argument's value, none when absent, or the error for a byte body.
    std::expected<const json::value*, std::string> find(std::string_view key) const {
        if (!m_args)
            return std::unexpected(invalid(key, "command " + m_name + " expected a value for key " +
                                                    std::string(key) + " but the IPC call used a bytes payload"));
        return m_args->if_contains(key);
    }

    std::string invalid(std::string_view key, const std::string& reason) const {
        return "invalid args `" + std::string(key) + "` for command `" + m_name + "`: " + reason;
    }

    AppContext* m_app;
    std::string m_name;
    std::optional<json::object> m_args;
    std::string m_window;
    std::optional<CancelToken> m_taken_stop;
    std::uint64_t m_order = 0;
};

// Reads a required argument into `var` (the key is the variable's name), or
// returns the argument's error from the enclosing command.
#define QV_ARG(ctx, type, var)                                                  \
    auto var##_arg = (ctx).arg<type>(#var);                                     \
    if (!var##_arg) return std::unexpected(std::move(var##_arg.error()));       \
    type var = std::move(*var##_arg)

#define QV_OPTIONAL_ARG(ctx, type, var)                                         \
    auto var##_arg = (ctx).optional_arg<type>(#var);                            \
    if (!var##_arg) return std::unexpected(std::move(var##_arg.error()));       \
    std::optional<type> var = std::move(*var##_arg)

// The same inside a coroutine.
#define QV_CO_ARG(ctx, type, var)                                               \
    auto var##_arg = (ctx).arg<type>(#var);                                     \
    if (!var##_arg) co_return std::unexpected(std::move(var##_arg.error()));    \
    type var = std::move(*var##_arg)

#define QV_CO_OPTIONAL_ARG(ctx, type, var)                                      \
    auto var##_arg = (ctx).optional_arg<type>(#var);                            \
    if (!var##_arg) co_return std::unexpected(std::move(var##_arg.error()));    \
    std::optional<type> var = std::move(*var##_arg)

using SyncCommand = CommandResult (*)(CommandContext&);
using AsyncCommand = boost::asio::awaitable<CommandResult> (*)(CommandContext&);
// Runs on the dispatching thread before an asynchronous command's task starts,
// so that what the call must have done at once (a stop finding it) is done
// before the next call is taken.
using TakenStep = void (*)(CommandContext&);

}  // namespace qv
