/*
 * Answers the page's calls about the in-app browser: each command looks up the shared Browser
 * state, refuses when it is absent, and only then reads its arguments. The panel and dev server
 * work is done by functions of the browser library; the commands check input, choose the thread
 * and turn results into replies. Shell calls on a panel go through run_on_main, while the folder
 * check and the site record run as blocking work. State shared between calls sits in Browser and
 * in one record per pane, with a separate lock for each part, held just long enough to copy or set
 * a value and never across a co_await.
 */
#include "commands/browser_commands.h"

#include "browser/browser.h"
#include "browser/dev_server.h"
#include "team/copies.h"
#include "core/main_thread.h"
#include "core/tool_servers.h"
#include "tools/files_state.h"
#include "util/runtime.h"

namespace qv {

namespace {

constexpr std::string_view kNotReady = kBrowserNotReadyText;
constexpr std::string_view kNothingOpen = "Nothing is open";
constexpr auto kNavigationAnswerLimit = std::chrono::seconds(10);

std::unexpected<std::string> refuse(std::string_view text) { return std::unexpected(std::string(text)); }

}  // namespace

// Without a `rect` the shown panel is cleared, so the same command both shows and hides. A missing
// pane is stored as an empty name.
boost::asio::awaitable<CommandResult> browser_place_command(CommandContext& ctx) {
    auto browser = ctx.state<Browser>();
    if (!browser) co_return refuse(kNotReady);
    QV_CO_OPTIONAL_ARG(ctx, std::string, pane);
    QV_CO_OPTIONAL_ARG(ctx, std::vector<double>, rect);
    // Checked before the four elements are read by index below; a list of three would otherwise be
    // read past its end.
    if (rect && rect->size() != 4)
        co_return std::unexpected("invalid args `rect` for command `browser_place`: invalid length " +
                                  std::to_string(rect->size()) + ", expected an array of 4 numbers");
    {
        std::lock_guard guard(browser->shown_lock);
        if (rect) browser->shown = ShownPanel{pane.value_or(""), {(*rect)[0], (*rect)[1], (*rect)[2], (*rect)[3]}};
        else browser->shown.reset();
    }
    // Runs after the block above has released shown_lock, and in both cases, so that clearing the
    // panel takes effect too.
    place_browser_panel(*browser);
    co_return Reply();
}

boost::asio::awaitable<CommandResult> browser_close_command(CommandContext& ctx) {
    auto browser = ctx.state<Browser>();
    if (!browser) co_return refuse(kNotReady);
    QV_CO_ARG(ctx, std::string, pane);
    close_browser_panel(*browser, pane);
    co_return Reply();
}

// "back" and "forward" run a history script in the page; any other `what` reloads the panel.
boost::asio::awaitable<CommandResult> browser_nav_command(CommandContext& ctx) {
    auto browser = ctx.state<Browser>();
    if (!browser) co_return refuse(kNotReady);
    QV_CO_ARG(ctx, std::string, pane);
    QV_CO_ARG(ctx, std::string, what);
    auto label = browser_webview(*browser, pane);
    if (!label) co_return refuse(kNothingOpen);
    if (what == "back" || what == "forward") {
        std::string script = what == "back" ? "history.back()" : "history.forward()";
        ScriptAnswer answer =
            co_await run_panel_script(*browser, *label, std::move(script), ScriptWorld::Page, kNavigationAnswerLimit);
        // Only a refused script is an error. Any other end, whatever it was, still answers null.
        if (answer.end == ScriptAnswer::End::Refused) co_return std::unexpected(std::move(answer.text));
        co_return Reply();
    }
    Shell& shell = ctx.app().shell();
    // Capturing by reference holds because shell and label live in the coroutine frame, which
    // stays suspended until the co_await below is done.
    auto reload = [&shell, &label] { return shell.reload_panel(*label); };
    auto reloaded = co_await run_on_main(shell, reload);
    if (!reloaded) co_return std::unexpected(std::move(reloaded.error()));
    co_return Reply();
}

// The order matters: the address is normalized, then judged, then its site is recorded, and only
// then is the panel opened. A refused address therefore changes nothing.
boost::asio::awaitable<CommandResult> browser_go_command(CommandContext& ctx) {
    auto browser = ctx.state<Browser>();
    if (!browser) co_return refuse(kNotReady);
    QV_CO_ARG(ctx, std::string, pane);
    QV_CO_ARG(ctx, std::string, url);
    auto address = normalize_address(url);
    if (!address) co_return std::unexpected(std::move(address.error()));
    AddressRule rule = address_rule(*address);
    if (auto* refused = std::get_if<AddressRefused>(&rule)) co_return std::unexpected(std::move(refused->sentence));
    // What the user typed allows its site, for the agent too, even when it then fails to open.
    if (auto* site = std::get_if<AddressNeedsSite>(&rule)) {
        // The pane and host are copied into the task, which runs apart from this coroutine's
        // thread.
        auto allow = [store = browser->store, pane, host = site->host] { update_browser_file(*store, pane, host); };
        co_await ctx.app().runtime().run_blocking(std::move(allow));
    }
    auto record = pane_entry(*browser, pane);
    {
        // An earlier block on this pane is forgotten before the new page opens, and stays
        // forgotten if opening fails.
        std::lock_guard guard(record->blocked_lock);
        record->blocked.reset();
    }
    // Taken now because the next statement moves the address away.
    const std::string opened = address->href();
    auto panel = co_await open_browser_panel(*browser, pane, std::move(*address));
    if (!panel) co_return std::unexpected(std::move(panel.error()));
    co_return Reply(json::string(opened));
}

// Gathers url, dev and out under separate locks, one after the other, so the three may come from
// slightly different moments. A pane without a record answers an empty object, not one with empty
// fields.
boost::asio::awaitable<CommandResult> browser_state_command(CommandContext& ctx) {
    auto browser = ctx.state<Browser>();
    if (!browser) co_return refuse(kNotReady);
    QV_CO_ARG(ctx, std::string, pane);
    std::shared_ptr<PaneBrowser> record;
    {
        std::lock_guard guard(browser->panes_lock);
        auto found = browser->panes.find(pane);
        // The shared pointer keeps the record alive after panes_lock is released, even if the map
        // drops it meanwhile.
        if (found != browser->panes.end()) record = found->second;
    }
    if (!record) co_return Reply(json::object());
    std::optional<std::string> label;
    {
        std::lock_guard guard(record->panel_lock);
        // Copied out so that panel_lock is free while the coroutine waits for the main thread.
        label = record->panel;
    }
    json::value url = nullptr;
    if (label) {
        Shell& shell = ctx.app().shell();
        auto read = [&shell, &label] { return shell.panel_address(*label); };
        auto address = co_await run_on_main(shell, read);
        // Two layers: the main-thread call may fail, or it may give no address. Either way url
        // stays null and the command still succeeds.
        if (address && *address) url = json::string(**address);
    }
    bool dev = false;
    {
        std::lock_guard guard(record->dev_task_lock);
        // A cancelled task may still be held in the record; it counts as not running.
        dev = record->dev_task && !record->dev_task->is_cancelled();
    }
    std::string out;
    {
        std::lock_guard guard(record->out_lock);
        out = record->out;
    }
    co_return Reply(json::object{{"url", url}, {"dev", dev}, {"out", out}});
}

namespace {

// The folder's plan once the folder is one the user picked; none without a folder.
struct CheckedPlan {
    // Tells "no folder" from "a folder without a plan": {false, none} makes browser_dev_start
    // refuse, while {true, none} goes on to start_dev_server. browser_dev answers null to both.
    bool folder = false;
    std::optional<DevPlan> plan;
};

boost::asio::awaitable<std::expected<CheckedPlan, std::string>> folder_plan(CommandContext& ctx, Browser& browser,
                                                                           std::optional<std::string> folder) {
    auto check = [store = browser.store, folder = std::move(folder)]() -> std::expected<CheckedPlan, std::string> {
        auto picked = check_picked_folder(*store, folder);
        if (!picked) return std::unexpected(std::move(picked.error()));
        // No error here: the callers decide whether a missing folder matters.
        if (!*picked) return CheckedPlan{};
        return CheckedPlan{true, dev_server_plan(**picked)};
    };
    co_return co_await ctx.app().runtime().run_blocking(std::move(check));
}

}  // namespace

boost::asio::awaitable<CommandResult> browser_dev_command(CommandContext& ctx) {
    auto browser = ctx.state<Browser>();
    if (!browser) co_return refuse(kNotReady);
    QV_CO_OPTIONAL_ARG(ctx, std::string, folder);
    auto checked = co_await folder_plan(ctx, *browser, std::move(folder));
    if (!checked) co_return std::unexpected(std::move(checked.error()));
    if (!checked->plan) co_return Reply();
    co_return Reply(json::object{{"show", checked->plan->show}, {"url", checked->plan->url}});
}

boost::asio::awaitable<CommandResult> browser_dev_start_command(CommandContext& ctx) {
    auto browser = ctx.state<Browser>();
    if (!browser) co_return refuse(kNotReady);
    QV_CO_ARG(ctx, std::string, pane);
    QV_CO_OPTIONAL_ARG(ctx, std::string, folder);
    QV_CO_ARG(ctx, std::string, show);
    // The plan is worked out afresh from the folder instead of being accepted from the page; only
    // `show` comes from the call, and both are handed on together.
    auto checked = co_await folder_plan(ctx, *browser, std::move(folder));
    if (!checked) co_return std::unexpected(std::move(checked.error()));
    if (!checked->folder) co_return refuse(kPickFolderFirstText);
    auto started = start_dev_server(*browser, pane, checked->plan, show);
    if (!started) co_return std::unexpected(std::move(started.error()));
    co_return Reply();
}

boost::asio::awaitable<CommandResult> browser_dev_stop_command(CommandContext& ctx) {
    auto browser = ctx.state<Browser>();
    if (!browser) co_return refuse(kNotReady);
    QV_CO_ARG(ctx, std::string, pane);
    stop_dev_server(*browser, pane);
    co_return Reply();
}

}  // namespace qv
