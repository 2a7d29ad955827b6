// JSON written out in a test, parsed; a text that does not parse fails the test.
#pragma once

#include "util/json.h"

#include <gtest/gtest.h>

#include <string_view>

namespace qv::testing {

inline json::value parsed(std::string_view text) {
    auto value = parse_json(text);
    EXPECT_TRUE(value) << text;
    return value ? *value : json::value();
}

}  // namespace qv::testing
