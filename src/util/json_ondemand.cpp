#include "util/json_ondemand.h"

#include <cstdint>
#include <cstring>
#include <memory>

namespace qv {

namespace {

constexpr std::size_t kMaxInPlaceBytes = 16 * 1024;

struct InPlaceReader {
    ondemand::parser parser{kMaxInPlaceBytes};
    std::unique_ptr<char[]> buffer{new char[kMaxInPlaceBytes + simdjson::SIMDJSON_PADDING]};
};

bool white(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

simdjson::simdjson_result<ondemand::document> read_json_in_place(std::string_view text) {
    while (!text.empty() && white(text.front())) text.remove_prefix(1);
    while (!text.empty() && white(text.back())) text.remove_suffix(1);
    if (text.empty() || text.size() > kMaxInPlaceBytes) return simdjson::CAPACITY;
    thread_local InPlaceReader reader;
    char* copy = reader.buffer.get();
    std::memcpy(copy, text.data(), text.size());
    std::memset(copy + text.size(), ' ', simdjson::SIMDJSON_PADDING);
    // Eight bytes at a time (the padding is spaces): a word has a byte below
    // 0x20 exactly when this mask is not zero.
    constexpr std::uint64_t kOnes = 0x0101010101010101, kHighs = 0x8080808080808080;
    for (std::size_t at = 0; at < text.size(); at += sizeof(std::uint64_t)) {
        std::uint64_t word;
        std::memcpy(&word, copy + at, sizeof word);
        if ((word - kOnes * 0x20) & ~word & kHighs) return simdjson::UNESCAPED_CHARS;
    }
    return reader.parser.iterate(copy, text.size(), text.size() + simdjson::SIMDJSON_PADDING);
}

// Past the last token there is no location left.
bool json_read_to_end(ondemand::document& document) {
    return document.current_location().error() == simdjson::OUT_OF_BOUNDS;
}

IdLook look_at_id(std::string_view text, std::uint64_t id) {
    ondemand::document document;
    if (read_json_in_place(text).get(document)) return IdLook::Maybe;
    // Text that does not start an object is, if JSON at all, another value.
    ondemand::object top;
    if (const auto error = document.get_object().get(top))
        return error == simdjson::INCORRECT_TYPE ? IdLook::Absent : IdLook::Maybe;
    // Every "id" is looked at: of two, the ordinary parser keeps one.
    IdLook look = IdLook::Absent;
    for (auto field : top) {
        std::string_view key;
        if (field.unescaped_key().get(key)) return IdLook::Maybe;
        if (key != "id") continue;
        ondemand::value value;
        ondemand::json_type type;
        if (field.value().get(value) || value.type().get(type)) return IdLook::Maybe;
        if (type != ondemand::json_type::number) {
            look = IdLook::Other;
            continue;
        }
        // A number other than a plain whole one (a sign, a fraction, an
        // exponent, one too large) is left to the ordinary parser.
        std::uint64_t given = 0;
        if (value.get_uint64().get(given) || given == id) return IdLook::Maybe;
        look = IdLook::Other;
    }
    return look;
}

}  // namespace qv
