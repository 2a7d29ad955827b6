#include "util/intern_text.h"
#include "util/text_keys.h"

#include <mutex>
#include <string>
#include <unordered_set>

namespace qv {

namespace {

struct Interned {
    std::mutex lock;
    // Nodes never move, so a view of a kept text outlives every rehash.
    TextSet texts;
};

// Never destroyed: views may be read by code that runs during exit.
Interned& interned() {
    static auto* kept = new Interned;
    return *kept;
}

}  // namespace

std::string_view intern_text(std::string_view text) {
    auto& kept = interned();
    std::lock_guard guard(kept.lock);
    if (auto found = kept.texts.find(text); found != kept.texts.end()) return *found;
    return *kept.texts.emplace(text).first;
}

}  // namespace qv
