// The user's API keys, kept in keys.json sealed with ChaCha20-Poly1305 under
// a 32-byte lock key that only the desktop's secret keeper holds. No key is
// ever written, logged or shown in the clear; the page sees its last four
// characters only.
#pragma once

#include "core/store.h"
#include "platform/secret_store.h"

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace qv {

enum class LockDirection { Lock, Unlock };

// The keeper's item that holds the lock key: a generic secret with the
// service "Quorvane" and the account "nmi-axvb".
[[nodiscard]] SecretQuery keychain_query();

// Lock gives nonce || ciphertext || tag; unlock takes that and gives the
// plain bytes. The first call of a run reads the lock key from the keeper
// (making one only when the keeper answers that it has none) and keeps it
// for the run. Blocks on the keeper, which may ask the user to unlock it:
// call it from blocking work. Fails with one sentence for the user, and a
// keeper that is locked or out of reach never gets a new lock key.
[[nodiscard]] std::expected<std::string, std::string> lock_api_key(std::string_view data, LockDirection direction);

// The owner's key, or none for any reason (missing, foreign or damaged
// entry, keeper unavailable). Blocks like lock_api_key.
[[nodiscard]] std::optional<std::string> read_api_key(Store& store, std::string_view owner);

// As read_api_key, but a keeper that is locked, out of reach or holds a
// damaged lock is its sentence, so that the user learns what to do.
[[nodiscard]] std::expected<std::optional<std::string>, std::string> read_api_key_or_keeper_error(
    Store& store, std::string_view owner);

// Seals `key` and stores it as the owner's entry, which keeps its place
// among the entries. keys.json is untouched when sealing fails.
[[nodiscard]] std::expected<void, std::string> save_api_key(Store& store, std::string_view owner,
                                                            std::string_view key);

// Removes the owner's entry; keys.json is written even when there was none.
[[nodiscard]] std::expected<void, std::string> remove_api_key(Store& store, std::string_view owner);

// {"claude", "codex", "gemini"}, each {end} or null. Needs no keeper.
[[nodiscard]] json::object saved_key_ends(Store& store);

// {end} for an entry of `keys` (the parsed keys.json) that the keeper
// sealed; none for a missing entry or one sealed some other way.
[[nodiscard]] std::optional<json::object> key_entry_summary(const json::value& keys, std::string_view owner);

// The last four characters of `key`, fewer when it is shorter; never splits
// a character.
[[nodiscard]] std::string key_end(std::string_view key);

#ifdef QUORVANE_TEST_BUILD
// Test build only: the lock key is kept by `secrets` from now on, and the
// run's slot is empty again.
void use_secret_store_for_tests(std::shared_ptr<SecretStore> secrets);
#endif

}  // namespace qv
