/*
 * Reads the environment on each call and returns the chosen value untrimmed; trimming serves only
 * to find out whether it is blank.
 */
#include "platform/user_name.h"

#include "util/text.h"

#include <cstdlib>
#include <optional>

namespace qv {

namespace {

std::optional<std::string> valid_env(const char* name) {
    const char* value = std::getenv(name);
    if (!value || !is_valid_utf8(value)) return std::nullopt;
    return std::string(value);
}

}  // namespace

std::string profile_name() {
    std::optional<std::string> name = valid_env("USERNAME");
    if (!name) name = valid_env("USER");
    if (!name || trim_unicode_whitespace(*name).empty()) return "You";
    return *name;
}

}  // namespace qv
