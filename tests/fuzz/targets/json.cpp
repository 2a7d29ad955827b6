// JSON text in: the parser takes exactly what a standard parser takes, less
// texts holding a number too big for a double, and whatever parses is
// written back compactly and indented, both texts reading back to the same
// value.
#include "fuzz/fuzz_target.h"
#include "util/json.h"

#include <boost/json/basic_parser_impl.hpp>

#include <cmath>
#include <cstdlib>
#include <string>

using namespace qv;

namespace {

// Finds a number beyond a double anywhere in the text. It reads every
// number as written, each member of an object included: Boost's value keeps
// only the last of two equal keys, and its own reading of a zero with a
// huge exponent (0e400) is NaN.
class HugeNumberFinder {
public:
    static constexpr std::size_t max_object_size = std::size_t(-1);
    static constexpr std::size_t max_array_size = std::size_t(-1);
    static constexpr std::size_t max_key_size = std::size_t(-1);
    static constexpr std::size_t max_string_size = std::size_t(-1);

    bool found() const { return m_found; }

    bool on_document_begin(boost::system::error_code&) { return true; }
    bool on_document_end(boost::system::error_code&) { return true; }
    bool on_array_begin(boost::system::error_code&) { return true; }
    bool on_array_end(std::size_t, boost::system::error_code&) { return true; }
    bool on_object_begin(boost::system::error_code&) { return true; }
    bool on_object_end(std::size_t, boost::system::error_code&) { return true; }
    bool on_string_part(json::string_view, std::size_t, boost::system::error_code&) { return true; }
    bool on_string(json::string_view, std::size_t, boost::system::error_code&) { return true; }
    bool on_key_part(json::string_view, std::size_t, boost::system::error_code&) { return true; }
    bool on_key(json::string_view, std::size_t, boost::system::error_code&) { return true; }
    bool on_number_part(json::string_view s, boost::system::error_code&) {
        m_number.append(s.data(), s.size());
        return true;
    }
    bool on_int64(std::int64_t, json::string_view, boost::system::error_code&) { return clear(); }
    bool on_uint64(std::uint64_t, json::string_view, boost::system::error_code&) { return clear(); }
    bool on_double(double, json::string_view s, boost::system::error_code&) {
        m_number.append(s.data(), s.size());
        // strtod rounds correctly and gives infinity exactly when the
        // nearest double would be beyond the largest one.
        if (std::isinf(std::strtod(m_number.c_str(), nullptr))) m_found = true;
        return clear();
    }
    bool on_bool(bool, boost::system::error_code&) { return true; }
    bool on_null(boost::system::error_code&) { return true; }
    bool on_comment_part(json::string_view, boost::system::error_code&) { return true; }
    bool on_comment(json::string_view, boost::system::error_code&) { return true; }

private:
    bool clear() {
        m_number.clear();
        return true;
    }
    std::string m_number;
    bool m_found = false;
};

bool has_huge_number(std::string_view text) {
    json::parse_options options;
    options.max_depth = kJsonMaxDepth;
    json::basic_parser<HugeNumberFinder> parser(options);
    boost::system::error_code ec;
    parser.write_some(false, text.data(), text.size(), ec);
    return parser.handler().found();
}

}  // namespace

QV_FUZZ_TARGET(json) {
    auto parsed = parse_json(bytes);
    json::parse_options options;
    options.max_depth = kJsonMaxDepth;
    boost::system::error_code error;
    (void)json::parse(json::string_view(bytes.data(), bytes.size()), error, {}, options);
    const bool taken = !error && !has_huge_number(bytes);
    fuzz::require(parsed.has_value() == taken, parsed ? "a text that is not JSON parsed" : "a JSON text did not parse");
    if (!parsed) return;
    const std::string compact = write_json(*parsed);
    auto again = parse_json(compact);
    fuzz::require(again.has_value(), "the written text does not parse");
    fuzz::require(write_json(*again) == compact, "the written text reads back as another value");
    auto indented = parse_json(write_json(*parsed, JsonStyle::Indented));
    fuzz::require(indented && write_json(*indented) == compact, "the indented text reads back as another value");
}
