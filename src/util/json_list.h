// A JSON list read without building its values: each element's text and,
// for an object element, its "id" when that is a text. A caller builds the
// value of only the elements it needs.
#pragma once

#include "util/json.h"

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

class JsonList {
public:
    struct Element {
        std::size_t offset = 0;
        std::size_t size = 0;
        // The last "id" member's text, as parse_json keeps the last of a repeated key.
        std::optional<std::string> id;
    };

    // False when the text is valid JSON but not a list; the list is then empty.
    bool is_list() const { return m_is_list; }
    std::size_t size() const { return m_elements.size(); }
    const Element& operator[](std::size_t at) const { return m_elements[at]; }
    std::string_view text(std::size_t at) const;
    // The element's value, as parse_json of the whole text holds it.
    [[nodiscard]] json::value value(std::size_t at) const;
    // Every element's value, in order, from `storage`.
    [[nodiscard]] json::array values(json::storage_ptr storage = {}) const;

private:
    friend std::expected<JsonList, std::string> read_json_list(std::string& text);

    std::string m_text;
    std::vector<Element> m_elements;
    bool m_is_list = false;
};

// Reads `text` as parse_json does: the same texts are refused, with the
// same error, and the elements have the same values. A text taken is moved
// into the list (the elements' texts stay in it); a refused one is left as
// it was.
[[nodiscard]] std::expected<JsonList, std::string> read_json_list(std::string& text);

}  // namespace qv
