// The device server's router: a table of method and path pairs, answered
// behind the filter that lets in only this computer and the user's own
// devices on Tailscale.
#pragma once

#include "answer/relay.h"
#include "util/http_server.h"

#include <boost/beast/http/verb.hpp>

#include <memory>
#include <string>
#include <vector>

namespace qv {

class Runtime;
class Sync;

// What a route's handler gets: the request as read (headers, body, and the
// peer's address through peer_address), and the path's one variable part
// ("{file}" or "{what}"; empty on a fixed path).
struct RouteRequest {
    ServedRequest http;
    std::string part;
};

using RouteHandler = std::function<asio::awaitable<ServedResponse>(RouteRequest request)>;

// `path` is fixed ("/pair"), one variable segment ("/{file}") or a fixed
// start and one ("/work/{what}"). A fixed path wins over a pattern; a GET
// route also answers HEAD (the server sends no body then).
struct Route {
    http::verb method;
    std::string path;
    RouteHandler handler;
};

// The bodies each route takes, larger ones answered 413 as soon as their
// header is read; every route not named here takes none. A pairing request
// holds a code and a few short names; a ticket's request is ignored ({});
// the sync requests hold numbers, a hash and one item key.
inline constexpr std::size_t kPairBodyLimit = 16 * 1024;
inline constexpr std::size_t kTicketBodyLimit = 1024;
inline constexpr std::size_t kSyncBodyLimit = 64 * 1024;

// Connections of one address that have shown no paired credential; more
// push out that address's oldest.
inline constexpr std::size_t kStrangerConnectionsPerAddress = 32;

// Routes the table: 405 (with Allow) for a path of the table asked with a
// method it does not list, 404 with an empty body for any other path.
[[nodiscard]] HttpHandler make_router(std::vector<Route> routes);

// The sync protocol's one route, POST /sync/{what}, holding the shared state.
[[nodiscard]] std::vector<Route> sync_router(std::shared_ptr<Sync> sync, Runtime& runtime);

// The device server's routes, each handler holding the shared state it needs.
[[nodiscard]] std::vector<Route> remote_routes(const std::shared_ptr<RemoteState>& remote);

// Lets the request on to `inner` when its peer is loopback or on the tailnet
// and its Host is this machine's; answers 403 {"error": "Only your own
// devices on Tailscale"} otherwise.
[[nodiscard]] HttpHandler tailnet_only_filter(std::shared_ptr<RemoteState> remote, HttpHandler inner);

// The filtered router of remote_routes, built for each start of the server.
[[nodiscard]] HttpHandler remote_router(const std::shared_ptr<RemoteState>& remote);

// The body limit of the request's route (above; the work protocol's for
// POST /work/), which no credential widens.
[[nodiscard]] HeadCheck remote_check_head(const ServedRequest& head);

// remote_check_head, and before any body is read: the filter's refusal;
// for POST /work/ the work protocol's 401, 403 and 413 answers; for POST
// /sync/ and /ticket the 401 of a bearer no paired computer holds. A
// request counts as known only when it shows a paired device's credential.
[[nodiscard]] HeadChecker remote_head_checker(std::shared_ptr<RemoteState> remote);

}  // namespace qv
