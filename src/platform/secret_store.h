// Secrets kept by the desktop's secret keeper, the Secret Service of
// freedesktop.org (GNOME Keyring, KWallet and the like), reached through
// libsecret. The key store keeps one item there: the lock of the API keys.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv {

// One item of the secret keeper, found by all of its attributes.
struct SecretQuery {
    std::string schema;  // the item's kind, as the Secret Service names kinds
    std::vector<std::pair<std::string, std::string>> attributes;
    std::string label;  // what the keeper's own window shows
};

class SecretStore {
public:
    virtual ~SecretStore() = default;

    // The item's secret bytes; none only when the keeper answered that it
    // holds no such item. A keeper that cannot be reached, refuses, or keeps
    // the item locked after asking the user is a failure, never "none": the
    // caller would otherwise make a new secret and lose the old one. The
    // text is for diagnosis, not for the user. May block on the user's
    // answer to an unlock prompt.
    [[nodiscard]] virtual std::expected<std::optional<std::string>, std::string> find(const SecretQuery& query) = 0;

    // Stores `secret` as the item's secret, replacing the one an item with
    // the same attributes held. May block like find.
    [[nodiscard]] virtual std::expected<void, std::string> save(const SecretQuery& query, std::string_view secret) = 0;
};

// The Secret Service on the session bus, over libsecret. Items go into the
// default collection (the "login" keyring); nothing is ever kept in a file of
// our own, whatever libsecret's file backend would allow.
[[nodiscard]] std::shared_ptr<SecretStore> make_libsecret_store();

}  // namespace qv
