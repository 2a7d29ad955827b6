// What Gemini on the user's key sees of the program's own tool endpoint:
// the tools as Gemini function declarations with schemas in the dialect
// Gemini accepts, and each call and its result as the chat's tool lines,
// the same lines a Claude agent's call of that tool gives.
#pragma once

#include "util/json.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

// A copy of the schema without the members Gemini refuses ("title",
// "$schema", "default", "examples", "additionalProperties") at any depth,
// and with every string "type" upper-cased; a "type" of another kind (a list
// of types) is kept as it is.
[[nodiscard]] json::value gemini_schema(const json::value& schema);

// {name, description, parameters} for every tool of a tools/list answer's
// `tools`, in order, except "view_picture" and "make_picture"; members the
// entry lacks are null. An entry whose name is not a text is kept; one that
// is not an object is no tool and is left out.
[[nodiscard]] json::array gemini_functions(const json::array& tools);

// A finished call: the tool's answer and whether it failed.
struct GeminiToolResult {
    std::string text;
    bool failed = false;
};

// The `tool` news values of a call, before its tool runs (no result) or
// after it (with the result).
[[nodiscard]] std::vector<json::value> gemini_history(std::string_view id, std::string_view tool,
                                                      const json::value& args,
                                                      const std::optional<GeminiToolResult>& result);

}  // namespace qv
