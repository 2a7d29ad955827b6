// The user's name as the system gives it, for the pages to greet the user.
#pragma once

#include <string>

namespace qv {

// USERNAME, else USER, else "You"; a value that is not UTF-8 or only white
// space counts as missing.
[[nodiscard]] std::string profile_name();

}  // namespace qv
