#include "models/gemini_tools.h"

#include "agents/claude_events.h"
#include "models/tools_client.h"

#include <algorithm>
#include <array>

namespace qv {

namespace {

constexpr std::array<std::string_view, 5> kRefusedMembers = {"title", "$schema", "default", "examples",
                                                             "additionalProperties"};

bool refused_member(std::string_view name) {
    return std::find(kRefusedMembers.begin(), kRefusedMembers.end(), name) != kRefusedMembers.end();
}

// Schema type names are ASCII words; other bytes are left as they are.
std::string upper_ascii(std::string_view text) {
    std::string upper(text);
    for (char& c : upper)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return upper;
}

}  // namespace

json::value gemini_schema(const json::value& schema) {
    if (const auto* list = schema.if_array()) {
        json::array cleaned;
        cleaned.reserve(list->size());
        for (const auto& item : *list) cleaned.push_back(gemini_schema(item));
        return cleaned;
    }
    const auto* object = schema.if_object();
    if (!object) return schema;
    json::object cleaned;
    for (const auto& member : *object) {
        const std::string_view name = member.key();
        if (refused_member(name)) continue;
        if (name == "type") {
            cleaned[name] = member.value().is_string() ? json::value(upper_ascii(member.value().get_string()))
                                                       : member.value();
            continue;
        }
        cleaned[name] = gemini_schema(member.value());
    }
    return cleaned;
}

json::array gemini_functions(const json::array& tools) {
    json::array declarations;
    // Only an object is a tool; a declaration without any name would make
    // Google refuse every request of the answer.
    for (auto& tool : offered_tools(tools)) {
        json::object declaration;
        declaration["name"] = std::move(tool.name);
        declaration["description"] = std::move(tool.description);
        declaration["parameters"] = gemini_schema(tool.input_schema);
        declarations.push_back(std::move(declaration));
    }
    return declarations;
}

std::vector<json::value> gemini_history(std::string_view id, std::string_view tool, const json::value& args,
                                        const std::optional<GeminiToolResult>& result) {
    // Shaped as a line of Claude Code's stream-json output, so that the
    // Claude reader draws the call exactly as it draws its own agents' calls.
    json::object block;
    json::object line;
    if (!result) {
        block["type"] = "tool_use";
        block["id"] = id;
        block["name"] = "mcp__quorvane__" + std::string(tool);
        block["input"] = args;
        line["type"] = "assistant";
    } else {
        block["type"] = "tool_result";
        block["tool_use_id"] = id;
        block["is_error"] = result->failed;
        block["content"] = result->text;
        line["type"] = "user";
    }
    line["message"] = json::object{{"content", json::array{std::move(block)}}};
    return claude_tool_blocks(line);
}

}  // namespace qv
