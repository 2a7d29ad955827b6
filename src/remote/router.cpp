/*
 * Decides which handler answers a request and which requests are refused before that.
 * remote_routes gathers the routes, make_router turns them into one handler that matches path and
 * method, and remote_router puts the tailnet filter in front of it. remote_head_checker judges the
 * head alone, before the body is read: it runs the same filter, sets the body limit for the path
 * and checks the bearer where a route needs one. The path prefixes it tests have to agree with the
 * paths in the route table, or a route's body gets a limit of 0.
 */
#include "remote/router.h"

#include "remote/device_pages.h"
#include "remote/device_socket.h"
#include "remote/headers.h"
#include "remote/tickets.h"
#include "core/app_context.h"
#include "far/work_host.h"
#include "sync/sync_server.h"
#include "sync/tokens.h"

#include <boost/beast/http/field.hpp>

#include <algorithm>
#include <utility>

namespace qv {

namespace {

// The path without its query.
std::string_view path_of(const ServedRequest& request) {
    // A view into the request's own target, valid only until the request is moved or destroyed.
    std::string_view target(request.target().data(), request.target().size());
    return target.substr(0, target.find('?'));
}

// Whether `path` fits the route's path; `part` gets the variable segment.
bool fits(std::string_view pattern, std::string_view path, std::string& part) {
    // A pattern has at most one variable, as its last segment; the text from the brace on is not
    // looked at. "/sync/{what}" fits "/sync/a" with the part "a", but neither "/sync/" nor
    // "/sync/a/b". `part` is left alone when nothing fits or the path is fixed.
    const auto open = pattern.find('{');
    if (open == std::string_view::npos) return pattern == path;
    const std::string_view start = pattern.substr(0, open);
    if (!path.starts_with(start)) return false;
    const std::string_view rest = path.substr(start.size());
    if (rest.empty() || rest.find('/') != std::string_view::npos) return false;
    part = std::string(rest);
    return true;
}

bool is_fixed(const Route& route) { return route.path.find('{') == std::string::npos; }

// A 405 answer has to name the methods that the path does take.
ServedResponse not_allowed(std::string allow) {
    ServedResponse answer = plain_response(http::status::method_not_allowed);
    answer.headers.set(http::field::allow, allow);
    return answer;
}

}  // namespace

// The partition is stable, so routes of the same kind keep the order in which they were given.
HttpHandler make_router(std::vector<Route> routes) {
    // Fixed paths are tried first.
    std::stable_partition(routes.begin(), routes.end(), is_fixed);
    // Copies of the handler share this one table, and as it is const, requests can read it side by
    // side without a lock.
    auto table = std::make_shared<const std::vector<Route>>(std::move(routes));
    return [table](ServedRequest request) -> asio::awaitable<ServedResponse> {
        const std::string_view path = path_of(request);
        // HEAD is matched as GET, but the handler gets the request unchanged and still sees HEAD.
        const http::verb asked = request.method() == http::verb::head ? http::verb::get : request.method();
        // The routes of the first path that fits: a fixed one hides a pattern.
        std::optional<std::string> matched_path;
        std::string allow;
        for (const Route& route : *table) {
            std::string part;
            // Once a path has matched, only routes with the same path text count; the loop goes on
            // through them to find the method or to collect the Allow list.
            if (matched_path ? route.path != *matched_path : !fits(route.path, path, part)) continue;
            matched_path = route.path;
            if (route.method == asked) {
                // `part` is filled only by the route that matched first. With GET and POST on the
                // same pattern, a POST matches the second by its path text alone, so the segment
                // is read again here. This must come before the request is moved, as `path` points
                // into it.
                if (part.empty()) fits(route.path, path, part);
                // Named first: g++ 12 frees a braced temporary in a co_await twice.
                RouteRequest routed;
                routed.http = std::move(request);
                routed.part = std::move(part);
                co_return co_await route.handler(std::move(routed));
            }
            const auto name = http::to_string(route.method);
            if (!allow.empty()) allow += ", ";
            allow.append(name.data(), name.size());
            // Since HEAD runs through the GET route, it is listed too: a path with GET and POST
            // gives "GET, HEAD, POST".
            if (route.method == http::verb::get) allow += ", HEAD";
        }
        // A known path with the wrong method gets 405; 404 is left for a path that fits no route.
        if (matched_path) co_return not_allowed(std::move(allow));
        co_return plain_response(http::status::not_found);
    };
}

std::vector<Route> sync_router(std::shared_ptr<Sync> sync, Runtime& runtime) {
    // The runtime is held by reference and must outlive the routes; the sync state is kept alive
    // by the shared pointer.
    RouteHandler handler = [sync = std::move(sync), &runtime](RouteRequest request) -> asio::awaitable<ServedResponse> {
        // The headers are copied and the body is moved out, so a large body is not duplicated.
        RequestHeaders headers = request.http.base();
        std::string body = std::move(request.http.body());
        co_return co_await sync_route(runtime, *sync, std::move(request.part), std::move(headers), std::move(body));
    };
    std::vector<Route> routes;
    routes.push_back(Route{.method = http::verb::post, .path = "/sync/{what}", .handler = std::move(handler)});
    return routes;
}

std::vector<Route> remote_routes(const std::shared_ptr<RemoteState>& remote) {
    // The pages and pairing; tickets, the device socket, the work protocol
    // and sync join here, each with its handler.
    std::vector<Route> routes = device_page_routes(remote);
    routes.push_back(Route{http::verb::post, "/ticket", [remote](RouteRequest request) -> asio::awaitable<ServedResponse> {
                               co_return ticket_request(*remote, request);
                           }});
    // Without an app there is no device socket, work or sync route, and those paths get the
    // router's 404.
    if (remote->app) routes.push_back(device_socket_route(remote));
    if (auto far = remote->app ? remote->app->state<Far>() : nullptr)
        routes.push_back(Route{http::verb::post, "/work/{what}", [far](RouteRequest request) -> asio::awaitable<ServedResponse> {
                                   RequestHeaders headers = request.http.base();
                                   std::string body = std::move(request.http.body());
                                   co_return co_await far_work_route(far, std::move(request.part), std::move(headers),
                                                                     std::move(body));
                               }});
    if (remote->sync && remote->app)
        for (Route& route : sync_router(remote->sync, remote->app->runtime())) routes.push_back(std::move(route));
    return routes;
}

namespace {

// The filter's 403 for a request it does not let in.
std::optional<ServedResponse> filter_refusal(RemoteState& remote, const ServedRequest& request) {
    auto refused = [] {
        return secure_json_answer(http::status::forbidden, json::object{{"error", kOnlyOwnDevicesText}});
    };
    const auto peer = peer_address(request);
    // Loopback is let in besides the tailnet because Tailscale's https serve passes requests on
    // from this same machine.
    if (!peer || !(is_loopback_peer(*peer) || is_tailnet_address(*peer))) return refused();
    const auto host = host_header(request);
    if (!host) return refused();
    // The sender's address alone is not enough: the Host must be present and pass is_own_host too.
    // Each refusal gives the same text, so the answer does not tell which test failed.
    if (!is_own_host(remote, *host)) return refused();
    return std::nullopt;
}

// Only the prefix is tested, so "/work/a/b" counts as well, although the route table has nothing
// for it.
bool is_work_post(const ServedRequest& head) {
    return head.method() == http::verb::post && path_of(head).starts_with("/work/");
}

}  // namespace

HttpHandler tailnet_only_filter(std::shared_ptr<RemoteState> remote, HttpHandler inner) {
    return [remote = std::move(remote), inner = std::move(inner)](ServedRequest request)
               -> asio::awaitable<ServedResponse> {
        // `inner` is not called for a refused request. The head checker applies the same test
        // earlier; this one holds for the router itself, whoever calls it.
        if (auto refusal = filter_refusal(*remote, request)) co_return std::move(*refusal);
        co_return co_await inner(std::move(request));
    };
}

HttpHandler remote_router(const std::shared_ptr<RemoteState>& remote) {
    return tailnet_only_filter(remote, make_router(remote_routes(remote)));
}

HeadCheck remote_check_head(const ServedRequest& head) {
    HeadCheck check;
    // No body is the rule, and the POST paths below are the exceptions. "/pair?x=1" gets
    // kPairBodyLimit, as the query is cut off first; a GET or an unknown path stays at 0.
    check.body_limit = 0;
    if (head.method() != http::verb::post) return check;
    const std::string_view path = path_of(head);
    if (path == "/pair") check.body_limit = kPairBodyLimit;
    else if (path == "/ticket") check.body_limit = kTicketBodyLimit;
    else if (path.starts_with("/sync/")) check.body_limit = kSyncBodyLimit;
    else if (is_work_post(head)) check.body_limit = kWorkBodyLimit;
    return check;
}

namespace {

// Whether the request's bearer is held by a paired computer.
bool paired_bearer(RemoteState& remote, const ServedRequest& head) {
    if (!remote.sync) return true;
    const auto token = bearer_token(head.base());
    // A missing bearer and one that no paired computer holds give the same result.
    return token && find_peer_by_token(*remote.sync, *token);
}

}  // namespace

HeadChecker remote_head_checker(std::shared_ptr<RemoteState> remote) {
    return [remote = std::move(remote)](const ServedRequest& head) {
        HeadCheck check = remote_check_head(head);
        // Refused whole before any body is read: by the filter first, then
        // for who asks; only then for its size.
        if (auto refusal = filter_refusal(*remote, head)) {
            // Returning here leaves `known` unset and skips the token checks, so a sender the
            // filter refuses learns nothing about pairing.
            check.refusal_answer = std::move(*refusal);
            return check;
        }
        // A request without a paired device's cookie is not refused for it; this only leaves
        // `known` false.
        check.known = remote->sync && find_cookie_device(*remote->sync, head.base()).has_value();
        const std::string_view path = path_of(head);
        if (is_work_post(head)) {
            auto far = remote->app ? remote->app->state<Far>() : nullptr;
            // Without the work host there is no such route, and nothing to read.
            if (far) check.refusal_answer = far_work_head(*far, head.base());
            else check.body_limit = 0;
            // The work protocol has its own form of error answer, so a body over the limit is
            // answered in that form.
            check.too_big_answer = work_error_answer(413, kWorkTooBigText);
        } else if (head.method() == http::verb::post && path.starts_with("/sync/")) {
            // The same 401 as the sync route's, with its headers.
            if (!paired_bearer(*remote, head)) check.refusal_answer = json_answer(401, json::object{{"error", kNotPairedText}});
        } else if (head.method() == http::verb::post && path == "/ticket") {
            // Answered through secure_json_answer, unlike the sync refusal above, which uses
            // json_answer; the two are not interchangeable.
            if (!paired_bearer(*remote, head))
                check.refusal_answer =
                    secure_json_answer(http::status::unauthorized, json::object{{"error", kNotPairedText}});
        }
        // POST /pair arrives here with only the filter and its size limit applied: a device that
        // is still to be paired has no token to show.
        return check;
    };
}

}  // namespace qv
