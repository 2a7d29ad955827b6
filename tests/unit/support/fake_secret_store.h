// A secret keeper in memory, for tests that need no real Secret Service: it
// can hold an item, be out of reach, or refuse to store.
#pragma once

#include "platform/secret_store.h"

#include <mutex>

namespace qv::testing {

// Holds a single item and ignores the query, so a secret saved under one query is found under
// every other.
class MemorySecretStore final : public SecretStore {
public:
    std::expected<std::optional<std::string>, std::string> find(const SecretQuery&) override {
        std::lock_guard guard(m_lock);
        // Counted before the reachability check, so failed lookups show in `finds()` too.
        ++m_finds;
        if (!m_reachable) return std::unexpected(std::string("out of reach"));
        // An empty optional means the store answered but holds nothing, unlike the error above.
        return m_secret;
    }

    std::expected<void, std::string> save(const SecretQuery&, std::string_view secret) override {
        std::lock_guard guard(m_lock);
        ++m_saves;
        // A refused save is counted as well, and leaves the earlier secret in place.
        if (!m_reachable || m_refuse_saves) return std::unexpected(std::string("refused"));
        m_secret = std::string(secret);
        return {};
    }

    // Changes the item directly, whatever the two failure switches say and without counting a
    // save; `nullopt` empties the store.
    void set_secret(std::optional<std::string> secret) {
        std::lock_guard guard(m_lock);
        m_secret = std::move(secret);
    }
    std::optional<std::string> secret() const {
        std::lock_guard guard(m_lock);
        return m_secret;
    }
    void set_reachable(bool reachable) {
        std::lock_guard guard(m_lock);
        m_reachable = reachable;
    }
    void set_refuse_saves(bool refuse) {
        std::lock_guard guard(m_lock);
        m_refuse_saves = refuse;
    }
    int finds() const {
        std::lock_guard guard(m_lock);
        return m_finds;
    }
    int saves() const {
        std::lock_guard guard(m_lock);
        return m_saves;
    }

private:
    // Mutable so that the const getters can lock it.
    mutable std::mutex m_lock;
    std::optional<std::string> m_secret;
    bool m_reachable = true;
    bool m_refuse_saves = false;
    int m_finds = 0;
    int m_saves = 0;
};

}  // namespace qv::testing
