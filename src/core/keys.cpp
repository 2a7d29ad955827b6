/*
 * Keeps API keys in the store file "keys", sealed with ChaCha20-Poly1305 under one lock key that
 * the Secret Service holds. lock_key fetches or makes that lock key and caches it for the run, and
 * lock_api_key seals and opens with it. Saving and reading wrap this in base64 and an entry of
 * `end`, `locked` and `by`. The summaries give out `end` alone and never need the keeper.
 */
#include "core/keys.h"

#include "util/base64.h"
#include "util/cipher.h"
#include "util/scope_guard.h"
#include "util/linux_words.h"
#include "util/text.h"

#include <cstdio>
#include <mutex>

namespace qv {

namespace {

constexpr std::string_view kSealedBy = "keychain";
constexpr std::size_t kKeyEndChars = 4;
constexpr std::string_view kKeyOwners[] = {"claude", "codex", "gemini"};

using linux_words::kCannotUnlockKey;
using linux_words::kKeyLockDamaged;
using linux_words::kKeyLockNotSaved;
using linux_words::kKeyringClosed;
using linux_words::kNoRandomForKey;
using linux_words::kNoRandomForLock;

// The run's lock key. Its mutex is held from the look at the slot through
// the keeper's answer and the storing of a new key, so that one run never
// makes two lock keys; it is released before any sealing.
struct LockKeySlot {
    std::mutex lock;
    std::optional<std::string> key;  // exactly kChaChaKeyBytes when set
    std::shared_ptr<SecretStore> secrets;
};

LockKeySlot& lock_key_slot() {
    static LockKeySlot slot;
    return slot;
}

// The precision arguments are needed because a string_view need not end in a zero byte.
void report_keeper(std::string_view what, std::string_view detail) {
    // The keeper's own words name no secret; they tell why keys cannot be used.
    std::fprintf(stderr, "quorvane: the Secret Service %.*s: %.*s\n", static_cast<int>(what.size()), what.data(),
                 static_cast<int>(detail.size()), detail.data());
}

// Returns a copy that the caller must wipe; the one in the slot stays for the run. Failures are
// not cached, so the next call asks the keeper again.
std::expected<std::string, std::string> lock_key() {
    LockKeySlot& slot = lock_key_slot();
    std::lock_guard guard(slot.lock);
    if (slot.key) return *slot.key;
    if (!slot.secrets) slot.secrets = make_libsecret_store();

    const SecretQuery query = keychain_query();
    auto found = slot.secrets->find(query);
    // A keeper that fails must stay distinct from one that holds nothing. Making a new lock here
    // could replace the old one and leave every key sealed under it unreadable.
    if (!found) {
        report_keeper("did not open", found.error());
        return std::unexpected(std::string(kKeyringClosed));
    }
    if (*found) {
        std::string key = std::move(**found);
        // A lock of the wrong length is reported and left in place; no new one is made over it.
        if (key.size() != kChaChaKeyBytes) {
            wipe(key);
            return std::unexpected(std::string(kKeyLockDamaged));
        }
        slot.key = key;
        return key;
    }

    // The keeper answered that it holds no lock: the first run, or the item
    // was deleted. Keys sealed under an old lock cannot be opened any more.
    auto made = secure_random_bytes(kChaChaKeyBytes);
    if (!made) return std::unexpected(std::string(kNoRandomForLock));
    // Runs after the return value has been copied, so the caller still gets the key.
    ScopeGuard forget([&] { wipe(*made); });
    // Saved before it is cached: keys sealed under a lock the keeper did not take could not be
    // opened in the next run.
    if (auto saved = slot.secrets->save(query, *made); !saved) {
        report_keeper("did not save the lock", saved.error());
        return std::unexpected(std::string(kKeyLockNotSaved));
    }
    slot.key = *made;
    return *made;
}

// An entry whose `by` is missing or different counts as no key at all. The pointer leads into
// `keys` and is valid only as long as that value lives unchanged.
const json::object* entry_of(const json::value& keys, std::string_view owner) {
    if (!keys.is_object()) return nullptr;
    const json::value* entry = keys.get_object().if_contains(owner);
    if (!entry || !entry->is_object()) return nullptr;
    const json::value* by = entry->get_object().if_contains("by");
    if (!by || !by->is_string() || by->get_string() != kSealedBy) return nullptr;
    return &entry->get_object();
}

}  // namespace

// The lock is found again by these values. If they change, find returns nothing, lock_key makes a
// new lock, and the keys saved earlier no longer open.
SecretQuery keychain_query() {
    return SecretQuery{
        .schema = "org.freedesktop.Secret.Generic",
        .attributes = {{"service", "Quorvane"}, {"account", "nmi-axvb"}},
        .label = "Quorvane",
    };
}

std::expected<std::string, std::string> lock_api_key(std::string_view data, LockDirection direction) {
    auto key = lock_key();
    if (!key) return std::unexpected(std::move(key.error()));
    ScopeGuard forget([&] { wipe(*key); });

    if (direction == LockDirection::Lock) {
        // Each sealing needs a fresh nonce: using one twice under the same key breaks the cipher's
        // protection. It travels within the sealed bytes, as opening receives only the key and the
        // data.
        auto nonce = secure_random_bytes(kChaChaNonceBytes);
        if (!nonce) return std::unexpected(std::string(kNoRandomForKey));
        auto sealed = seal_chacha20_poly1305(*key, *nonce, data);
        if (!sealed) return std::unexpected(std::string(kNoRandomForKey));
        return sealed;
    }
    // Anything shorter than the overhead that sealing adds cannot be a sealed key.
    if (data.size() < kSealOverheadBytes) return std::unexpected(std::string(kCannotUnlockKey));
    auto opened = open_chacha20_poly1305(*key, data);
    if (!opened) return std::unexpected(std::string(kCannotUnlockKey));
    return std::move(*opened);
}

// Walks back from the end and counts only bytes that begin a UTF-8 character, so none is cut in
// half. "sk-ab12" gives "ab12"; a key of four characters or fewer comes back whole.
std::string key_end(std::string_view key) {
    std::size_t start = key.size();
    std::size_t chars = 0;
    while (start > 0 && chars < kKeyEndChars) {
        --start;
        if ((static_cast<unsigned char>(key[start]) & 0xC0) != 0x80) ++chars;
    }
    return std::string(key.substr(start));
}

// Folds a keeper error into "no key"; callers that must tell the two apart use the function below.
std::optional<std::string> read_api_key(Store& store, std::string_view owner) {
    return read_api_key_or_keeper_error(store, owner).value_or(std::nullopt);
}

// An error means that the lock key could not be had. A missing, malformed or unopenable entry
// gives an empty result instead.
std::expected<std::optional<std::string>, std::string> read_api_key_or_keeper_error(Store& store,
                                                                                   std::string_view owner) {
    auto keys = read_store_file_locked(store, "keys");
    if (!keys) return std::nullopt;
    const json::object* entry = entry_of(*keys, owner);
    if (!entry) return std::nullopt;
    const json::value* locked = entry->if_contains("locked");
    if (!locked || !locked->is_string()) return std::nullopt;
    auto sealed = base64_decode(locked->get_string());
    if (!sealed) return std::nullopt;
    // Asked first, so that a keeper that is locked or gone is told apart
    // from a key sealed under another lock.
    auto lock = lock_key();
    if (!lock) return std::unexpected(std::move(lock.error()));
    // This copy was only a probe. lock_api_key now finds the lock in the slot, so a failure there
    // concerns the sealed data.
    wipe(*lock);
    auto opened = lock_api_key(*sealed, LockDirection::Unlock);
    if (!opened) return std::nullopt;
    if (!is_valid_utf8(*opened)) {
        wipe(*opened);
        return std::nullopt;
    }
    return std::move(*opened);
}

std::expected<void, std::string> save_api_key(Store& store, std::string_view owner, std::string_view key) {
    // Sealed before the Store lock is taken: the keeper may keep us waiting.
    auto sealed = lock_api_key(key, LockDirection::Lock);
    if (!sealed) return std::unexpected(std::move(sealed.error()));
    json::object entry;
    entry["end"] = key_end(key);
    entry["locked"] = base64_encode(*sealed);
    entry["by"] = kSealedBy;
    // Replaces the owner's whole entry and leaves those of other owners alone.
    return update_store_file(store, "keys", [&](json::object& keys) { keys.insert_or_assign(owner, entry); });
}

// Removing an absent owner is no error. The lock key stays with the keeper, since the other keys
// need it.
std::expected<void, std::string> remove_api_key(Store& store, std::string_view owner) {
    return update_store_file(store, "keys", [&](json::object& keys) { keys.erase(owner); });
}

std::optional<json::object> key_entry_summary(const json::value& keys, std::string_view owner) {
    const json::object* entry = entry_of(keys, owner);
    if (!entry) return std::nullopt;
    json::object summary;
    const json::value* end = entry->if_contains("end");
    summary["end"] = end ? *end : json::value(nullptr);
    return summary;
}

// Each owner in kKeyOwners appears in the answer, with null when no usable entry exists. An
// unreadable file gives null for all of them.
json::object saved_key_ends(Store& store) {
    json::value keys = read_store_file_locked(store, "keys").value_or(json::object());
    json::object ends;
    for (std::string_view owner : kKeyOwners) {
        auto summary = key_entry_summary(keys, owner);
        ends[owner] = summary ? json::value(std::move(*summary)) : json::value(nullptr);
    }
    return ends;
}

#ifdef QUORVANE_TEST_BUILD
// Clears the cached lock as well, or lock_key would return it without asking the new store. After
// a null store, the next lock_key makes the libsecret one.
void use_secret_store_for_tests(std::shared_ptr<SecretStore> secrets) {
    LockKeySlot& slot = lock_key_slot();
    std::lock_guard guard(slot.lock);
    if (slot.key) wipe(*slot.key);
    slot.key.reset();
    slot.secrets = std::move(secrets);
}
#endif

}  // namespace qv
