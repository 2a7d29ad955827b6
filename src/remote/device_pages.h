// The pages a phone or another browser gets from the device server: the
// remote page (the main page with the device socket's bridge), the pairing
// page, the page files, and the probe that tells a page whether its token
// is good here.
#pragma once

#include "answer/relay.h"
#include "sync/tokens.h"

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

}  // namespace qv
