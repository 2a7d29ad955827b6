/*
 * Builds the answers a browser gets from the device server and ties them to their paths. The
 * remote page, the page files that are not public and the ping first match the request to a paired
 * device, then check its remote permission. The remote page is made by editing the text of
 * index.html on each request, while the pairing page is a constant. The handlers read the shared
 * RemoteState, which the routes that use it keep alive.
 */
#include "remote/device_pages.h"

#include "platform/pages.h"
#include "remote/headers.h"
#include "remote/pairing.h"
#include "sync/sync.h"

#include <array>

namespace qv {

namespace {

// An unpaired browser has to load this page whole, so the scripts and style sheets it names must
// also stand in kPublicNames; one left out would be answered 401.
constexpr std::string_view kPairingPage =
    "<!doctype html>\r\n"
    "<html lang=\"en\">\r\n"
    "<head>\r\n"
    "<meta charset=\"utf-8\">\r\n"
    "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\r\n"
    "<title>Pair with Quorvane</title>\r\n"
    "<link rel=\"stylesheet\" href=\"tip.css\">\r\n"
    "<script src=\"tip.js\"></script>\r\n"
    "<link rel=\"stylesheet\" href=\"style.css\">\r\n"
    "<link rel=\"stylesheet\" href=\"remote.css\">\r\n"
    "</head>\r\n"
    "<body class=\"pairing\">\r\n"
    "<main class=\"pair\">\r\n"
    "<h1>Use Quorvane from this device</h1>\r\n"
    "<p>Type the 6 digit code from Quorvane on your computer. It is on the Devices page, under Add a device.</p>\r\n"
    "<form id=\"f\">\r\n"
    "<input id=\"code\" inputmode=\"numeric\" autocomplete=\"one-time-code\" maxlength=\"6\" placeholder=\"000000\" "
    "aria-label=\"Code from your computer\">\r\n"
    "<input id=\"name\" maxlength=\"40\" aria-label=\"Name of this device\" placeholder=\"Name of this device\">\r\n"
    "<button id=\"go\">Pair</button>\r\n"
    "</form>\r\n"
    "<p id=\"msg\" class=\"bad\" role=\"status\"></p>\r\n"
    "<p id=\"how\" class=\"foot\"></p>\r\n"
    "</main>\r\n"
    "<script src=\"pair.js\"></script>\r\n"
    "</body>\r\n"
    "</html>\r\n";

constexpr std::string_view kPolicyElement = "<meta http-equiv=\"Content-Security-Policy\"";

constexpr std::string_view kHeadSnippet =
    "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1, viewport-fit=cover\">\n"
    "<link rel=\"manifest\" href=\"manifest.webmanifest\">\n"
    "<link rel=\"apple-touch-icon\" href=\"apple-touch-icon.png\">\n"
    "<meta name=\"apple-mobile-web-app-capable\" content=\"yes\">\n"
    "<meta name=\"mobile-web-app-capable\" content=\"yes\">\n"
    "<meta name=\"apple-mobile-web-app-title\" content=\"Quorvane\">\n"
    "<meta name=\"apple-mobile-web-app-status-bar-style\" content=\"black-translucent\">\n"
    "<meta name=\"theme-color\" content=\"#1c1c1b\">\n"
    "</head>";

// Names are compared whole and by case. The array size must match the list: one entry too few
// would leave an empty view at the end, and an empty name would then count as public.
constexpr std::array<std::string_view, 12> kPublicNames = {
    "manifest.webmanifest", "apple-touch-icon.png", "sw.js",     "tip.js",       "tip.css",      "pair.js",
    "icon.png",             "style.css",            "remote.css", "icon-192.png", "icon-512.png", "icon-light.png",
};

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
    std::size_t at = 0;
    while ((at = text.find(from, at)) != std::string::npos) {
        text.replace(at, from.size(), to);
        // Steps over the inserted text, so a replacement that contains `from` is not matched
        // again. kHeadSnippet ends in the very tag it replaces, and searching it again would never
        // finish. `from` must not be empty.
        at += to.size();
    }
    return text;
}

}  // namespace

std::string_view pairing_page_html() { return kPairingPage; }

std::string remote_page_html(std::string_view index_html) {
    std::string page(index_html);
    // A browser enforces a policy element together with a policy header, so one left in the page
    // would still restrict what the wider header allows. The first '>' ends the element, so the
    // policy must not contain one. With start 100 and end 180, 81 characters go, the bracket
    // included.
    if (auto start = page.find(kPolicyElement); start != std::string::npos) {
        auto end = page.find('>', start);
        page.erase(start, end == std::string::npos ? std::string::npos : end + 1 - start);
    }
    page = replace_all(std::move(page), "<script src=\"bridge.js\"></script>", "<script src=\"remote-bridge.js\"></script>");
    page = replace_all(std::move(page), "</head>", kHeadSnippet);
    page = replace_all(std::move(page), "</body>", "<script src=\"remote-ui.js\"></script>\n</body>");
    return page;
}

// index.html is refused here because remote_page hands it out after its edits. Two dots are
// refused anywhere in the name, so `a..b` fails as well as `..`.
bool is_refused_page_name(std::string_view name) {
    return name == "bridge.js" || name == "index.html" || name.starts_with('.') ||
           name.find("..") != std::string_view::npos || name.find('\\') != std::string_view::npos;
}

