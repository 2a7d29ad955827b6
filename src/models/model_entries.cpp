#include "models/model_entries.h"

namespace qv {

namespace {

const json::value* member(const json::value& element, std::string_view key) {
    return element.is_object() ? element.get_object().if_contains(key) : nullptr;
}

json::value copy_or_null(const json::value& element, std::string_view key) {
    const auto* value = member(element, key);
    return value ? *value : json::value(nullptr);
}

bool is_true(const json::value& element, std::string_view key) {
    const auto* value = member(element, key);
    return value && value->is_bool() && value->get_bool();
}

json::value model_id(const json::value& element) {
    for (std::string_view key : {"resolvedModel", "value"})
        if (const auto* value = member(element, key); value && value->is_string()) return *value;
    return nullptr;
}

}  // namespace

json::array claude_model_options(const json::array& models) {
    json::array options;
    for (const auto& element : models) {
        if (const auto* value = member(element, "value"); value && value->is_string() && value->get_string() == "default")
            continue;
        json::object option;
        option["id"] = model_id(element);
        option["name"] = copy_or_null(element, "displayName");
        option["note"] = copy_or_null(element, "description");
        option["fast"] = is_true(element, "supportsFastMode");
        option["paidFast"] = true;
        option["fastNote"] = kClaudeFastNote;
        const auto* levels = member(element, "supportedEffortLevels");
        option["levels"] = levels && levels->is_array() ? *levels : json::value(json::array());
        option["level"] = is_true(element, "supportsEffort") ? json::value("high") : json::value(nullptr);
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
