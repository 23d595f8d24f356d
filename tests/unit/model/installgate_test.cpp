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
    launcher::installGate = false;
    launcher::installExitConfirmed = false;
    launcher::moduleSetChanged = false;
  }
};

TEST_F(InstallGate, OnlyOneOfManyTakesIt) {
  std::atomic<int> taken{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      if (launcher::tryHoldInstallGate()) ++taken;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(taken, 1);
  EXPECT_TRUE(launcher::installGate);
  EXPECT_FALSE(launcher::tryHoldInstallGate());
  launcher::releaseInstallGate();
  EXPECT_TRUE(launcher::tryHoldInstallGate());
}

TEST_F(InstallGate, HoldingWithoutATimeOutTriesOnce) {
  auto start = steady::now();
  EXPECT_TRUE(launcher::holdInstallGate(0ms));  // free: at once
  EXPECT_FALSE(launcher::holdInstallGate(0ms));  // held: one attempt, no sleep
  EXPECT_LT(steady::now() - start, 40ms);
}

TEST_F(InstallGate, HoldingWaitsForARelease) {
  ASSERT_TRUE(launcher::tryHoldInstallGate());
  std::thread holder([] {
    std::this_thread::sleep_for(150ms);
    launcher::releaseInstallGate();
  });
  auto start = steady::now();
  EXPECT_TRUE(launcher::holdInstallGate(5s));
  EXPECT_GE(steady::now() - start, 100ms);
  holder.join();
  EXPECT_TRUE(launcher::installGate);
  // Still held by this test: a bounded wait gives up.
  start = steady::now();
  EXPECT_FALSE(launcher::holdInstallGate(120ms));
  EXPECT_GE(steady::now() - start, 120ms);
}

TEST_F(InstallGate, ExitConfirmationLastsOneInstall) {
  bool asked = false;
  auto yes = [&] { asked = true; return true; };
  // Free gate: leaving needs no question.
  EXPECT_TRUE(launcher::confirmInstallInterrupt(yes));
  EXPECT_FALSE(asked);
  EXPECT_TRUE(launcher::waitInstallIdle(0ms));

  ASSERT_TRUE(launcher::tryHoldInstallGate());
  EXPECT_FALSE(launcher::confirmInstallInterrupt([] { return false; }));
  EXPECT_FALSE(launcher::installExitConfirmed);
  EXPECT_FALSE(launcher::waitInstallIdle(60ms));  // held, not confirmed
  EXPECT_TRUE(launcher::confirmInstallInterrupt(yes));
  EXPECT_TRUE(asked);
  EXPECT_TRUE(launcher::waitInstallIdle(0ms));  // confirmed: at once although still held
  EXPECT_TRUE(launcher::installGate);

  // A release clears the confirmation: the next install is waited for again.
  launcher::releaseInstallGate();
  EXPECT_FALSE(launcher::installExitConfirmed);
  ASSERT_TRUE(launcher::tryHoldInstallGate());
  EXPECT_FALSE(launcher::waitInstallIdle(60ms));
  std::thread holder([] {
    std::this_thread::sleep_for(100ms);
    launcher::releaseInstallGate();
  });
  EXPECT_TRUE(launcher::waitInstallIdle(5s));
  holder.join();

  // Releasing a free gate leaves both flags down.
  launcher::releaseInstallGate();
  EXPECT_FALSE(launcher::installGate);
  EXPECT_FALSE(launcher::installExitConfirmed);
}

}  // namespace
