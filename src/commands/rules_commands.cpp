/*
 * Keeps the user's standing rules, either for everywhere in the data folder or for one picked
 * folder. Commands check the folder and the rule text on the blocking pool, then change the rules
 * file as a whole list under a lock on its path. For a picked folder the same change is afterwards
 * carried into the agents' own rule files there. The rules file comes first: when it cannot be
 * changed, the agents' files are left alone.
 */
#include "commands/rules_commands.h"

#include "apps/rules.h"
#include "core/app.h"
#include "team/copies.h"
#include "tools/undo.h"
#include "util/runtime.h"

#include <algorithm>

namespace qv {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kEverywhere = "rules.md in Quorvane";
constexpr std::string_view kFolderFile = ".quorvane/rules.md";

// Where a command's rules file is: the data folder's, or the picked folder's own.
std::expected<fs::path, std::string> rules_file_of(Store& store, const std::optional<std::string>& folder) {
    // No folder means the rules for everywhere, and that path cannot fail; a picked folder's path
    // can be refused by folder_rules_path.
    if (!folder) return store.folder() / "rules.md";
    return folder_rules_path(fs::path(*folder));
}

// Reads, changes and writes one rules file under its path's lock; `change`
// answers whether anything is to be written.
template <class Change>
std::expected<void, std::string> change_rules_file(const fs::path& path, const std::optional<std::string>& folder,
                                                   Change&& change) {
    // Taken before the read and held until the write is done. Otherwise two calls could read the
    // same list, and the later write would lose the earlier one's rule.
    PathLockHold hold(path);
    std::vector<std::string> rules = rules_in_file(path);
    auto changed = change(rules);
    if (!changed) return std::unexpected(std::move(changed.error()));
    // False from `change` is a success without a write, so the file is not touched when the list
    // is already as wanted.
    if (!*changed) return {};
    std::optional<fs::path> beneath;
    // Only a picked folder is handed to rule_line as the third argument; the data folder's file is
    // written without one.
    if (folder) beneath = fs::path(*folder);
    return rule_line(path, rules, beneath);
}

std::expected<json::array, std::string> add_rule(Store& store, const std::optional<std::string>& folder,
                                                 const std::string& rule) {
    auto path = rules_file_of(store, folder);
    if (!path) return std::unexpected(std::move(path.error()));
    auto saved = change_rules_file(*path, folder, [&](std::vector<std::string>& rules) -> std::expected<bool, std::string> {
        // A rule already in the list is not added twice, yet the call goes on, so the agents'
        // files below still get it.
        if (std::find(rules.begin(), rules.end(), rule) != rules.end()) return false;
        rules.push_back(rule);
        return true;
    });
    if (!saved) return std::unexpected(std::move(saved.error()));
    // Rules for everywhere have no agent files beside them, so the work ends here.
    if (!folder) return json::array{kEverywhere};
    json::array places{kFolderFile};
    for (const auto& name : first_existing_path(fs::path(*folder), kAgentRuleFiles)) {
        // No old text with a new one means an addition; change_rule uses the same function with
        // the old text set.
        auto held = write_rules(fs::path(*folder) / name, std::nullopt, rule, fs::path(*folder));
        if (!held) return std::unexpected(std::move(held.error()));
        // A name is reported only when write_rules answers true for it, while the folder's own
        // file is listed in any case.
        if (*held) places.emplace_back(name);
    }
    return places;
}

std::expected<void, std::string> change_rule(Store& store, const std::optional<std::string>& folder,
                                             const std::string& old_rule, const std::optional<std::string>& new_rule) {
    auto path = rules_file_of(store, folder);
    if (!path) return std::unexpected(std::move(path.error()));
    auto saved = change_rules_file(*path, folder, [&](std::vector<std::string>& rules) -> std::expected<bool, std::string> {
        const auto found = std::find(rules.begin(), rules.end(), old_rule);
        // The page may show an outdated list. The error stops the change before the rules file or
        // an agent file is written.
        if (found == rules.end()) return std::unexpected(std::string("That rule is not there any more"));
        const std::size_t at = static_cast<std::size_t>(found - rules.begin());
        bool merges = false;
        // Looks for the new text at any other position. With rules A, B, C, changing A to B finds
        // B at 1, so A is erased and B, C remain instead of B, B, C. Changing A to A finds
        // nothing, because its own position is skipped. Without a new text the loop does not run.
        for (std::size_t i = 0; new_rule && i < rules.size(); ++i) merges = merges || (i != at && rules[i] == *new_rule);
        // A removal and a merge both erase the old entry; a plain change replaces it in place and
        // so keeps the order of the list.
        if (!new_rule || merges) rules.erase(found);
        else *found = *new_rule;
        return true;
    });
    if (!saved) return saved;
    if (!folder) return {};
    // Goes through all the names, not just those first_existing_path would pick for an addition,
    // so the old text is also looked for in files that an addition would pass over.
    for (auto name : kAgentRuleFiles) {
        auto changed = write_rules(fs::path(*folder) / name, old_rule, new_rule, fs::path(*folder));
        if (!changed) return std::unexpected(std::move(changed.error()));
    }
    return {};
}

// The setting `folders` when it is a list of texts only.
std::vector<std::string> recent_folders(Store& store) {
    std::vector<std::string> folders;
    auto value = read_setting(store, "folders");
    if (!value || !value->is_array()) return folders;
    for (const auto& item : value->get_array()) {
        // One item of another type discards the whole list: a text followed by a number gives no
        // folders, not one.
        if (!item.is_string()) return {};
        folders.emplace_back(item.get_string());
    }
    return folders;
}

json::object rules_list(Store& store) {
    json::array everywhere;
    for (auto& rule : rules_in_file(store.folder() / "rules.md")) everywhere.emplace_back(std::move(rule));
    // Estimated from the prompt built without a folder, so the figure shown against the budget
    // leaves out the rules of picked folders.
    const std::size_t tokens = estimated_tokens(saved_rules_prompt(store.folder(), std::nullopt));
    return json::object{{"everywhere", std::move(everywhere)},
                        {"folders", rules_file_targets(recent_folders(store))},
                        {"tokens", tokens},
                        {"budget", kRulesTokenBudget},
                        {"max", kRuleCharLimit}};
}

}  // namespace

