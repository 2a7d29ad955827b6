// One HTTP request to the agents' tool endpoint, as any local program could
// send it: the head check and the endpoint answer with a known status, JSON
// bodies are JSON, a tool call's stream ends with its final message, and no
// tool reaches outside the chat's folder.
#include "fuzz/tool_world.h"

#include <boost/asio/use_future.hpp>

using namespace qv;

namespace {

// Taking the reader by value keeps it in the coroutine's frame across suspensions; the first empty
// result from next() ends the loop.
asio::awaitable<std::vector<std::string>> drain(BodyReader reader) {
    std::vector<std::string> pieces;
    while (auto piece = co_await reader.next()) pieces.push_back(std::move(*piece));
    co_return pieces;
}

}  // namespace

QV_FUZZ_TARGET(mcp_request) {
    auto& world = fuzz::ToolWorld::get();
    world.reset();
    const std::string clean = fuzz::without_mark(bytes);
    // Bytes only views the text, so clean must outlive input.
    fuzz::Bytes input(clean);
    const unsigned char shape = input.byte();
    // One byte picks the verb by remainder and the other variations by bits: 0x41 is 65, and 65 %
    // 6 = 5 gives PUT, while bit 0x40 adds an Origin to the correct path and Host.
    static constexpr http::verb kVerbs[] = {http::verb::post, http::verb::post, http::verb::post, http::verb::get,
                                            http::verb::delete_, http::verb::put};
    ServedRequest request;
    request.method(kVerbs[shape % std::size(kVerbs)]);
    const std::string key = world.key();
    request.target(shape & 0x08 ? "/" + key + std::string(input.piece(8)) : "/" + key);
    const std::string host = "127.0.0.1:" + std::to_string(world.files().port);
    // With 0x10 set there is no Host, and 0x20 then consumes no input. The reads run path, Host,
    // body; another order would change what saved inputs mean.
    if (!(shape & 0x10)) request.set(http::field::host, shape & 0x20 ? std::string(input.piece(24)) : host);
    if (shape & 0x40) request.set(http::field::origin, "http://page.test");
    request.body() = std::string(input.rest());

    HeadCheck head = check_tool_request_head(world.files(), request);
    if (head.refusal) {
        fuzz::require(*head.refusal == http::status::forbidden || *head.refusal == http::status::not_found,
                      "a head refusal other than 403 or 404");
        return;
    }
    ServedResponse response = mcp_endpoint(world.shared_files(), key, request, world.runtime().make_strand());
    const unsigned status = static_cast<unsigned>(response.status);
    fuzz::require(status == 200 || status == 202 || status == 400 || status == 405, "an unexpected status");
    if (!response.stream) {
        if (!response.body.empty()) fuzz::require(parse_json(response.body).has_value(), "a body that is not JSON");
        return;
    }
    auto future = asio::co_spawn(world.runtime().make_strand(), drain(std::move(*response.stream)), asio::use_future);
    // The bounded wait turns a stream that never ends into a failed check instead of a stuck run.
    if (future.wait_for(fuzz::kCallLimit) != std::future_status::ready) fuzz::fail("a tool call's answer did not end");
    std::string all;
    for (const auto& piece : future.get()) all += piece;
    constexpr std::string_view kFinal = "event: message\ndata: ";
    // Searching from the end allows other events between the working line and the final message.
    const auto final_at = all.rfind(kFinal);
    fuzz::require(all.starts_with(": working\n\n") && final_at != std::string::npos && all.ends_with("\n\n"),
                  "a tool call's stream is not working, then its final message");
    // The slice keeps the closing blank line, which JSON permits as whitespace, but any further
    // event text after the message would fail to parse.
    auto final_message = parse_json(std::string_view(all).substr(final_at + kFinal.size()));
    fuzz::require(final_message && final_message->is_object(), "the final message is not JSON");
    // The whole stream is checked, so earlier events count as well as the final message.
    world.check(all);
}
