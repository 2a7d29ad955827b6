/*
 * Turns the chat library's calls into LibraryAnswer values. The bodies that need the engines fetch
 * them first, and stop there when they are missing; then each awaits one library call and either
 * hands its error on unchanged or wraps its result as JSON. Two of them also write to the store,
 * through run_blocking, before they answer. The mac functions need neither the app nor its
 * engines.
 */
#include "library/library_answers.h"

#include "core/app.h"
#include "core/app_context.h"
#include "library/mac_library.h"
#include "library/mac_listing.h"
#include "library/open_chat.h"
#include "library/resume_links.h"
#include "library/shelf.h"
#include "tools/recent_folders.h"
#include "util/runtime.h"

#include <utility>

namespace qv {

namespace {

// The caller gets its own shared pointer, so the engine state stays alive while its coroutine is
// suspended.
std::shared_ptr<EngineState> engines_of(const std::shared_ptr<App>& app) {
    return app ? app->engine_state : nullptr;
}

std::unexpected<std::string> still_starting() {
    return std::unexpected(std::string(kStillStarting));
}

}  // namespace

// `runtime` is held by reference across the awaits, so it must outlive the coroutine.
asio::awaitable<LibraryAnswer> shelf_answer(std::shared_ptr<App> app, Runtime& runtime, std::string kind) {
    auto engines = engines_of(app);
    if (!engines) co_return still_starting();
    // `kind` is not moved here, because it is the key in the shelf below.
    auto listing = list_app_chats(engines, kind);
    auto listed = co_await std::move(listing);
    if (!listed) co_return std::unexpected(std::move(listed.error()));
    auto keep = [&] {
        // The references stay good because the coroutine's frame waits for run_blocking to finish.
        // The listing is copied into the shelf, which leaves it whole to be moved into the answer.
        return update_store_file(*app->store, "shelf", [&](json::object& shelf) { shelf[kind] = *listed; });
    };
    auto kept = co_await runtime.run_blocking(std::move(keep));
    // A failed save replaces the answer, even though the listing itself succeeded.
    if (!kept) co_return std::unexpected(std::move(kept.error()));
    co_return json::value(std::move(*listed));
}

asio::awaitable<LibraryAnswer> open_chat_answer(std::shared_ptr<App> app, std::string kind, std::string id,
                                                std::uint64_t want) {
    // `engines` is a local of the coroutine, so it lives until the awaited read has ended.
    auto engines = engines_of(app);
    if (!engines) co_return still_starting();
    auto reading = read_app_chat(engines, std::move(kind), std::move(id), want);
    auto read = co_await std::move(reading);
    if (!read) co_return std::unexpected(std::move(read.error()));
    co_return json::value(std::move(*read));
}

asio::awaitable<LibraryAnswer> chat_stamp_answer(std::shared_ptr<App> app, std::string kind, std::string id) {
    auto engines = engines_of(app);
    if (!engines) co_return still_starting();
    auto stamping = app_chat_stamp(engines, std::move(kind), std::move(id));
    auto stamp = co_await std::move(stamping);
    if (!stamp) co_return std::unexpected(std::move(stamp.error()));
    co_return json::value(std::move(*stamp));
}

asio::awaitable<LibraryAnswer> resume_link_answer(std::shared_ptr<App> app, std::string pane, std::string kind,
                                                  std::string id) {
    auto engines = engines_of(app);
    if (!engines) co_return still_starting();
    auto checking = check_resume_link(engines, std::move(pane), std::move(kind), std::move(id));
    // The check's result has no error branch here: whatever it finds becomes the answer's value,
    // and the only error this body gives itself is still_starting.
    co_return json::value(co_await std::move(checking));
}

asio::awaitable<LibraryAnswer> chat_folder_answer(std::shared_ptr<App> app, Runtime& runtime, std::string kind,
                                                  std::string id) {
    auto engines = engines_of(app);
    if (!engines) co_return still_starting();
    auto finding = app_chat_folder(engines, std::move(kind), std::move(id));
    auto folder = co_await std::move(finding);
    if (!folder) co_return std::unexpected(std::move(folder.error()));
    // Runs only once a folder was found, so a failed lookup leaves the store untouched.
    auto remember = [&] { return remember_folder(*app->store, *folder); };
    auto remembered = co_await runtime.run_blocking(std::move(remember));
    if (!remembered) co_return std::unexpected(std::move(remembered.error()));
    // The text comes from remember_folder, not from the lookup, and a failure to remember gives an
    // error instead of the folder.
    co_return json::value(json::string(*remembered));
}

// Unlike shelf_answer, this keeps nothing in the stored shelf.
asio::awaitable<LibraryAnswer> mac_shelf_answer(std::string host) {
    auto listing = list_mac_chats(std::move(host));
    auto listed = co_await std::move(listing);
    if (!listed) co_return std::unexpected(std::move(listed.error()));
    co_return json::value(std::move(*listed));
}

// A plain function, not a coroutine, so the calling thread does the waiting. With no computers
// listed it gives an empty array, not an error.
json::value mac_choices() {
    json::array listed;
    for (const auto& mac : list_macs()) listed.push_back(json::object{{"id", mac.host}, {"name", mac.name}});
    return json::value(std::move(listed));
}

}  // namespace qv
