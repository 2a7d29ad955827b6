#include "commands/app_commands.h"

#include "util/text.h"

#include <cstdlib>

namespace qv {

namespace {

std::optional<std::string> valid_env(const char* name) {
    const char* value = std::getenv(name);
    if (!value || !is_valid_utf8(value)) return std::nullopt;
    return std::string(value);
}

}  // namespace

std::string profile_name() {
    std::optional<std::string> name = valid_env("USERNAME");
    if (!name) name = valid_env("USER");
    if (!name || trim_unicode_whitespace(*name).empty()) return "You";
    return *name;
}

CommandResult restart_command(CommandContext& ctx) {
    // When the loop has ended already the shell restarts at once and nobody
    // is left to read an answer.
    (void)ctx.app().shell().request_restart();
    return Reply();
}

CommandResult profile_command(CommandContext& ctx) {
    json::object answer;
    answer["name"] = profile_name();
    answer["quiet"] = ctx.app().test_run();
    return Reply(std::move(answer));
}

}  // namespace qv
