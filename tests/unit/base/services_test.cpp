#include "base/services.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/time.h"

namespace {

// What the services in place answer: the clock's Unix seconds (0 for the real clock) and the system
// language ("real" for the real one).
std::string inPlace() {
  auto s = base::currentServices();
  const int64_t clock = s->clock ? base::toUnix(s->clock()) : 0;
  return std::to_string(clock) + " " + (s->systemLanguage ? s->systemLanguage() : std::string("real"));
}

// A later installer wins where it sets a member and lets the earlier one show through where it does
// not; an installer that ends, first or last, takes away its own members and nobody else's.
TEST(Services, InstallersOverlayAndEndInAnyOrder) {
  EXPECT_EQ(inPlace(), "0 real");
  auto outer = std::make_unique<base::scopedServices>(base::services{
      .clock = [] { return base::fromUnix(1000); }, .systemLanguage = [] { return std::string("de"); }});
  auto inner = std::make_unique<base::scopedServices>(base::services{.clock = [] { return base::fromUnix(2000); }});
  EXPECT_EQ(inPlace(), "2000 de");
  EXPECT_EQ(base::toUnix(base::now()), 2000);
  outer.reset();
  EXPECT_EQ(inPlace(), "2000 real");
  inner.reset();
  EXPECT_EQ(inPlace(), "0 real");
  {
    base::scopedServices first(base::services{.systemLanguage = [] { return std::string("tr"); }});
    base::scopedServices second(base::services{.clock = [] { return base::fromUnix(3000); }});
    EXPECT_EQ(inPlace(), "3000 tr");
  }
  EXPECT_EQ(inPlace(), "0 real");
  EXPECT_GT(base::toUnix(base::now()), 1700000000);
}

}  // namespace
