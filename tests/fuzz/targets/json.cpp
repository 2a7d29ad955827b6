// JSON text in: the parser takes exactly what a standard parser takes (less
// numbers too big for a double), and whatever parses is written back
// compactly and indented, both texts reading back to the same value.
#include "fuzz/fuzz_target.h"
#include "util/json.h"

#include <cmath>

using namespace qv;

namespace {

bool has_infinity(const json::value& value) {
    switch (value.kind()) {
    case json::kind::double_: return !std::isfinite(value.get_double());
    case json::kind::array:
        for (const auto& element : value.get_array())
            if (has_infinity(element)) return true;
        return false;
    case json::kind::object:
        for (const auto& member : value.get_object())
            if (has_infinity(member.value())) return true;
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
    fuzz::require(parsed.has_value() == (!error && !has_infinity(standard)),
                  parsed ? "a text that is not JSON parsed" : "a JSON text did not parse");
    if (!parsed) return;
    const std::string compact = write_json(*parsed);
    auto again = parse_json(compact);
    fuzz::require(again.has_value(), "the written text does not parse");
    fuzz::require(write_json(*again) == compact, "the written text reads back as another value");
    auto indented = parse_json(write_json(*parsed, JsonStyle::Indented));
    fuzz::require(indented && write_json(*indented) == compact, "the indented text reads back as another value");
}
