/*
 * Turns the Devices page's requests into calls on the shared Sync state, and refuses while that
 * state does not exist yet. Work that walks folders, reads the journal or writes files goes to the
 * blocking pool; short changes are made directly. Adding, switching or placing a folder follows
 * one path: check it, measure it if its whole content is wanted, change its place on this device,
 * then ask for a sync soon. A place that could not be saved is reported only after that sync was
 * asked for.
 */
#include "commands/sync_commands.h"

#include "commands/chat_list_commands.h"
#include "sync/journal.h"
#include "sync/journal_file.h"
#include "sync/sync.h"
#include "sync/sync_page.h"
#include "team/copies.h"
#include "team/folder_git.h"
#include "tools/folder_check.h"
#include "util/os_error.h"
#include "util/text.h"
#include "util/uuid.h"

#include <cstdio>

namespace qv {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPlacePickerTitle = "Where should this folder be on this device?";

constexpr std::string_view kNotPickedText = "Pick that folder in Quorvane first";
constexpr std::string_view kFolderNotThereText = "That folder is not there";

// The checked folder (canonical), or why it cannot be synced: the Devices
// page's own two sentences, else the folder check's (a home or system folder).
std::expected<fs::path, std::string> picked_folder(Store& store, const std::string& path) {
    // Asked first, so a path the user never picked is refused before anything is said about
    // whether it exists.
    if (!is_picked_folder(store, path)) return std::unexpected(std::string(kNotPickedText));
    auto picked = check_picked_folder(store, path);
    if (picked && *picked) return fs::path(**picked);
    // The check may fail just because the folder has gone, so that is tested before its own error
    // is passed on. With the error code given, a missing path answers false instead of throwing.
    std::error_code error;
    if (!fs::is_directory(path, error)) return std::unexpected(std::string(kFolderNotThereText));
    if (!picked) return std::unexpected(std::move(picked.error()));
    return std::unexpected(std::string(kNotPickedText));
}

// `count` is set only when measure was asked to count; a caller that did not ask must not read it.
struct Measured {
    fs::path folder;
    std::optional<FolderCount> count;
};

// The picked-folder check, then the count when asked for; blocking work.
std::expected<Measured, std::string> measure(Store& store, const std::string& path, bool count) {
    auto folder = picked_folder(store, path);
    if (!folder) return std::unexpected(std::move(folder.error()));
    Measured measured{.folder = std::move(*folder)};
    // Counting walks the folder and can be slow for a big one, so callers ask for it only when
    // they need the size.
    if (count) measured.count = count_folder(measured.folder);
    return measured;
}

// Creates the chosen place, resolves it and checks it like any chosen folder.
std::expected<fs::path, std::string> prepare_place(const fs::path& chosen) {
    std::error_code ec;
    // The folder has to exist before canonical can resolve it. Resolving comes before the check so
    // that links and ".." cannot hide which folder is really meant.
    fs::create_directories(chosen, ec);
    if (ec) return std::unexpected(os_error_text(ec.value()));
    fs::path real = fs::canonical(chosen, ec);
    if (ec) return std::unexpected(os_error_text(ec.value()));
    // A peer's files land here: never the home folder itself, a system folder or a folder of sign-ins.
    return check_folder_choice(real);
}

}  // namespace

boost::asio::awaitable<CommandResult> sync_state_command(CommandContext& ctx) {
    auto sync = ctx.state<Sync>();
    if (!sync) co_return std::unexpected(std::string(kStillStarting));
    auto build = [&] { return sync_state_record(*sync); };
    json::value record = co_await ctx.app().runtime().run_blocking(build);
    co_return Reply(std::move(record));
}

CommandResult sync_rename_command(CommandContext& ctx) {
    QV_ARG(ctx, std::string, name);
    auto sync = ctx.state<Sync>();
    if (!sync) return std::unexpected(std::string(kStillStarting));
    if (auto renamed = rename_device(*sync, name); !renamed) return std::unexpected(std::move(renamed.error()));
    return Reply();
}

