/*
 * Tests a setting's JSON against a fixed table that pairs each shared name with a check function
 * and a byte limit. A lookup by name finds the row, then the value's size and its structure are
 * judged. The checks are small predicates nested in one another: object, map and list walkers take
 * the predicate for what they hold. Values are only read, so a setting passes or fails as a whole
 * and is never trimmed to fit. Nothing here changes after start, so calls may come in any order.
 */
#include "sync/received_settings.h"

#include "util/json_member.h"

#include <algorithm>
#include <cmath>
#include <initializer_list>

namespace qv {

namespace {

// These limits are inclusive and count bytes, not characters: 200 ASCII letters fit in a name, but
// only 100 letters of two UTF-8 bytes each.
constexpr std::size_t kMostNameBytes = 200;
constexpr std::size_t kMostKindBytes = 100;
constexpr std::size_t kMostLevelBytes = 50;

// The type is tested first because get_string needs a value that holds a string. Empty text
// passes.
bool short_text(const json::value& value, std::size_t most) {
    return value.is_string() && value.get_string().size() <= most;
}

bool whole_at_least_zero(const json::value& value) { return json_unsigned(&value).has_value(); }

// An object with only the members named, each passing its check; `required`
// members must be there.
struct Member {
    std::string_view name;
    // A plain function pointer, so the lambdas listed as checks cannot capture anything.
    bool (*check)(const json::value&);
    bool required = true;
};

// The first pass refuses unknown keys and failing values, the second finds missing required
// members. For `backup`, {"auto":true} fails in the second pass because `caps` is absent, and one
// extra key fails the first. A member added to a setting must therefore be listed here too, or the
// whole setting is refused.
bool object_of(const json::value& value, std::initializer_list<Member> members) {
    const json::object* object = value.if_object();
    if (!object) return false;
    for (const auto& [key, member] : *object) {
        auto known = std::find_if(members.begin(), members.end(), [&](const Member& m) { return m.name == key; });
        if (known == members.end() || !known->check(member)) return false;
    }
    return std::all_of(members.begin(), members.end(),
                       [&](const Member& m) { return !m.required || object->contains(m.name); });
}

// An object whose every member's value passes `check`.
bool map_of(const json::value& value, bool (*check)(const json::value&)) {
    // An empty object passes, and keys are not examined.
    const json::object* object = value.if_object();
    return object && std::all_of(object->begin(), object->end(), [&](const auto& m) { return check(m.value()); });
}

bool list_of(const json::value& value, bool (*check)(const json::value&)) {
    const json::array* array = value.if_array();
    return array && std::all_of(array->begin(), array->end(), check);
}

bool is_bool(const json::value& value) { return value.is_bool(); }
bool is_name(const json::value& value) { return short_text(value, kMostNameBytes); }
// Has no length limit of its own; the limit on the whole setting bounds it.
bool is_text(const json::value& value) { return value.is_string(); }
bool is_count(const json::value& value) { return whole_at_least_zero(value); }

bool is_pick(const json::value& value) {
    // {"kind":"a"} is enough. An optional member that is present must still pass: a null `level`
    // does, a null `model` does not.
    return object_of(value, {
                                {"kind",
                                 [](const json::value& v) {
                                     return short_text(v, kMostKindBytes) && !v.get_string().empty();
                                 }},
                                {"model", is_name, false},
                                {"level",
                                 [](const json::value& v) { return v.is_null() || short_text(v, kMostLevelBytes); },
                                 false},
                                {"fast", is_bool, false},
                            });
}

bool is_dollars(const json::value& value) {
    if (!value.is_number()) return false;
    const double dollars = value.to_number<double>();
    // Zero passes; the finite test is needed because infinity is also >= 0.
    return std::isfinite(dollars) && dollars >= 0;
}

bool is_fraction_or_null(const json::value& value) {
    if (value.is_null()) return true;
    if (!value.is_number()) return false;
    const double x = value.to_number<double>();
    // Both ends pass. Infinity and NaN fail these comparisons, so no finite test is needed.
    return x >= 0 && x <= 1;
}

bool is_speed_row(const json::value& value) {
    return object_of(value, {{"id", is_name},
                             {"name", is_name},
                             {"ok", [](const json::value& v) { return list_of(v, is_bool); }},
                             {"right", is_count},
                             {"firstMs", is_count},
                             {"totalMs", is_count}});
}

struct Shape {
    std::string_view name;
    bool (*check)(const json::value&);
    // Applies to rows that name no limit; `layout` sets its own, smaller one.
    std::size_t most_bytes = kMostSettingBytes;
};

// The shared members of settings.json. Those that stay on one computer
// (its recent folders, copies, keys and the page's `trio`) are not here.
constexpr Shape kShapes[] = {
    {"last", [](const json::value& v) { return v.is_null() || is_pick(v); }},
    {"layout", [](const json::value& v) { return v.is_object(); }, kMaxLayoutBytes},
    {"backup",
     [](const json::value& v) {
         return object_of(v, {{"auto", is_bool}, {"caps", [](const json::value& c) { return map_of(c, is_dollars); }}});
     }},
    {"tools_ok",
     [](const json::value& v) {
         return map_of(v, [](const json::value& entry) {
             return object_of(entry, {{"is", is_text}, {"tools", [](const json::value& t) { return list_of(t, is_text); }}});
         });
     }},
    {"pemmo_talk",
     [](const json::value& v) {
         return object_of(v, {{"talk", is_bool},
                              {"captions", is_bool},
                              {"voice", [](const json::value& voice) {
                                   // Exact, case-sensitive match: a new voice must be added here
                                   // before it can be received.
                                   return voice.is_string() && (voice.get_string() == "kokoro" || voice.get_string() == "windows");
                               }}});
     }},
    {"pemmobar", [](const json::value& v) { return object_of(v, {{"x", is_fraction_or_null}}); }},
    {"pemmo_model", is_name},
    {"pemmo_winner", is_name},
    {"pemmo_results",
     [](const json::value& v) {
         return object_of(v, {{"rows", [](const json::value& rows) { return list_of(rows, is_speed_row); }},
                              {"best", is_name},
                              {"perfect", is_bool}});
     }},
    {"skills", [](const json::value& v) { return map_of(v, is_bool); }},
    {"servers_off", [](const json::value& v) { return list_of(v, is_text); }},
    {"team",
     [](const json::value& v) {
         // For example {"order":{"a":["b","c"]},"parallel":2} passes; an empty `order` does too,
         // but a missing one does not.
         return object_of(v, {{"order",
                               [](const json::value& order) {
                                   return map_of(order, [](const json::value& list) { return list_of(list, is_name); });
                               }},
                              {"parallel", is_count}});
     }},
};

// The pointer is into the static table, so it stays valid; null means the name is not shared.
const Shape* shape_of(std::string_view name) {
    for (const Shape& shape : kShapes)
        if (shape.name == name) return &shape;
    return nullptr;
}

}  // namespace

bool is_shared_setting(std::string_view name) {
    return shape_of(name) != nullptr;
}

bool setting_has_its_shape(std::string_view name, const json::value& value) {
    const Shape* shape = shape_of(name);
    // The order matters: an unknown name stops before the null pointer is used, and an oversized
    // value is refused before its members are walked. Size is taken from the value written out
    // again, so spacing in the received text does not count. A `layout` of 20000 bytes passes this
    // step, one of 20001 does not.
    return shape && write_json(value).size() <= shape->most_bytes && shape->check(value);
}

}  // namespace qv
