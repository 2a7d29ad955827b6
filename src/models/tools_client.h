// The program's own client of its tool endpoint, for the models that it
// drives itself (local servers, Gemini on the user's key): one JSON-RPC
// request, one tool call turned into plain text for the model, and the
// tool list turned into OpenAI-style declarations.
#pragma once

#include "util/json.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

// Larger answers from the endpoint count as broken ("The file tools stopped").
inline constexpr std::size_t kToolsClientAnswerLimit = 64 * 1024 * 1024;
// How long connecting and sending a request may take, and how long its
// answer may go without a byte: a tool call's answer gets a keep-alive piece
// every 10 seconds while the tool works or waits for the user.
inline constexpr std::chrono::seconds kToolsClientConnectLimit{10};
inline constexpr std::chrono::seconds kToolsClientSilenceLimit{60};

#ifdef QUORVANE_TEST_BUILD
// Shortens both limits for the whole process; zero puts a limit back.
void set_tools_client_limits_for_tests(std::chrono::steady_clock::duration connect,
                                       std::chrono::steady_clock::duration silence);
#endif

// POSTs {jsonrpc, id 1, method, params} to the tool URL and gives the
// reply's `result` (null when it has none), or a message: "The file tools
// did not answer", "The file tools stopped", "The file tools gave no
// answer", the endpoint's error message or "The file tool said no". It
// waits as long as the endpoint takes while the answer keeps coming (a
// silence past kToolsClientSilenceLimit ends it); the messages never quote
// the URL.
[[nodiscard]] boost::asio::awaitable<std::expected<json::value, std::string>> file_tools_call(std::string address,
                                                                                              std::string method,
                                                                                              json::value params);

// A tool call's answer for the model, and whether the call failed.
struct LocalToolAnswer {
    std::string text;  // a failure's begins "Error: "
    bool failed = false;
};

// Calls one tool with the model's arguments text and gives the model's answer.
[[nodiscard]] boost::asio::awaitable<LocalToolAnswer> local_tool_answer(std::string address, std::string tool,
                                                                        std::string arguments_text);
// The same, as the model's answer text alone; every failure becomes a text
// beginning "Error: ".
[[nodiscard]] boost::asio::awaitable<std::string> local_tool_call(std::string address, std::string tool,
                                                                  std::string arguments_text);

// The text a tools/call result gives the model: its text items joined by
// line feeds, behind "Error: " when it is an error.
[[nodiscard]] std::string tool_result_text(const json::value& result);

// {type "function", function {name, description, parameters}} for every
// tool of a tools/list answer's `tools` except the two picture tools.
[[nodiscard]] json::array local_tool_schemas(const json::array& tools);

// One tool of a tools/list answer that a model may call: a missing member is null.
struct OfferedTool {
    json::value name;
    json::value description;
    json::value input_schema;
};
// The object entries of a tools/list answer's `tools`, the two picture tools left out.
[[nodiscard]] std::vector<OfferedTool> offered_tools(const json::array& tools);

// The reply of an answer's body: the body as one JSON value, or else the
// last event-stream value that is an object with an `id`.
[[nodiscard]] std::expected<json::value, std::string> tools_reply_of_body(std::string_view body);

}  // namespace qv