CommandResult sync_brain_command(CommandContext& ctx) {
    QV_ARG(ctx, bool, on);
    auto sync = ctx.state<Sync>();
    if (!sync) return std::unexpected(std::string(kStillStarting));
    if (auto set = set_brain(*sync, on); !set) return std::unexpected(std::move(set.error()));
    return Reply();
}

// Answers as soon as the sync is asked for; the reply says nothing about how that sync ends.
CommandResult sync_now_command(CommandContext& ctx) {
    auto sync = ctx.state<Sync>();
    if (!sync) return std::unexpected(std::string(kStillStarting));
    sync_soon(*sync);
    return Reply();
}

CommandResult sync_busy_command(CommandContext& ctx) {
    QV_ARG(ctx, std::string, chat);
    QV_ARG(ctx, bool, on);
    auto sync = ctx.state<Sync>();
    if (!sync) return std::unexpected(std::string(kStillStarting));
    set_busy_here(*sync, chat, on);
    return Reply();
}

boost::asio::awaitable<CommandResult> sync_size_command(CommandContext& ctx) {
    QV_CO_ARG(ctx, std::string, path);
    auto sync = ctx.state<Sync>();
    if (!sync) co_return std::unexpected(std::string(kStillStarting));
    // Always asks for the count, which is why the count can be read below without a test.
    auto work = [&] { return measure(sync->store(), path, true); };
    auto measured = co_await ctx.app().runtime().run_blocking(work);
    if (!measured) co_return std::unexpected(std::move(measured.error()));
    const FolderCount& count = *measured->count;
    // `big` means strictly over the limit: a folder of exactly kFolderSizeLimit bytes is not big.
    // The size is only reported here, and refusing is left to sync_add_command.
    co_return Reply(json::object{
        {"files", count.files}, {"bytes", count.bytes}, {"big", count.bytes > kFolderSizeLimit}});
}

boost::asio::awaitable<CommandResult> sync_add_command(CommandContext& ctx) {
    QV_CO_ARG(ctx, std::string, path);
    QV_CO_ARG(ctx, bool, full);
    QV_CO_ARG(ctx, bool, force);
    auto sync = ctx.state<Sync>();
    if (!sync) co_return std::unexpected(std::string(kStillStarting));
    Runtime& runtime = ctx.app().runtime();
    // The folder is counted only for whole content that is not forced. With `full` false or
    // `force` true there is no count, and the limit below does not apply.
    auto work = [&] { return measure(sync->store(), path, full && !force); };
    auto measured = co_await runtime.run_blocking(work);
    if (!measured) co_return std::unexpected(std::move(measured.error()));
    if (measured->count && measured->count->bytes > kFolderSizeLimit)
        co_return std::unexpected(too_big_text(measured->count->bytes));
    const fs::path& folder = measured->folder;

    // A folder that already has a place here keeps its id, so adding it again changes that entry
    // instead of making a second one.
    const std::string fid = place_of_path(*sync, folder).value_or(new_uuid());
    const std::string name = lossy_utf8(folder.filename().native());
    std::optional<std::string> origin = co_await git_origin(folder);
    // A devices.json that could not be written is told, while the folder stays added here.
    auto placed = change_place(*sync, PlaceChange{
                                          .fid = fid,
                                          .path = lossy_utf8(folder.native()),
                                          .on_full = std::pair{true, full},
                                      });
    // The record is updated and a sync asked for even when `placed` holds an error, because the
    // folder stays added in memory. The error is returned last.
    auto record = [&] { update_folder_record(*sync, fid, name, origin, full); };
    co_await runtime.run_blocking(record);
    sync_soon(*sync);
    if (!placed) co_return std::unexpected(std::move(placed.error()));
    co_return Reply(json::string(fid));
}

