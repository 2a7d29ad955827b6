// A JSON list read without building its values: each element's text and,
// for an object element, its "id" when that is a text. A caller builds the
// value of only the elements it needs.
#pragma once

#include "util/json.h"

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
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
    friend class JsonListReader;

    // As read_json_list; `checked` holds the elements of a list already
    // checked in stretches.
    static std::expected<JsonList, std::string> read(std::string& text,
                                                     std::optional<std::vector<Element>> checked);

    std::string m_text;
    std::vector<Element> m_elements;
    bool m_is_list = false;
};

// Reads `text` as parse_json does: the same texts are refused, with the
// same error, and the elements have the same values. A text taken is moved
// into the list (the elements' texts stay in it); a refused one is left as
// it was.
[[nodiscard]] std::expected<JsonList, std::string> read_json_list(std::string& text);

// Stops and joins the threads kept for checking long lists, once the work
// that reads lists has ended; later reads check alone.
void stop_list_checkers();

// Reads a long list into one buffer of its expected size, several parts at
// once, then checks it in stretches at once.
class JsonListReader {
public:
    explicit JsonListReader(std::size_t size);
    JsonListReader(const JsonListReader&) = delete;
    JsonListReader& operator=(const JsonListReader&) = delete;
    ~JsonListReader();

    // Reads as pread(2) does: up to `bytes` at `offset` into `to`; the count
    // read, 0 at the end, -1 on failure. Called from several threads at once.
    using ReadAt = std::function<std::ptrdiff_t(char* to, std::size_t bytes, std::size_t offset)>;
    enum class Fill { Full, Short, Failed };
    // Fills the whole room by `read_at`, several parts at once: Short when
    // the text ended before, Failed when a read failed.
    [[nodiscard]] Fill fill(const ReadAt& read_at);

    // Every byte is in place: the text is moved to `text`, then read as
    // read_json_list(text) reads it.
    [[nodiscard]] std::expected<JsonList, std::string> finish(std::string& text);
    // The text is shorter or longer than expected: its first `bytes` bytes
    // are moved to `text`.
    void abandon(std::string& text, std::size_t bytes);

private:
    struct Walk;

    std::string m_text;
    std::unique_ptr<Walk> m_walk;
};

}  // namespace qv
