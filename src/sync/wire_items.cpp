/*
 * Turns journal items into the elements of a page and reads them back. On the way out, a file item
 * passes item_for_wire, which refuses paths that must not travel and attaches small contents that
 * still match the item's hash, while other items are written directly as text. On the way in,
 * read_wire_items moves values out of the parsed page, skips elements it cannot read and keeps
 * inline texts undecoded in the caller's map.
 */
#include "sync/wire_items.h"

#include "sync/file_places.h"
#include "sync/paths.h"
#include "sync/sync.h"
#include "sync/tokens.h"
#include "util/base64.h"

#include <fstream>

namespace qv {

namespace {

// At most `limit` + 1 bytes of the file, so a file that grew is seen as too big.
std::optional<std::string> read_at_most(const std::filesystem::path& path, std::uint64_t limit) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string bytes(limit + 1, '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Reaching the end of a file shorter than the buffer also sets the fail state, so only bad()
    // counts as an error here.
    if (in.bad()) return std::nullopt;
    bytes.resize(static_cast<std::size_t>(in.gcount()));
    return bytes;
}

// The file's bytes when it is small, present and still what the item says.
std::optional<std::string> inline_bytes(Sync& sync, std::string_view key, const Item& item) {
    if (item.gone || item.away || item.size > kInlineFileBytes) return std::nullopt;
    const auto path = file_key_path(sync, key);
    if (!path) return std::nullopt;
    auto bytes = read_at_most(*path, kInlineFileBytes);
    // The size is tested again because the item may be older than the file, and bytes that no
    // longer match `h` must not travel under it.
    if (!bytes || bytes->size() > kInlineFileBytes || short_hash(*bytes) != item.h) return std::nullopt;
    return bytes;
}

}  // namespace

void append_wire_item_json(std::string& out, const WireItem& wire) {
    out += "{\"k\":";
    append_json_string(out, wire.k);
    out += ",\"it\":";
    append_item_json(out, wire.it, false);
    if (wire.data) {
        out += ",\"data\":";
        append_json_string(out, *wire.data);
    }
    out.push_back('}');
}

std::optional<WireItem> item_for_wire(Sync& sync, std::string_view key, const Item& item) {
    const bool file = key.starts_with("x/");
    if (file) {
        const auto relative = file_key_relative(sync, key);
        if (!relative || never_synced(*relative)) return std::nullopt;
    }
    WireItem wire{.k = std::string(key), .it = item, .data = std::nullopt};
    wire.it.away = false;
    wire.it.mt = 0;
    // inline_bytes gets the journal's `item`, not `wire.it`, whose `away` was just cleared and
    // would pass its test.
    if (file)
        if (auto bytes = inline_bytes(sync, key, item)) wire.data = base64_encode(*bytes);
    return wire;
}

bool append_item_for_wire(std::string& out, Sync& sync, std::string_view key, const Item& item) {
    if (key.starts_with("x/")) {
        auto wire = item_for_wire(sync, key, item);
        if (wire) append_wire_item_json(out, *wire);
        return wire.has_value();
    }
    // Must stay the same shape as append_wire_item_json writes without `data`.
    out += "{\"k\":";
    append_json_string(out, key);
    out += ",\"it\":";
    append_item_json(out, item, false);
    out.push_back('}');
    return true;
}

std::vector<ReceivedChange> read_wire_items(json::array& elements, WireTexts& texts) {
    std::vector<ReceivedChange> changes;
    changes.reserve(elements.size());
    for (json::value& element : elements) {
        json::object* object = element.if_object();
        if (!object) continue;
        json::value* it = object->if_contains("it");
        if (!it || !it->is_object()) continue;
        // The value is taken whole rather than copied: the page is dropped after.
        std::optional<json::value> value;
        if (json::value* v = it->get_object().if_contains("v")) {
            value = std::move(*v);
            // The moved-from value is a null; erasing it keeps read_item from taking that for the
            // item's value.
            it->get_object().erase("v");
        }
        auto item = read_item(*it);
        if (!item) continue;
        item->v = std::move(value);
        const json::value* k = object->if_contains("k");
        if (!k || !k->is_string()) continue;
        ReceivedChange change{.key = std::string(k->get_string()), .item = std::move(*item), .data = std::nullopt};
        change.item.away = false;
        change.item.mt = 0;
        if (const json::value* data = object->if_contains("data"); data && data->is_string()) {
            change.data = std::string(data->get_string());
            // Copied before `change` is moved away below; a repeated pair of key and hash replaces
            // the earlier text.
            texts.insert_or_assign(std::pair(change.key, change.item.h), *change.data);
        }
        changes.push_back(std::move(change));
    }
    return changes;
}

}  // namespace qv
