// One shared copy of each distinct text, kept until the program exits, so
// that lists handed out often (the user's other computers) carry views
// instead of copies.
#pragma once

#include <string_view>

namespace qv {

// The kept copy equal to `text`; it stays valid until exit. Thread-safe.
[[nodiscard]] std::string_view intern_text(std::string_view text);

}  // namespace qv
