/*
 * Reads and changes what the store holds about API keys, the Claude key switch and the monthly
 * limits. A new key passes a shape check, then a live request to its company, and only then is
 * saved, so a refused key never reaches the store. The switch and the limits are two members of
 * the same "settings" file, each replaced through update_store_file while the other members stay.
 * Saving and removing a key both answer with the key ends as they stand afterwards.
 */
#include "commands/key_commands.h"

#include "core/app.h"
#include "core/keys.h"
#include "core/usage_book.h"
#include "models/company_api.h"
#include "util/cipher.h"
#include "util/http_client.h"
#include "util/runtime.h"
#include "util/scope_guard.h"
#include "util/test_limits.h"
#include "util/text.h"

#include <cmath>
#include <cstdlib>
#include <utility>
#include <vector>

namespace qv {

namespace {

// The kinds that a new key or a limit may name. is_company compares exactly, so "Claude" is
// refused.
constexpr std::string_view kCompanies[] = {"claude", "codex", "gemini"};
constexpr std::size_t kShortestKeyBytes = 16;
constexpr std::string_view kUnreachable = kUnreachableText;
constexpr std::string_view kNotAccepted = "That key was not accepted";
constexpr std::string_view kBadLimit = "A limit has to be a number of dollars, 0 or more";

// The `caps` argument: an object whose members are all numbers.
struct Caps {
    // In the object's own order. Names and ranges are not checked while reading; backup_command
    // does that.
    std::vector<std::pair<std::string, double>> limits;
};

bool is_company(std::string_view kind) {
    for (std::string_view company : kCompanies)
        if (kind == company) return true;
    return false;
}

bool looks_like_key(std::string_view kind, std::string_view key) {
    if (!is_company(kind) || key.size() < kShortestKeyBytes) return false;
    // Bytes 33 to 126 are printable ASCII without the space, so an inner blank, a line break or a
    // letter outside ASCII refuses the key before it is put into a request.
    for (unsigned char c : key)
        if (c < 33 || c > 126) return false;
    return true;
}

std::string_view models_path(std::string_view kind) {
    return kind == "gemini" ? "/v1beta/models" : "/v1/models";
}

std::chrono::milliseconds key_check_time_limit() {
    return shortened_in_tests("QUORVANE_TEST_KEY_CHECK_MS", kKeyCheckTimeLimit);
}

// Asks the company whether it takes the key; the answer's body is not read.
boost::asio::awaitable<std::expected<void, std::string>> check_key(Runtime& runtime, std::string_view kind,
                                                                  std::string_view key) {
    HttpRequest request{
        .method = "GET",
        .url = api_base(kind) + std::string(models_path(kind)),
        .time_limit = key_check_time_limit(),
        .connect_time_limit = key_check_time_limit(),
        .response_body = HttpBody::Skip,
    };
    api_auth_headers(request, kind, key);
    auto answer = co_await send_http(runtime, std::move(request));
    if (!answer) {
        // Only a missing client gives its own detail; every other transport failure, a timeout
        // included, becomes the one "unreachable" text.
        if (answer.error().kind == HttpFailure::NoClient) co_return std::unexpected(answer.error().detail);
        co_return std::unexpected(std::string(kUnreachable));
    }
    const long status = answer->status;
    if (status >= 200 && status <= 299) co_return std::expected<void, std::string>();
    // These three count as the key being refused. Another status is reported by number and also
    // fails the check: 429 gives "The company answered with error 429".
    if (status == 400 || status == 401 || status == 403) co_return std::unexpected(std::string(kNotAccepted));
    co_return std::unexpected("The company answered with error " + std::to_string(status));
}

}  // namespace

template <>
struct JsonRead<Caps> {
    static std::expected<Caps, std::string> read(const json::value& value) {
        if (!value.is_object()) return std::unexpected(invalid_type_text(value, "a map"));
        Caps caps;
        for (const auto& member : value.get_object()) {
            auto number = JsonRead<double>::read(member.value());
            // One member that is not a number fails the whole argument, so a half-read set of
            // limits is never returned.
            if (!number) return std::unexpected(std::move(number.error()));
            caps.limits.emplace_back(std::string(member.key()), *number);
        }
        return caps;
    }
};

boost::asio::awaitable<CommandResult> usage_command(CommandContext& ctx) {
    auto app = ctx.state<App>();
    Store& store = *app->store;
    BackupSettings backup = read_backup_settings(store);
    auto claude_key = read_setting(store, "claude_key");
    json::object answer;
    answer["month"] = usage_this_month(store);
    answer["keys"] = saved_key_ends(store);
    // On unless the setting is exactly false: a missing value or one that is not a boolean answers
    // true.
    answer["claudeKey"] = !(claude_key && claude_key->is_bool() && !claude_key->get_bool());
    answer["backup"] = json::object{{"auto", backup.automatic}, {"caps", std::move(backup.caps)}};
    co_return Reply(std::move(answer));
}

boost::asio::awaitable<CommandResult> key_save_command(CommandContext& ctx) {
    auto app = ctx.state<App>();
    QV_CO_ARG(ctx, std::string, kind);
    QV_CO_ARG(ctx, std::string, key);
    std::string trimmed(trim_unicode_whitespace(key));
    // This copy is wiped as soon as the trimmed one exists. The guard wipes the trimmed one on
    // each way out, and it has to live until the check and the save, which both use it, are done.
    wipe(key);
    ScopeGuard forget([&] { wipe(trimmed); });
    if (!looks_like_key(kind, trimmed)) co_return std::unexpected(std::string(kNotAKey));

    Runtime& runtime = ctx.app().runtime();
    if (auto checked = co_await check_key(runtime, kind, trimmed); !checked)
        co_return std::unexpected(std::move(checked.error()));
    // The keeper may ask the user to unlock it: that waits off the workers.
    auto saved = co_await runtime.run_blocking(
        [&] { return save_api_key(*app->store, kind, trimmed); });
    if (!saved) co_return std::unexpected(std::move(saved.error()));
    co_return Reply(saved_key_ends(*app->store));
}

boost::asio::awaitable<CommandResult> key_remove_command(CommandContext& ctx) {
    auto app = ctx.state<App>();
    QV_CO_ARG(ctx, std::string, kind);
    if (auto removed = remove_api_key(*app->store, kind); !removed) co_return std::unexpected(std::move(removed.error()));
    co_return Reply(saved_key_ends(*app->store));
}

boost::asio::awaitable<CommandResult> claude_key_command(CommandContext& ctx) {
    auto app = ctx.state<App>();
    QV_CO_ARG(ctx, bool, on);
    // The callback gets the whole settings object and sets one member, so the others are kept.
    auto saved = update_store_file(*app->store, "settings",
                                   [&](json::object& settings) { settings.insert_or_assign("claude_key", on); });
    if (!saved) co_return std::unexpected(std::move(saved.error()));
    co_return Reply();
}

boost::asio::awaitable<CommandResult> backup_command(CommandContext& ctx) {
    auto app = ctx.state<App>();
    // `auto` is a word of the language, so this argument is read by hand.
    auto automatic = ctx.arg<bool>("auto");
    if (!automatic) co_return std::unexpected(std::move(automatic.error()));
    QV_CO_ARG(ctx, Caps, caps);
    // Starting from the stored limits keeps those the call leaves out: with claude 20 and codex 5
    // stored, caps of {claude: 30} give claude 30 and codex 5.
    json::object limits = read_caps(*app->store);
    for (const auto& [name, limit] : caps.limits) {
        // One bad entry refuses the call before anything is written. The isfinite test is needed
        // because NaN < 0 is false, so NaN would pass the range test alone. A limit of 0 is
        // accepted.
        if (!is_company(name) || !std::isfinite(limit) || limit < 0) co_return std::unexpected(std::string(kBadLimit));
        limits[name] = limit;
    }
    json::object backup{{"auto", *automatic}, {"caps", std::move(limits)}};
    auto saved = update_store_file(*app->store, "settings",
                                   [&](json::object& settings) { settings.insert_or_assign("backup", backup); });
    if (!saved) co_return std::unexpected(std::move(saved.error()));
    co_return Reply();
}

}  // namespace qv