bool is_public_page_name(std::string_view name) {
    for (auto public_name : kPublicNames)
        if (name == public_name) return true;
    return false;
}

// An unknown device and a paired one without the remote permission look the same here. remote_page
// and ping_request answer the two differently, so they look the device up themselves.
std::optional<std::string> paired_device_for(RemoteState& remote, const RequestHeaders& headers) {
    auto device = find_cookie_device(*remote.sync, headers);
    if (!device || !device->may.remote) return std::nullopt;
    return device->id;
}

ServedResponse remote_page(RemoteState& remote, const RouteRequest& request) {
    auto device = find_cookie_device(*remote.sync, request.http);
    if (!device) {
        // no-store keeps the redirect out of the browser's cache; a cached one could send a device
        // back to /pair after it had paired.
        ServedResponse answer = plain_response(http::status::see_other);
        answer.headers.set(http::field::location, "/pair");
        answer.headers.set(http::field::cache_control, "no-store");
        return answer;
    }
    if (!device->may.remote) {
        const auto me = this_device(*remote.sync);
        return security_headers(http::status::forbidden, "text/plain; charset=utf-8",
                                "Remote control is turned off for this device on " + me.second +
                                    ". Turn it on there: Devices, " + device->name + ".");
    }
    auto index = find_page("/index.html");
    if (!index) return security_headers(http::status::not_found, "text/plain", "Not here");
    return security_headers_wide(http::status::ok, "text/html; charset=utf-8", remote_page_html(index->bytes),
                                 host_header(request.http), paired_computer_ips(*remote.sync), tailnet_domain(remote));
}

ServedResponse pair_page() {
    return security_headers(http::status::ok, "text/html; charset=utf-8", std::string(pairing_page_html()));
}

ServedResponse remote_file(RemoteState& remote, const RouteRequest& request) {
    const std::string& name = request.part;
    auto not_here = [] { return security_headers(http::status::not_found, "text/plain", "Not here"); };
    // The order decides what an unpaired device learns: for a name that is neither refused nor
    // public it gets 401 whether or not the file exists, because the lookup comes last.
    if (is_refused_page_name(name)) return not_here();
    if (!is_public_page_name(name) && !paired_device_for(remote, request.http))
        return security_headers(http::status::unauthorized, "text/plain", "Pair this device first");
    auto file = find_page("/" + name);
    if (!file) return not_here();
    const std::string_view type = name.ends_with(".webmanifest") ? "application/manifest+json" : file->content_type;
    return security_headers(http::status::ok, type, std::move(file->bytes));
}

ServedResponse ping_request(RemoteState& remote, const RouteRequest& request) {
    // Errors go through the same CORS wrapper as success; without it a page from another origin
    // could not read them.
    auto answer = [&](http::status status, json::object value) {
        return cors_headers(request.http, secure_json_answer(status, value), tailnet_domain(remote));
    };
    auto device = find_cookie_device(*remote.sync, request.http);
    if (!device) return answer(http::status::unauthorized, {{"error", "This device is not paired"}});
    if (!device->may.remote) return answer(http::status::forbidden, {{"error", "Remote control is off for this device"}});
    bool secure = false;
    {
        std::lock_guard lock(remote.serving_lock);
        secure = remote.serving && remote.serving->https.has_value();
    }
    const auto me = this_device(*remote.sync);
    return answer(http::status::ok, {{"ok", true}, {"name", me.second}, {"secure", secure}});
}

// Asks for no paired device, because browsers send a preflight without cookies or an authorization
// header.
ServedResponse preflight_reply(RemoteState& remote, const RouteRequest& request) {
    return cors_headers(request.http, security_headers(http::status::no_content, "text/plain", {}),
                        tailnet_domain(remote));
}

std::vector<Route> device_page_routes(const std::shared_ptr<RemoteState>& remote) {
    // Turns a plain handler into a coroutine route. The outer lambda borrows `remote` for this
    // call, while each route copies the shared pointer. The coroutine reads its captures from the
    // lambda object, so the route must outlive an answer in progress.
    auto sync_route = [&remote](http::verb method, std::string path,
                                ServedResponse (*handler)(RemoteState&, const RouteRequest&)) {
        return Route{method, std::move(path), [remote, handler](RouteRequest request) -> asio::awaitable<ServedResponse> {
                         co_return handler(*remote, request);
                     }};
    };
    std::vector<Route> routes;
    routes.push_back(sync_route(http::verb::get, "/", remote_page));
    routes.push_back(Route{http::verb::get, "/pair", [](RouteRequest) -> asio::awaitable<ServedResponse> {
                               co_return pair_page();
                           }});
    // Not made with sync_route, because pair_request has to be awaited.
    routes.push_back(Route{http::verb::post, "/pair", [remote](RouteRequest request) -> asio::awaitable<ServedResponse> {
                               // Named first: g++ 12 frees a temporary argument of a co_await twice.
                               auto answer = pair_request(remote, std::move(request));
                               co_return co_await std::move(answer);
                           }});
    routes.push_back(sync_route(http::verb::options, "/pair", preflight_reply));
    routes.push_back(sync_route(http::verb::get, "/ping", ping_request));
    routes.push_back(sync_route(http::verb::options, "/ping", preflight_reply));
    routes.push_back(sync_route(http::verb::get, "/{file}", remote_file));
    return routes;
}

}  // namespace qv
