// Chats of the user's other computers reached over ssh: which computers
// there are (list_macs), and the cache of their chat libraries that keeps
// each one's last list for when it sleeps (macs_cache, macs-cache.json).
// Lock order: the cache's lock, then the list of Macs read from the ssh
// configuration, then the interning set; the paired Macs' list is taken
// alone. Nothing takes an earlier lock while holding a later one.
#pragma once

#include "util/json.h"

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv {

// One other computer's cached library: its groups hold slim chats {id, title, at}.
struct CachedMac {
    std::string host;
    std::string name;
    json::array groups;
    bool online = false;
};

// A known other computer: its ssh host (its id everywhere) and the name it
// is shown by. Both are kept copies (intern_text), valid until exit.
struct KnownMac {
    std::string_view host;
    std::string_view name;
};

// One computer in the cache. Records read from the file are offline and
// have no fetch time.
struct MacCacheRecord {
    std::string host;
    std::string name;
    json::array groups;
    bool online = false;  // this run's last fetch reached it
    std::optional<std::chrono::steady_clock::time_point> fetched;  // this run's last successful fetch
};

// The cached computers that list_macs still lists, in its order, each with
// its current name; the file is read once a run, at the first use.
[[nodiscard]] std::vector<CachedMac> macs_cache();

// Runs `work` on the cache's records under the cache's lock, once the file
// has been read into them. `work` must not wait, nor call macs_cache.
void with_macs_cache(const std::function<void(std::vector<MacCacheRecord>&)>& work);

// Writes macs-cache.json in the data folder from the records: one member
// per computer with at least one group, each chat cut to {id, title, at}.
// Called from inside with_macs_cache, so that the file is one state.
[[nodiscard]] std::expected<void, std::string> save_macs_cache(const std::vector<MacCacheRecord>& records);

// The compact text save_macs_cache writes.
[[nodiscard]] std::string macs_cache_text(const std::vector<MacCacheRecord>& records);

// A test run reaches no other computer. Start-up passes the app context's
// fact in; until then the run is taken as the user's own.
void set_macs_test_run(bool test_run);

// The Macs of the user's ssh configuration, then the paired computers that
// are Macs and not the same machine; nothing in a test run. The
// configuration is read again only once it has changed (a look at the
// file's stamp on each call), so this blocks on the disk only briefly:
// still, call it from blocking work. Never fails.
[[nodiscard]] std::vector<KnownMac> list_macs();

// The entry of list_macs whose host is `host` byte for byte, looked up;
// none in a test run.
[[nodiscard]] std::optional<KnownMac> find_listed_mac(std::string_view host);

// (host, the rest) for "mac:{host}:local_{uuid}" with any spelling of a UUID.
[[nodiscard]] std::optional<std::pair<std::string, std::string>> parse_mac_chat_id(std::string_view id);

}  // namespace qv
