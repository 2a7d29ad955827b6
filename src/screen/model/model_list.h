// The models that may drive the screen for the persona, read from the model
// pickers' groups, in the order they are offered.
#pragma once

#include "util/json.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

// One model that may drive the screen.
struct PemmoModel {
    std::string id;     // "{kind}|{model}": the value the user picks and the settings keep
    std::string kind;   // "claude", "codex", "gemini" or "local"
    std::string model;  // the engine's own id
    std::string name;   // the label shown to the user
    std::string note;   // one short remark beside the name, may be empty
    std::optional<std::string> level;  // the reasoning level the helper runs it at
    bool confirmed = false;            // known to be fast and to read pictures
};

// {id, kind, model, level (null when absent), name, confirmed, note}, in that order.
[[nodiscard]] json::object pemmo_model_json(const PemmoModel& model);

// Fresh on every call: Haiku and Sonnet always, then at most one ChatGPT and
// one Gemini model, then every local model whose name says it reads pictures.
[[nodiscard]] std::vector<PemmoModel> pemmo_model_list(const json::value& groups);

// The model's `name` when it is text, else its `id`, else "".
[[nodiscard]] std::string model_display_name(const json::value& model);
// "low" when offered, else "minimal", else the first level when it is text.
[[nodiscard]] std::optional<std::string> lowest_model_level(const json::value& model);
// Every element of the `models` of every group whose `id` is `kind`, in order.
[[nodiscard]] std::vector<json::value> group_models(const json::value& groups, std::string_view kind);

inline constexpr std::string_view kHaikuModel = "claude-haiku-5-5";
inline constexpr std::string_view kHaikuId = "claude|claude-haiku-5-5";

}  // namespace qv
