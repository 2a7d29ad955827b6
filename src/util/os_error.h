// The operating system's failure texts, as the user sees them in messages
// such as "Could not save: {}".
#pragma once

#include <string>

namespace qv {

// "Permission denied (os error 13)".
[[nodiscard]] std::string os_error_text(int error_number);

}  // namespace qv
