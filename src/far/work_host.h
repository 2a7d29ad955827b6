// The host's side of the work protocol: POST /work/{what} from a paired
// computer, checked in order (who asks, whether it may work here, the
// body's size, the body's JSON), then the twelve words.
#pragma once

#include "far/far.h"
#include "far/hosted_runs.h"
#include "sync/devices.h"
#include "sync/tokens.h"
#include "util/http_server.h"
#include "util/json.h"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace qv {

inline constexpr std::size_t kWorkBodyLimit = 33'554'432;
inline constexpr std::string_view kWorkTooBigText = "That message is too big to send to another computer.";

// The key's text, or "" when it is absent or no text.
[[nodiscard]] std::string json_text_field(const json::value& body, std::string_view key);

// {"error": text} with that status.
[[nodiscard]] ServedResponse work_error_answer(unsigned status, std::string_view text);

// The refusals of who asks, 401 and 403, which a work request's header
// decides before any of its body is read.
[[nodiscard]] std::optional<ServedResponse> far_work_head(Far& far, const RequestHeaders& headers);

// POST /work/{what}, read whole.
[[nodiscard]] asio::awaitable<ServedResponse> far_work_route(std::shared_ptr<Far> far, std::string what,
                                                             RequestHeaders headers, std::string body);

// One accepted request of `asker`; a body that is no object counts as {}.
[[nodiscard]] asio::awaitable<WorkAnswer> far_host(std::shared_ptr<Far> far, std::string what, Peer asker,
                                                   json::value body);

}  // namespace qv
