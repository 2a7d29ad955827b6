// JSON text in: the parser takes exactly what a standard parser takes (less
// numbers too big for a double), and whatever parses is written back
// compactly and indented, both texts reading back to the same value.
#include "fuzz/fuzz_target.h"
#include "util/json.h"

#include <cmath>

using namespace qv;

namespace {

// Whether some double of the value is what `is` looks for.
template <class Is>
bool has_double(const json::value& value, Is is) {
    switch (value.kind()) {
    case json::kind::double_: return is(value.get_double());
    case json::kind::array:
        for (const auto& element : value.get_array())
            if (has_double(element, is)) return true;
        return false;
    case json::kind::object:
        for (const auto& member : value.get_object())
            if (has_double(member.value(), is)) return true;
        return false;
    default: return false;
    }
}

}  // namespace

QV_FUZZ_TARGET(json) {
    auto parsed = parse_json(bytes);
    json::parse_options options;
    options.max_depth = kJsonMaxDepth;
    boost::system::error_code error;
    const json::value standard = json::parse(json::string_view(bytes.data(), bytes.size()), error, {}, options);
    // Boost's own parser reads a zero with a huge exponent (0e400) as NaN:
    // there it is no judge.
    const bool too_big = !error && has_double(standard, [](double d) { return std::isinf(d); });
    if (error || !has_double(standard, [](double d) { return std::isnan(d); }))
        fuzz::require(parsed.has_value() == (!error && !too_big),
                      parsed ? "a text that is not JSON parsed" : "a JSON text did not parse");
    if (!parsed) return;
    const std::string compact = write_json(*parsed);
    auto again = parse_json(compact);
    fuzz::require(again.has_value(), "the written text does not parse");
    fuzz::require(write_json(*again) == compact, "the written text reads back as another value");
    auto indented = parse_json(write_json(*parsed, JsonStyle::Indented));
    fuzz::require(indented && write_json(*indented) == compact, "the indented text reads back as another value");
}
