/*
 * Turns the JSON groups of the model pickers into one flat list of PemmoModel entries.
 * pemmo_model_list drives it: it adds the two Claude entries from fixed ids, asks codex_entry and
 * gemini_entry for at most one pick each, and filters the local group by name. They all read their
 * group through group_models, which hands out copies, so pointers into a result live only as long
 * as that vector. The groups passed in decide the result; between calls only the compiled patterns
 * are kept.
 */
#include "screen/model/model_list.h"

#include "util/json_member.h"
#include "util/text.h"

#include <re2/re2.h>

namespace qv {

namespace {

// Null counts as no match, so a json_text result can be passed in unchecked. PartialMatch finds
// the pattern anywhere in the text.
bool matches(const json::string* text, const RE2& pattern) {
    return text && RE2::PartialMatch(re2::StringPiece(text->data(), text->size()), pattern);
}

const RE2& fast_name() {
    // Compiled on the first call and reused. There are no word boundaries, so a longer word counts
    // too: "minimal" matches by "mini".
    static const RE2 pattern("(?i)mini|spark|nano|lite|flash|fast");
    return pattern;
}

const RE2& reads_pictures() {
    // The "vl" forms overlap on purpose of coverage: in "qwen2.5vl" the 5 and the v are both word
    // characters, so \bvl\b fails and there is no hyphen, and only qwen.*vl matches.
    static const RE2 pattern(R"((?i)llava|vision|\bvl\b|-vl|qwen.*vl|minicpm|pixtral|gemma3|moondream|bakllava)");
    return pattern;
}

// The first of the group's models whose `id` is exactly `model`.
std::optional<std::string> claude_level(const json::value& groups, std::string_view model) {
    for (const auto& entry : group_models(groups, "claude")) {
        const auto* id = json_text(entry, "id");
        // The first entry with this id settles it, even when it has no usable level.
        if (id && *id == model) return lowest_model_level(entry);
    }
    return std::nullopt;
}

// The entry is made whether or not the groups list the model; they only decide its level.
PemmoModel claude_entry(const json::value& groups, std::string_view model, std::string name, std::string note) {
    return PemmoModel{.id = "claude|" + std::string(model),
                      .kind = "claude",
                      .model = std::string(model),
                      .name = std::move(name),
                      .note = std::move(note),
                      .level = claude_level(groups, model),
                      .confirmed = true};
}

std::optional<PemmoModel> codex_entry(const json::value& groups) {
    // Kept in a local because `found` points into this vector and is read after the loops.
    const auto models = group_models(groups, "codex");
    const json::value* found = nullptr;
    for (const auto& entry : models) {
        // Without an id the entry is passed over even if its name would match: the id is
        // dereferenced below.
        if (!json_text(entry, "id")) continue;
        if (matches(json_text(entry, "id"), fast_name()) || matches(json_text(entry, "name"), fast_name())) {
            found = &entry;
            break;
        }
    }
    // Reached only when no entry matched a fast word. This search looks at the id alone and minds
    // the case.
    if (!found)
        for (const auto& entry : models) {
            const auto* id = json_text(entry, "id");
            if (id && std::string_view(*id).find("sol") != std::string_view::npos) {
                found = &entry;
                break;
            }
        }
    if (!found) return std::nullopt;
    std::string model(*json_text(*found, "id"));
    return PemmoModel{.id = "codex|" + model,
                      .kind = "codex",
                      .model = model,
                      .name = "ChatGPT " + model_display_name(*found),
                      .note = "Not confirmed as the fastest or as taking pictures: run the speed test",
                      .level = lowest_model_level(*found),
                      .confirmed = false};
}

std::optional<PemmoModel> gemini_entry(const json::value& groups) {
    const auto models = group_models(groups, "gemini");
    // The entry must have a text `id`, which both loops below check before calling.
    auto make = [](const json::value& entry, bool flash) {
        std::string model(*json_text(entry, "id"));
        return PemmoModel{.id = "gemini|" + model,
                          .kind = "gemini",
                          .model = model,
                          .name = "Gemini " + model_display_name(entry),
                          .note = flash ? "Gemini's Flash tier" : "No Flash model in the list. Not confirmed as the fastest",
                          .level = lowest_model_level(entry),
                          .confirmed = flash};
    };
    // The whole list is searched for Flash before the fall-back starts, so a Flash model listed
    // last still wins. Lowering the id makes "Flash" and "flash" equal.
    for (const auto& entry : models) {
        const auto* id = json_text(entry, "id");
        if (id && ascii_lower(*id).find("flash") != std::string::npos) return make(entry, true);
    }
    // The fall-back word is looked for as written.
    for (const auto& entry : models) {
        const auto* id = json_text(entry, "id");
        if (id && std::string_view(*id).find("hydrogen") != std::string_view::npos) return make(entry, false);
    }
    return std::nullopt;
}

}  // namespace

json::object pemmo_model_json(const PemmoModel& model) {
    json::object out;
    out["id"] = model.id;
    out["kind"] = model.kind;
    out["model"] = model.model;
    out["level"] = model.level ? json::value(*model.level) : json::value(nullptr);
    out["name"] = model.name;
    out["confirmed"] = model.confirmed;
    out["note"] = model.note;
    return out;
}

std::string model_display_name(const json::value& model) {
    if (const auto* name = json_text(model, "name")) return std::string(*name);
    if (const auto* id = json_text(model, "id")) return std::string(*id);
    return "";
}

std::optional<std::string> lowest_model_level(const json::value& model) {
    const auto* levels = json_member(model, "levels");
    if (!levels || !levels->is_array()) return std::nullopt;
    const auto& list = levels->get_array();
    // The wanted word is the outer loop, so preference beats list order: ["high", "minimal",
    // "low"] gives "low".
    for (std::string_view wanted : {"low", "minimal"})
        for (const auto& level : list)
            if (level.is_string() && level.get_string() == wanted) return std::string(wanted);
    // Only the first element is tried here: ["medium", "high"] gives "medium", while a first
    // element that is not text gives nothing.
    if (!list.empty() && list.front().is_string()) return std::string(list.front().get_string());
    return std::nullopt;
}

std::vector<json::value> group_models(const json::value& groups, std::string_view kind) {
    std::vector<json::value> out;
    if (!groups.is_array()) return out;
    for (const auto& group : groups.get_array()) {
        const auto* id = json_text(group, "id");
        if (!id || *id != kind) continue;
        const auto* models = group.get_object().if_contains("models");
        if (!models || !models->is_array()) continue;
        for (const auto& entry : models->get_array()) out.push_back(entry);
    }
    return out;
}

std::vector<PemmoModel> pemmo_model_list(const json::value& groups) {
    std::vector<PemmoModel> list;
    list.push_back(claude_entry(groups, kHaikuModel, "Claude Haiku 5.5", "Anthropic's fastest, the usual pick"));
    list.push_back(claude_entry(groups, "claude-sonnet-5-5", "Claude Sonnet 5.5", "Slower, reads busy screens better"));
    if (auto codex = codex_entry(groups)) list.push_back(std::move(*codex));
    if (auto gemini = gemini_entry(groups)) list.push_back(std::move(*gemini));
    for (const auto& entry : group_models(groups, "local")) {
        const auto* id = json_text(entry, "id");
        if (!id) continue;
        // A name, when there is one, decides alone: id "llava:7b" with the name "Helper" is left
        // out, and without a name it is kept.
        const auto* name = json_text(entry, "name");
        // Local models are told apart by what their names say they can see, not by speed.
        if (!matches(name ? name : id, reads_pictures())) continue;
        const auto* server = json_text(entry, "server");
        list.push_back(PemmoModel{
            .id = "local|" + std::string(*id),
            .kind = "local",
            .model = std::string(*id),
            .name = model_display_name(entry) + " (" + (server ? std::string(*server) : std::string("local")) + ")",
            .note = "A local model whose name says it can see pictures. Not confirmed",
            .level = std::nullopt,
            .confirmed = false});
    }
    return list;
}

}  // namespace qv