boost::asio::awaitable<CommandResult> rules_add_command(CommandContext& ctx) {
    QV_CO_ARG(ctx, std::string, rule);
    QV_CO_OPTIONAL_ARG(ctx, std::string, folder);
    auto app = ctx.state<App>();
    if (!app) co_return std::unexpected(std::string(kStillStarting));
    Store& store = *app->store;
    // Borrows the arguments and the store by reference. They live in this coroutine, which stays
    // suspended until the work has ended, so the work must be awaited here and not handed off.
    auto work = [&]() -> std::expected<json::array, std::string> {
        auto picked = check_picked_folder(store, folder);
        if (!picked) return std::unexpected(std::move(picked.error()));
        // Folder and text are both checked before add_rule, so a refused call writes nothing. It
        // is the cleaned text that is compared and stored.
        auto cleaned = check_rule_text(rule);
        if (!cleaned) return std::unexpected(std::move(cleaned.error()));
        return add_rule(store, *picked, *cleaned);
    };
    auto places = co_await ctx.app().runtime().run_blocking(work);
    if (!places) co_return std::unexpected(std::move(places.error()));
    co_return Reply(std::move(*places));
}

boost::asio::awaitable<CommandResult> rules_change_command(CommandContext& ctx) {
    QV_CO_ARG(ctx, std::string, old);
    QV_CO_OPTIONAL_ARG(ctx, std::string, folder);
    // Read by hand because the argument macros name a variable after the argument, and `new` is a
    // C++ keyword.
    auto new_arg = ctx.optional_arg<std::string>("new");
    if (!new_arg) co_return std::unexpected(std::move(new_arg.error()));
    const std::optional<std::string> wanted = std::move(*new_arg);
    auto app = ctx.state<App>();
    if (!app) co_return std::unexpected(std::string(kStillStarting));
    Store& store = *app->store;
    auto work = [&]() -> std::expected<void, std::string> {
        auto picked = check_picked_folder(store, folder);
        if (!picked) return std::unexpected(std::move(picked.error()));
        std::optional<std::string> cleaned;
        // No new text means removal and stays empty through to change_rule. The old text is not
        // checked or cleaned, as it has to equal the stored rule exactly.
        if (wanted) {
            auto checked = check_rule_text(*wanted);
            if (!checked) return std::unexpected(std::move(checked.error()));
            cleaned = std::move(*checked);
        }
        return change_rule(store, *picked, old, cleaned);
    };
    auto changed = co_await ctx.app().runtime().run_blocking(work);
    if (!changed) co_return std::unexpected(std::move(changed.error()));
    co_return Reply();
}

boost::asio::awaitable<CommandResult> rules_where_command(CommandContext& ctx) {
    QV_CO_ARG(ctx, std::string, folder);
    auto app = ctx.state<App>();
    if (!app) co_return std::unexpected(std::string(kStillStarting));
    Store& store = *app->store;
    auto work = [&]() -> std::expected<json::array, std::string> {
        auto picked = check_picked_folder(store, folder);
        if (!picked) return std::unexpected(std::move(picked.error()));
        // The folder check can succeed with no folder at all, which elsewhere means everywhere;
        // here there would be nothing to look in.
        if (!*picked) return std::unexpected(std::string("Pick a folder"));
        json::array names;
        // The same lookup as in add_rule, so the page can name the files an addition would turn
        // to.
        for (auto& name : first_existing_path(fs::path(**picked), kAgentRuleFiles)) names.emplace_back(std::move(name));
        return names;
    };
    auto names = co_await ctx.app().runtime().run_blocking(work);
    if (!names) co_return std::unexpected(std::move(names.error()));
    co_return Reply(std::move(*names));
}

boost::asio::awaitable<CommandResult> rules_list_command(CommandContext& ctx) {
    auto app = ctx.state<App>();
    if (!app) co_return std::unexpected(std::string(kStillStarting));
    Store& store = *app->store;
    // Reading the rules, the setting and the folders' files is file work, so the whole record is
    // built on the blocking pool.
    auto work = [&store] { return rules_list(store); };
    co_return Reply(co_await ctx.app().runtime().run_blocking(work));
}

}  // namespace qv
