/*
 * Checks that run_reporting_bugs turns whatever a body throws into one line on stderr and returns
 * normally, by capturing stderr around each run.
 */
#include "util/bug.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace qv {
namespace {

// The body is a plain function pointer, so the lambdas in the table must capture nothing.
std::string told_by(void (*body)()) {
    ::testing::internal::CaptureStderr();
    run_reporting_bugs("the test's worker", body);
    return ::testing::internal::GetCapturedStderr();
}

TEST(Bug, whatever_the_body_throws_is_told_as_a_bug_and_goes_no_further) {
    struct Case {
        void (*body)();
        std::string told;
    } cases[] = {
        {[] {}, ""},
        {[] { throw std::runtime_error("the list is gone"); }, "Quorvane bug: the test's worker failed: the list is gone\n"},
        {[] { throw 7; }, "Quorvane bug: the test's worker failed with an unknown error\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(told_by(c.body), c.told);
}

}  // namespace
}  // namespace qv
