// One journal change as it travels between paired computers inside a page
// of changes: {"k": key, "it": the Item without its local-only fields,
// "data": the file's bytes in Base64 for a small file}.
#pragma once

#include "sync/apply.h"
#include "sync/journal.h"
#include "util/json.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv {

class Sync;

// Files up to this size travel inside the page.
inline constexpr std::uint64_t kInlineFileBytes = 65536;

struct WireItem {
    std::string k;
    Item it;
    std::optional<std::string> data;  // Base64
};

// The compact JSON text of a WireItem, appended to `out`.
void append_wire_item_json(std::string& out, const WireItem& wire);

// The change to send for one journal item, or none when the item must not
// travel (a file key that does not parse or names a path never synced).
// `data` is added when the item is a present small file whose bytes on this
// device still have its hash. The caller may hold the index lock.
[[nodiscard]] std::optional<WireItem> item_for_wire(Sync& sync, std::string_view key, const Item& item);

// item_for_wire's change as text, appended to `out`; false when the item
// does not travel. Only a file item is copied on its way.
bool append_item_for_wire(std::string& out, Sync& sync, std::string_view key, const Item& item);

// Inline contents of a page, undecoded, by (key, the item's `h`).
using WireTexts = std::map<std::pair<std::string, std::string>, std::string, std::less<>>;

// The readable changes of a page's `items`, in order. An element without a
// string `k` or a readable `it` is skipped; `data` texts also go to `texts`.
// The items' values are moved out of `elements`.
[[nodiscard]] std::vector<ReceivedChange> read_wire_items(json::array& elements, WireTexts& texts);

}  // namespace qv
