/*
 * Reads and rewrites the record of which device each change card belongs to. The store lock is
 * held across a whole read, change and save, so two cards recorded at once cannot lose one
 * another. Lookups treat a failed read, a missing member and a wrong type alike: no computer is
 * recorded.
 */
#include "far/far_cards.h"

#include "core/store.h"
#include "tools/undo.h"
#include "util/hash.h"

#include <cstdio>
#include <mutex>

namespace qv {

void trim_to_newest(json::object& object, std::size_t n) {
    // The slack of 200 spares a full table a rebuild at each insert: with n = 4000, 4200 keys stay
    // as they are, and 4201 are cut to the last 4000.
    if (object.size() <= n + 200) return;
    json::object kept;
    kept.reserve(n);
    const std::size_t skip = object.size() - n;
    std::size_t index = 0;
    for (auto& member : object)
        if (index++ >= skip) kept.emplace(member.key(), std::move(member.value()));
    object = std::move(kept);
}

std::string card_hash(const json::value& change) {
    const auto digest = sha256(write_json(change));
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text;
    text.reserve(32);
    for (std::size_t i = 0; i < 16; ++i) {
        // The high half goes first, so a byte 0xA7 becomes "a7" and 16 bytes fill the 32 reserved
        // characters.
        text.push_back(kHex[digest[i] >> 4]);
        text.push_back(kHex[digest[i] & 15]);
    }
    return text;
}

void remember_card(Store& store, std::string_view id, std::string_view device) {
    std::lock_guard guard(store.lock());
    auto read = read_store_file(store.folder(), kFarStore);
    json::object far = read && read->is_object() ? std::move(read->get_object()) : json::object();
    json::value& cards = far["cards"];
    if (cards.is_null()) cards = json::object();
    json::object* object = cards.if_object();
    if (!object) return;
    // Trimmed before the insert, so the id written next is in the saved record even if its old
    // place was among those dropped.
    trim_to_newest(*object, kKeptCards);
    (*object)[id] = json::string(device);
    // Nobody waits on the record, so a failed save goes to the log; the card
    // itself is unchanged, only its diff and undo cannot find its computer.
    if (auto saved = save_store_file(store.folder(), kFarStore, far); !saved)
        std::fprintf(stderr, "quorvane: far.json could not keep the computer of a change card (%s)\n",
                     saved.error().c_str());
}

namespace {

std::optional<std::string> recorded_computer(Store& store, std::string_view id) {
    std::lock_guard guard(store.lock());
    auto read = read_store_file(store.folder(), kFarStore);
    const json::object* far = read ? read->if_object() : nullptr;
    const json::value* cards = far ? far->if_contains("cards") : nullptr;
    const json::object* object = cards ? cards->if_object() : nullptr;
    const json::value* device = object ? object->if_contains(id) : nullptr;
    if (!device || !device->is_string()) return std::nullopt;
    return std::string(device->get_string());
}

}  // namespace

std::optional<std::string> card_computer(Store& store, const std::filesystem::path& undo_dir, std::string_view id) {
    if (read_undo_note(undo_dir, id)) return std::nullopt;
    return recorded_computer(store, id);
}

bool card_belongs_to(Store& store, std::string_view id, std::string_view device) {
    const auto recorded = recorded_computer(store, id);
    return recorded && *recorded == device;
}

}  // namespace qv
