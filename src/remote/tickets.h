// Tickets: a paired computer asks here for a one-time ticket (POST
// /ticket), with which a browser on that computer opens this computer's
// pages without a code. A ticket works once, within kTicketLife.
#pragma once

#include "answer/relay.h"
#include "remote/router.h"
#include "sync/tokens.h"
#include "util/http_server.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace qv {

inline constexpr std::chrono::seconds kTicketLife{60};

// kTicketLife, unless a test shortens it.
[[nodiscard]] std::chrono::milliseconds ticket_life();

inline constexpr std::string_view kComputerGoneText = "That computer is not paired any more";

// POST /ticket: 401 without the Bearer token of a paired computer, 403 when
// that computer may not use remote control here, else a new ticket. Expired
// tickets are swept at each issue.
[[nodiscard]] ServedResponse ticket_request(RemoteState& remote, const RouteRequest& request);

// Takes the ticket out of the table, whatever follows; gives the id of the
// computer that asked for it when it is still within its time.
[[nodiscard]] std::optional<std::string> take_ticket(RemoteState& remote, std::string_view ticket);

// The number of tickets in the table, swept or not.
[[nodiscard]] std::size_t ticket_count(RemoteState& remote);

// `remote_open`: asks that paired computer for a ticket and opens its pair
// page with the ticket in the browser, except in a test run.
[[nodiscard]] asio::awaitable<std::expected<void, std::string>> remote_open(std::shared_ptr<RemoteState> remote,
                                                                          std::string id);

}  // namespace qv
