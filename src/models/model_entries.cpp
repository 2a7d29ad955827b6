/*
 * Turns the Claude agent's JSON answer into picker options and a plan name, giving every option
 * the same eight keys even where the agent left a source member out.
 */
#include "models/model_entries.h"

#include "util/json_member.h"

namespace qv {

namespace {

json::value model_id(const json::value& element) {
    for (std::string_view key : {"resolvedModel", "value"})
        if (const auto* text = json_text(element, key)) return *text;
    return nullptr;
}

}  // namespace

json::array claude_model_options(const json::array& models) {
    json::array options;
    for (const auto& element : models) {
        // The test reads "value" alone, so an alias entry is dropped even when it also names a
        // resolved model.
        if (json_text_or_empty(element, "value") == "default") continue;
        json::object option;
        option["id"] = model_id(element);
        option["name"] = json_copy(element, "displayName");
        option["note"] = json_copy(element, "description");
        option["fast"] = json_true(element, "supportsFastMode");
        option["paidFast"] = true;
        option["fastNote"] = kClaudeFastNote;
        const auto* levels = json_array(element, "supportedEffortLevels");
        option["levels"] = levels ? *levels : json::array();
        // The preset level follows the "supportsEffort" flag and not the list above: an element
        // with levels but a false flag gets null.
        option["level"] = json_true(element, "supportsEffort") ? json::value("high") : json::value(nullptr);
        options.push_back(std::move(option));
    }
    return options;
}

std::string claude_plan_name(const json::value& init) {
    if (const auto* object = init.if_object())
        if (const auto* account = object->if_contains("account"); account && account->is_object())
            if (const auto* type = account->get_object().if_contains("subscriptionType"); type && type->is_string())
                return std::string(type->get_string());
    return "Claude plan";
}

}  // namespace qv
