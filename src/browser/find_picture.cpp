#include "browser/find_picture.h"

#include "browser/url.h"
#include "browser/web_pictures.h"
#include "core/app.h"
#include "core/app_context.h"
#include "core/attachments.h"
#include "team/copies.h"
#include "tools/pictures.h"
#include "util/runtime.h"

#include <utility>

namespace qv {

bool is_web_address(std::string_view text) {
    auto url = parse_url(text);
    return url && (url->scheme == "http" || url->scheme == "https");
}

asio::awaitable<std::expected<json::value, std::string>> find_and_store_picture(std::shared_ptr<App> app,
                                                                                Runtime& runtime, std::string address,
                                                                                std::optional<std::string> folder,
                                                                                WebPictureName web_name) {
    if (!app) co_return std::unexpected(std::string(kStillStarting));
    if (is_web_address(address)) {
        auto read_rule = [store = app->store] { return retailer_rule(*store); };
        auto retailer = co_await runtime.run_blocking(std::move(read_rule));
        auto finding = find_picture_body(runtime, address, std::move(retailer));
        auto found = co_await std::move(finding);
        if (!found) co_return std::unexpected(std::move(found.error()));
        auto store = [app, web_name, found = std::move(*found)] {
            const std::string name = web_name == WebPictureName::from_address ? web_picture_name(found.address) : "";
            return store_picture(*app->store, name, found.mime, found.bytes);
        };
        auto stored = co_await runtime.run_blocking(std::move(store));
        if (!stored) co_return std::unexpected(std::move(stored.error()));
        co_return json::value(std::move(*stored));
    }
    if (!folder || folder->empty()) co_return std::unexpected(std::string(kNoChatFolderText));
    auto read = [app, folder = std::move(folder), address]() -> std::expected<json::object, std::string> {
        auto root = check_picked_folder(*app->store, folder);
        if (!root) return std::unexpected(std::move(root.error()));
        if (!*root) return std::unexpected(std::string(kNoChatFolderText));
        auto found = read_picture(**root, address);
        if (!found) return std::unexpected(std::move(found.error()));
        return store_picture(*app->store, found->shown, found->mime, found->bytes);
    };
    auto stored = co_await runtime.run_blocking(std::move(read));
    if (!stored) co_return std::unexpected(std::move(stored.error()));
    co_return json::value(std::move(*stored));
}

}  // namespace qv
