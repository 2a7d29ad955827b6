/*
 * Hands out the values fixed at build time; in a test build, environment variables can replace the
 * update address and key.
 */
#include "schedule/build_settings.h"

#include "build_settings_values.h"

#include <cstdlib>

namespace qv {

namespace {

#ifdef QUORVANE_TEST_BUILD
// Test build only: the tests' own update server and signing key.
std::optional<std::string> test_setting(const char* name) {
    // Unset keeps the build's value, while set but empty replaces it with an empty one.
    const char* value = std::getenv(name);
    if (!value) return std::nullopt;
    return std::string(value);
}
#endif

}  // namespace

std::string_view program_version() {
    return QUORVANE_BUILD_VERSION;
}

std::string_view program_id() {
    return QUORVANE_BUILD_APP_ID;
}

std::optional<std::string> update_address() {
    std::string address = QUORVANE_BUILD_UPDATE_ADDRESS;
#ifdef QUORVANE_TEST_BUILD
    if (auto test = test_setting("QUORVANE_TEST_UPDATE_ADDRESS")) address = *test;
#endif
    // Checked after the override, so an empty test address also turns updates off.
    if (address.empty()) return std::nullopt;
    return address;
}

std::string update_public_key() {
    std::string key = QUORVANE_BUILD_UPDATE_KEY;
#ifdef QUORVANE_TEST_BUILD
    if (auto test = test_setting("QUORVANE_TEST_UPDATE_KEY")) key = *test;
#endif
    return key;
}

}  // namespace qv
