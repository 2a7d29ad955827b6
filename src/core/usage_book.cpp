/*
 * Books what each model call cost and decides from the sums whether a saved key may still be used.
 * record_usage adds a call to its month's entry under a key of three parts joined by bars;
 * usage_this_month turns the entries back into rows, and spent_this_month adds up the "api" rows
 * of one company. claude_cli_key brings these together: it weighs that sum against the limit from
 * read_caps and hands out the key with the dollars left. Stored figures are checked when read,
 * since the files can hold values this code did not write.
 */
#include "core/usage_book.h"

#include "core/keys.h"
#include "util/json_member.h"
#include "util/linux_words.h"
#include "util/time.h"

#include <charconv>
#include <cstdio>
#include <cmath>
#include <limits>

namespace qv {

namespace {

// read_caps fills its object in this order, which its callers see.
constexpr std::string_view kCompanies[] = {"claude", "codex", "gemini"};
constexpr std::string_view kNoKeySaved = kNoKeySavedText;
using linux_words::kClaudeKeyUnreadable;


// JSON holds 5 and 5.0 as different kinds of number, so integers and doubles are both taken; text,
// true or null gives none.
std::optional<double> number_of(const json::value* value) {
    if (!value) return std::nullopt;
    if (value->is_double()) return value->get_double();
    if (value->is_int64()) return static_cast<double>(value->get_int64());
    if (value->is_uint64()) return static_cast<double>(value->get_uint64());
    return std::nullopt;
}

// A stored counter as a whole number: the fraction dropped, below zero as 0.
std::uint64_t whole_counter(const json::value* value) {
    if (value && value->is_uint64()) return value->get_uint64();
    if (value && value->is_int64()) return value->get_int64() > 0 ? static_cast<std::uint64_t>(value->get_int64()) : 0;
    std::optional<double> number = number_of(value);
    if (!number || !(*number > 0)) return 0;
    constexpr double kPastLargest = 18446744073709551616.0;  // 2^64
    // Converting a double of 2^64 or more to this type is undefined, so it is capped first.
    // Infinity ends here too, while NaN has already failed the test above and given 0.
    if (*number >= kPastLargest) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(*number);
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    // Unsigned addition wraps, and a wrapped sum is smaller than either operand: the largest value
    // plus 1 gives 0, so the largest value is returned instead.
    std::uint64_t sum = a + b;
    return sum < a ? std::numeric_limits<std::uint64_t>::max() : sum;
}

bool usable_dollars(std::optional<double> usd) {
    return usd && std::isfinite(*usd) && *usd >= 0;
}

// usage_month_rows splits this key at its first two bars, so a bar in the model's name does no
// harm, but one in `from` or `kind` would shift the parts.
std::string entry_key(std::string_view from, std::string_view kind, std::string_view model) {
    std::string key;
    key.reserve(from.size() + kind.size() + model.size() + 2);
    key.append(from).append("|").append(kind).append("|").append(model);
    return key;
}

// Builds the entry anew from the old counters and this call, so a member that is not set below is
// not carried over.
json::object booked(const json::value* old, std::string_view from, const CallUsage& usage) {
    const bool priced = usable_dollars(usage.usd);

    double usd = number_of(json_member(old, "usd")).value_or(0.0);
    // With an infinite or NaN start no later sum would be finite, and the entry would never take
    // another cost.
    if (!std::isfinite(usd)) usd = 0;
    // A sum that overflows keeps the old figure, which already reaches any limit.
    if (priced && std::isfinite(usd + *usage.usd)) usd += *usage.usd;

    json::object counters;
    counters["n"] = saturating_add(whole_counter(json_member(old, "n")), 1);
    counters["in"] = saturating_add(whole_counter(json_member(old, "in")), usage.input_tokens);
    counters["out"] = saturating_add(whole_counter(json_member(old, "out")), usage.output_tokens);
    counters["usd"] = usd;
    // Counts calls on the key whose cost is missing from `usd`; an unpriced call on the plan adds
    // 0.
    counters["unknown"] = saturating_add(whole_counter(json_member(old, "unknown")), from == "api" && !priced ? 1 : 0);
    if ((priced && usage.estimated) || json_true(old, "estimated")) counters["estimated"] = true;
    return counters;
}

}  // namespace

std::string month_key() {
    return local_month(std::chrono::system_clock::now());
}

void record_usage(Store& store, std::string_view from, std::string_view kind, std::string_view model,
                  const CallUsage& usage) {
    const std::string key = entry_key(from, kind, model);
    // Read before the update, so that time spent in the update cannot move the call into the next
    // month.
    const std::string month = month_key();
    // A failed write loses this booking only; the caller is never told, the log is.
    auto booked_call = update_store_file(store, "usage", [&](json::object& book) {
        json::value& month_value = book[month];
        // The book writes only objects here; anything else cannot be read as
        // spending either, so it gives way to a fresh month.
        if (!month_value.is_object()) month_value = json::object();
        json::object& entries = month_value.get_object();
        // The new counters are complete before the insert, because the pointer to the old ones
        // must not be used once the entry is replaced.
        json::object counters = booked(entries.if_contains(key), from, usage);
        entries.insert_or_assign(key, std::move(counters));
    });
    if (!booked_call)
        std::fprintf(stderr, "quorvane: a call of %s was not booked in usage.json: %s\n", key.c_str(),
                     booked_call.error().c_str());
}

json::object usage_month_rows(std::string_view entry_key, const json::value& counters) {
    json::object row;
    auto first = entry_key.find('|');
    if (first == std::string_view::npos) {
        row["from"] = entry_key;
        row["kind"] = nullptr;
        row["model"] = nullptr;
    } else {
        row["from"] = entry_key.substr(0, first);
        // "api|claude|a|b" gives from "api", kind "claude" and model "a|b": all after the second
        // bar belongs to the model.
        std::string_view rest = entry_key.substr(first + 1);
        auto second = rest.find('|');
        if (second == std::string_view::npos) {
            row["kind"] = rest;
            row["model"] = nullptr;
        } else {
            row["kind"] = rest.substr(0, second);
            row["model"] = rest.substr(second + 1);
        }
    }
    if (counters.is_object())
        for (const auto& counter : counters.get_object()) row.insert_or_assign(counter.key(), counter.value());
    return row;
}

json::array usage_this_month(Store& store) {
    json::array rows;
    auto book = read_store_file_locked(store, "usage");
    if (!book) return rows;
    const json::value* month = json_member(*book, month_key());
    if (!month || !month->is_object()) return rows;
    for (const auto& entry : month->get_object()) rows.push_back(usage_month_rows(entry.key(), entry.value()));
    return rows;
}

// Calls on the plan are booked in the same month but left out here, as only rows from "api" count
// against a limit.
double spent_this_month(Store& store, std::string_view company) {
    double spent = 0;
    for (const auto& row : usage_this_month(store)) {
        const json::string* from = json_text(row, "from");
        const json::string* kind = json_text(row, "kind");
        if (!from || *from != "api" || !kind || *kind != company) continue;
        // An entry that was edited to a negative figure would hand back money.
        std::optional<double> usd = number_of(json_member(row, "usd"));
        if (usable_dollars(usd)) spent += *usd;
    }
    return spent;
}

json::object read_caps(Store& store) {
    const json::value backup = read_setting(store, "backup").value_or(nullptr);
    auto limit_of = [](const json::value* value) -> std::optional<double> {
        std::optional<double> number = number_of(value);
        if (number && std::isfinite(*number) && *number >= 0) return number;
        return std::nullopt;
    };
    const std::optional<double> shared = limit_of(json_member(backup, "cap"));
    const json::value* caps = json_member(backup, "caps");
    json::object limits;
    for (std::string_view company : kCompanies) {
        // With a shared cap of 50 and caps holding only claude at 5, claude gets 5 and the other
        // two get 50. A 0 is a valid limit and does not fall through to the next choice.
        std::optional<double> own = limit_of(json_member(caps, company));
        limits[company] = own.value_or(shared.value_or(kDefaultMonthlyLimit));
    }
    return limits;
}

BackupSettings read_backup_settings(Store& store) {
    const json::value backup = read_setting(store, "backup").value_or(nullptr);
    return BackupSettings{
        .automatic = json_true(backup, "auto"),
        .caps = read_caps(store),
    };
}

bool limit_reached(double limit, double spent) {
    // Written as a negated test so that NaN counts as reached. claude_cli_key uses the same
    // subtraction for `dollars_left`, so a key it hands out has more than 0 dollars left.
    return !(limit - spent > 0);
}

std::string limit_reached_text(std::string_view label, double cap) {
    // Fixed notation writes the largest double with 309 digits, which fits. The shortest exact
    // form is used, so 20.0 shows as "20" and 12.5 as "12.5".
    char shown[400];
    auto written = std::to_chars(shown, shown + sizeof shown, cap, std::chars_format::fixed);
    std::string_view amount = written.ec == std::errc() ? std::string_view(shown, written.ptr) : "0";
    return "Your " + std::string(label) + " API limit for this month ($" + std::string(amount) +
           ") is reached. You can change it on the Usage and keys page.";
}

bool claude_on_key(Store& store) {
    return claude_on_key(store, read_store_file_locked(store, "settings").value_or(nullptr));
}

bool claude_on_key(Store& store, const json::value& settings) {
    const auto* object = settings.if_object();
    const json::value* setting = object ? object->if_contains("claude_key") : nullptr;
    // Only a stored false turns the key off; a missing setting or one of another type leaves it
    // on.
    if (setting && setting->is_bool() && !setting->get_bool()) return false;
    return !saved_key_ends(store)["claude"].is_null();
}

// Has three outcomes: an empty optional means the plan, a filled one the key, and an error a
// sentence for the user. `Required` turns a missing key into an error and passes over the
// `claude_key` setting, while `IfAllowed` answers both cases with the plan. The key is opened only
// after these cheaper tests.
std::expected<std::optional<ClaudeKey>, std::string> claude_cli_key(Store& store, KeyNeed need) {
    if (saved_key_ends(store)["claude"].is_null()) {
        if (need == KeyNeed::Required) return std::unexpected(std::string(kNoKeySaved));
        return std::optional<ClaudeKey>();
    }
    if (need == KeyNeed::IfAllowed) {
        auto setting = read_setting(store, "claude_key");
        if (setting && setting->is_bool() && !setting->get_bool()) return std::optional<ClaudeKey>();
    }
    auto key = read_api_key_or_keeper_error(store, "claude");
    if (!key) return std::unexpected(std::move(key.error()));
    if (!*key) return std::unexpected(std::string(kClaudeKeyUnreadable));
    const double limit = number_of(read_caps(store).if_contains("claude")).value_or(kDefaultMonthlyLimit);
    const double spent = spent_this_month(store, "claude");
    // A reached limit is an error even under `IfAllowed`; it does not fall back to the plan.
    if (limit_reached(limit, spent)) return std::unexpected(limit_reached_text("Claude", limit));
    return std::optional<ClaudeKey>(ClaudeKey{.key = std::move(**key), .dollars_left = limit - spent});
}

}  // namespace qv
