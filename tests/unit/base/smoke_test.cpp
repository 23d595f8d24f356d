/*
 * Shows only that a test including base/json.h builds and runs.
 */
#include <gtest/gtest.h>
#include "base/json.h"
TEST(Smoke, Builds) { EXPECT_EQ(1, 1); }
