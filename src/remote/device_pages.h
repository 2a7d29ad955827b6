// The pages a phone or another browser gets from the device server: the
// remote page (the main page with the device socket's bridge), the pairing
// page, the page files, and the probe that tells a page whether its token
// is good here.
#pragma once

#include "answer/relay.h"
#include "remote/router.h"
#include "sync/tokens.h"
#include "util/http_server.h"

#include <optional>
#include <string>
#include <string_view>

namespace qv {

// The pairing page, lines ended by CR LF. pair.js loads after its main element.
[[nodiscard]] std::string_view pairing_page_html();

// The main page made into the remote page: no policy element, the device
// socket's bridge for the shell's, the phone's head lines, remote-ui.js last.
[[nodiscard]] std::string remote_page_html(std::string_view index_html);

// Names answered 404 whether paired or not.
[[nodiscard]] bool is_refused_page_name(std::string_view name);
// Page files anyone who passes the request filter may have.
[[nodiscard]] bool is_public_page_name(std::string_view name);

// The id of the request's paired device (cookie, socket sub-protocol or
// bearer token) when it may use remote control; none otherwise.
[[nodiscard]] std::optional<std::string> paired_device_for(RemoteState& remote, const RequestHeaders& headers);

// GET /: 303 to /pair without a paired device, 403 text when its remote
// control is off, else the remote page with the policy widened for its Host.
[[nodiscard]] ServedResponse remote_page(RemoteState& remote, const RouteRequest& request);
// GET /pair: the pairing page, to anyone.
[[nodiscard]] ServedResponse pair_page();
// GET /{file}: 404 "Not here" for a refused or unknown name, 401 "Pair this
// device first" for a file that is not public, else the file.
[[nodiscard]] ServedResponse remote_file(RemoteState& remote, const RouteRequest& request);
// GET /ping: whether the request's token is good here, with CORS headers.
[[nodiscard]] ServedResponse ping_request(RemoteState& remote, const RouteRequest& request);
// OPTIONS /pair and /ping: 204 with CORS headers.
[[nodiscard]] ServedResponse preflight_reply(RemoteState& remote, const RouteRequest& request);

// The routes of the pages and of pairing, for the device server's router.
[[nodiscard]] std::vector<Route> device_page_routes(const std::shared_ptr<RemoteState>& remote);

}  // namespace qv
