/*
 * Registers the private home during static initialization, ahead of RUN_ALL_TESTS.
 */
#include "support/private_home.h"

namespace {
// GoogleTest takes ownership, so nothing here may delete it.
[[maybe_unused]] ::testing::Environment* const s_private_home =
    ::testing::AddGlobalTestEnvironment(new qv::testing::PrivateHome);
}
