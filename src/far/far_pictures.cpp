/*
 * Asks another computer for its folders or for one picture, in a single request each. Both hand
 * back either the result or the sentence of the failure. A found picture takes a second step: its
 * reply is written into this computer's store, so the record returned is the local one.
 */
#include "far/far_pictures.h"

#include "core/app.h"
#include "core/app_context.h"
#include "core/attachments.h"
#include "far/far.h"
#include "far/far_client.h"
#include "util/runtime.h"

namespace qv {

asio::awaitable<std::expected<json::value, std::string>> far_look_request(Far& far, std::string computer) {
    auto asking = far_request(kFarLookTime, far, std::move(computer), "look", json::object());
    FarReply reply = co_await std::move(asking);
    if (const json::value* answer = far_reply(reply)) co_return *answer;
    co_return std::unexpected(*far_failure_text(reply));
}

// Far is held by reference across two waits, so the caller must keep it alive until the end.
asio::awaitable<std::expected<json::object, std::string>> far_find(Far& far, std::string computer,
                                                                  std::optional<std::string> folder,
                                                                  std::string address) {
    // The folder key is sent even without a folder, then as null.
    json::value body = json::object{{"folder", folder ? json::value(*folder) : json::value(nullptr)},
                                    {"address", std::move(address)}};
    auto asking = far_request(kFarFindTime, far, std::move(computer), "find", std::move(body));
    FarReply reply = co_await std::move(asking);
    const json::value* answer = far_reply(reply);
    if (!answer) co_return std::unexpected(*far_failure_text(reply));
    auto app = far.app ? far.app->state<App>() : nullptr;
    if (!app) co_return std::unexpected(std::string(kStillStarting));
    // The job holds the app and its own copy of the reply, so neither depends on this coroutine's
    // locals while it runs as blocking work.
    auto store = [app, picture = *answer] { return picture_from_json(*app->store, picture); };
    co_return co_await far.app->runtime().run_blocking(std::move(store));
}

}  // namespace qv
