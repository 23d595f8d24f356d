#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "model/installgate.h"

namespace {

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

class InstallGate : public ::testing::Test {
 protected:
  void SetUp() override { reset(); }
  void TearDown() override { reset(); }
  static void reset() {
    model::installGate = false;
    model::installExitConfirmed = false;
    model::moduleSetChanged = false;
  }
};

TEST_F(InstallGate, OnlyOneOfManyTakesIt) {
  std::atomic<int> taken{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      if (model::tryHoldInstallGate()) ++taken;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(taken, 1);
  EXPECT_TRUE(model::installGate);
  EXPECT_FALSE(model::tryHoldInstallGate());
  model::releaseInstallGate();
  EXPECT_TRUE(model::tryHoldInstallGate());
}

TEST_F(InstallGate, HoldingWithoutATimeOutTriesOnce) {
  auto start = steady::now();
  EXPECT_TRUE(model::holdInstallGate(0ms));  // free: at once
  EXPECT_FALSE(model::holdInstallGate(0ms));  // held: one attempt, no sleep
  EXPECT_LT(steady::now() - start, 40ms);
}

TEST_F(InstallGate, HoldingWaitsForARelease) {
  ASSERT_TRUE(model::tryHoldInstallGate());
  std::thread holder([] {
    std::this_thread::sleep_for(150ms);
    model::releaseInstallGate();
  });
  auto start = steady::now();
  EXPECT_TRUE(model::holdInstallGate(5s));
  EXPECT_GE(steady::now() - start, 100ms);
  holder.join();
  EXPECT_TRUE(model::installGate);
  // Still held by this test: a bounded wait gives up.
  start = steady::now();
  EXPECT_FALSE(model::holdInstallGate(120ms));
  EXPECT_GE(steady::now() - start, 120ms);
}

TEST_F(InstallGate, ExitConfirmationLastsOneInstall) {
  bool asked = false;
  auto yes = [&] { asked = true; return true; };
  // Free gate: leaving needs no question.
  EXPECT_TRUE(model::confirmInstallInterrupt(yes));
  EXPECT_FALSE(asked);
  EXPECT_TRUE(model::waitInstallIdle(0ms));

  ASSERT_TRUE(model::tryHoldInstallGate());
  EXPECT_FALSE(model::confirmInstallInterrupt([] { return false; }));
  EXPECT_FALSE(model::installExitConfirmed);
  EXPECT_FALSE(model::waitInstallIdle(60ms));  // held, not confirmed
  EXPECT_TRUE(model::confirmInstallInterrupt(yes));
  EXPECT_TRUE(asked);
  EXPECT_TRUE(model::waitInstallIdle(0ms));  // confirmed: at once although still held
  EXPECT_TRUE(model::installGate);

  // A release clears the confirmation: the next install is waited for again.
  model::releaseInstallGate();
  EXPECT_FALSE(model::installExitConfirmed);
  ASSERT_TRUE(model::tryHoldInstallGate());
  EXPECT_FALSE(model::waitInstallIdle(60ms));
  std::thread holder([] {
    std::this_thread::sleep_for(100ms);
    model::releaseInstallGate();
  });
  EXPECT_TRUE(model::waitInstallIdle(5s));
  holder.join();

  // Releasing a free gate leaves both flags down.
  model::releaseInstallGate();
  EXPECT_FALSE(model::installGate);
  EXPECT_FALSE(model::installExitConfirmed);
}

}  // namespace