boost::asio::awaitable<CommandResult> sync_folder_command(CommandContext& ctx) {
    QV_CO_ARG(ctx, std::string, fid);
    QV_CO_ARG(ctx, bool, on);
    QV_CO_ARG(ctx, bool, full);
    QV_CO_ARG(ctx, bool, force);
    auto sync = ctx.state<Sync>();
    if (!sync) co_return std::unexpected(std::string(kStillStarting));
    // Only turning the whole content on is measured: a switch that keeps it (on or off) never walks the folder.
    bool whole_now = false;
    std::string path;
    {
        // The inner block releases the lock before the count below is awaited, so it is not held
        // while the coroutine is suspended. For an unknown id, `path` stays empty and nothing is
        // measured.
        auto cfg = sync->cfg().lock();
        if (auto found = cfg->places.find(fid); found != cfg->places.end()) {
            path = found->second.path;
            whole_now = found->second.full;
        }
    }
    // For example, a place with `full` off that is switched to `full` without `force` is counted,
    // and over the limit the command ends here with the place unchanged.
    if (full && !whole_now && !force && !path.empty()) {
        auto work = [&] { return count_folder(fs::path(path)); };
        FolderCount count = co_await ctx.app().runtime().run_blocking(work);
        if (count.bytes > kFolderSizeLimit) co_return std::unexpected(too_big_text(count.bytes));
    }
    auto placed = change_place(*sync, PlaceChange{.fid = fid, .on_full = std::pair{on, full}});
    sync_soon(*sync);
    if (!placed) co_return std::unexpected(std::move(placed.error()));
    co_return Reply();
}

boost::asio::awaitable<CommandResult> sync_place_command(CommandContext& ctx) {
    QV_CO_ARG(ctx, std::string, fid);
    AppContext& app = ctx.app();
    auto sync = ctx.state<Sync>();
    if (!sync) co_return std::unexpected(std::string(kStillStarting));
    // A test run shows no dialog.
    if (app.test_run()) co_return Reply();
    // Closing the dialog without a choice is no error: it answers null and changes nothing.
    std::optional<fs::path> chosen =
        co_await pick_folder_dialog(app.shell(), ctx.window(), std::string(kPlacePickerTitle));
    if (!chosen) co_return Reply();
    // Everything after the choice runs as one blocking job, since it creates folders, reads the
    // journal and writes files. The captured locals live on because the coroutine waits for the
    // job.
    auto prepare = [&]() -> std::expected<fs::path, std::string> {
        auto place = prepare_place(*chosen);
        if (!place) return place;
        // Whole content only for what fits under the limit, as it stands in the journal.
        auto item = folder_item_value(*sync, fid);
        // A missing journal entry, or a `full` that is missing or not a bool, counts as not whole.
        // An entry marked full whose bytes in the journal exceed the limit is not taken whole
        // either.
        const json::value* full = item ? item->if_contains("full") : nullptr;
        const bool whole = full && full->is_bool() && full->get_bool() &&
                           root_bytes(*sync, "f:" + fid) <= kFolderSizeLimit;
        auto placed = change_place(*sync, PlaceChange{.fid = fid, .path = lossy_utf8(place->native()),
                                                      .fresh_full = whole});
        sync_soon(*sync);
        // The recent folders are a convenience: a failed save of settings.json fails nothing.
        if (auto remembered = remember_folder(sync->store(), *place); !remembered)
            std::fprintf(stderr, "quorvane: the folder was not added to the recent folders: %s\n",
                         remembered.error().c_str());
        // Checked only now, so the sync was asked for and the folder remembered even if saving the
        // place failed; the user still gets the error.
        if (!placed) return std::unexpected(std::move(placed.error()));
        return place;
    };
    auto placed = co_await app.runtime().run_blocking(prepare);
    if (!placed) co_return std::unexpected(std::move(placed.error()));
    co_return Reply(json::string(lossy_utf8(placed->native())));
}

boost::asio::awaitable<CommandResult> sync_git_command(CommandContext& ctx) {
    QV_CO_ARG(ctx, std::string, fid);
    auto sync = ctx.state<Sync>();
    if (!sync) co_return std::unexpected(std::string(kStillStarting));
    // The fetched folder's answer goes back as a string, and a failure is passed on in its own
    // words.
    auto getting = git_get_folder(ctx.app().runtime(), *sync, fid);
    auto got = co_await std::move(getting);
    if (!got) co_return std::unexpected(std::move(got.error()));
    co_return Reply(json::string(*got));
}

}  // namespace qv
