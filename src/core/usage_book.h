// What answers paid with the user's own keys cost: the usage book
// (usage.json, month by month), the monthly dollar limit of each company and
// the backup switch (the `backup` setting), and which key and budget the
// Claude agent gets.
#pragma once

#include "core/store.h"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace qv {

// A company's monthly limit when none is set.
inline constexpr double kDefaultMonthlyLimit = 20.0;
// The answer when a key is needed and none is saved.
inline constexpr std::string_view kNoKeySavedText = "No API key saved for this company";

// One model call as it is booked.
struct CallUsage {
    std::uint64_t input_tokens = 0;
    std::uint64_t output_tokens = 0;
    std::optional<double> usd;  // none when the price was not known
    bool estimated = false;     // `usd` came from another model's row
};

// The `backup` setting as the program reads it.
struct BackupSettings {
    bool automatic = false;  // `auto`: pay with the key when the plan runs out
    json::object caps;       // "claude", "codex", "gemini" -> dollars, in that order
};

// The key and budget the Claude agent runs on.
struct ClaudeKey {
    std::string key;
    double dollars_left = 0;
};

enum class KeyNeed {
    IfAllowed,  // the agent may run on its plan instead
    Required,   // the answer must be paid with the key
};

// The local calendar month now, "%Y-%m".
[[nodiscard]] std::string month_key();

// Books one call under `from` ("api" or "plan"), the pick's kind and model.
// Never fails towards the caller: a booking that cannot be saved is lost. A
// cost that is not a finite number of 0 or more counts as unknown, so that
// one bad figure never wipes out what the month has spent. An entry that
// took an estimated cost keeps `estimated`: true after its counters, for the
// rest of the month.
void record_usage(Store& store, std::string_view from, std::string_view kind, std::string_view model,
                  const CallUsage& usage);

// This month's rows {from, kind, model, n, in, out, usd, unknown}, and
// `estimated` where the entry holds it, in stored order.
[[nodiscard]] json::array usage_this_month(Store& store);

// The row of one stored entry: its key split at the first two "|" (a part
// that is not there is null), then the stored counters.
[[nodiscard]] json::object usage_month_rows(std::string_view entry_key, const json::value& counters);

// The dollars spent this month on the company's key.
[[nodiscard]] double spent_this_month(Store& store, std::string_view company);

// Each company's limit: its own in `backup.caps`, else the older `backup.cap`,
// else 20; a negative or non-numeric value does not count.
[[nodiscard]] json::object read_caps(Store& store);

[[nodiscard]] BackupSettings read_backup_settings(Store& store);

// True when the limit less the spending is 0 or less: spending exactly the
// limit reaches it, and a limit of 0 refuses every answer on the key.
[[nodiscard]] bool limit_reached(double limit, double spent);

// "Your {label} API limit for this month (${cap}) is reached. ..."
[[nodiscard]] std::string limit_reached_text(std::string_view label, double cap);

// The Claude agent runs on the saved key: a key is saved and the
// `claude_key` setting is not false.
[[nodiscard]] bool claude_on_key(Store& store);
// The same with settings.json already read (any value).
[[nodiscard]] bool claude_on_key(Store& store, const json::value& settings);

// None: the agent runs on the plan. Otherwise the saved Anthropic key and
// the dollars left this month, or a sentence for the user. Opens the key,
// so it blocks like read_api_key.
[[nodiscard]] std::expected<std::optional<ClaudeKey>, std::string> claude_cli_key(Store& store, KeyNeed need);

}  // namespace qv
