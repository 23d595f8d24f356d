#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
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
    ASSERT_FALSE(model::installGateHeld()) << "a lease outlived its test";
    model::installExitConfirmed = false;
  }
};

TEST_F(InstallGate, OnlyOneOfManyTakesIt) {
  std::atomic<int> taken{0};
  std::mutex mu;
  model::installLease kept;
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      if (model::installLease lease = model::tryHoldInstallGate()) {
        ++taken;
        std::lock_guard lock(mu);
        kept = std::move(lease);  // handed over: still held after the thread ends
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(taken, 1);
  EXPECT_TRUE(model::installGateHeld());
  EXPECT_FALSE(model::tryHoldInstallGate());
  kept.reset();
  EXPECT_TRUE(model::tryHoldInstallGate());
}

TEST_F(InstallGate, HoldingWithoutATimeOutTriesOnce) {
  model::installLease first = model::holdInstallGate(0ms);
  EXPECT_TRUE(first);  // free: at once
  // Held: one attempt each, and no pause.
  const uint64_t pauses = model::installGatePauses();
  for (int i = 0; i < 40; ++i) EXPECT_FALSE(model::holdInstallGate(0ms));
  EXPECT_EQ(model::installGatePauses(), pauses);
}

TEST_F(InstallGate, HoldingWaitsForARelease) {
  model::installLease first = model::tryHoldInstallGate();
  ASSERT_TRUE(first);
  auto start = steady::now();  // before the holder's 150 ms begin, however late this thread runs on
  std::thread holder([&first] {
    std::this_thread::sleep_for(150ms);
    first.reset();
  });
  const uint64_t pauses = model::installGatePauses();
  model::installLease second = model::holdInstallGate(60s);
  EXPECT_TRUE(second);
  EXPECT_GT(model::installGatePauses(), pauses);
  EXPECT_GE(steady::now() - start, 100ms);
  holder.join();
  EXPECT_TRUE(model::installGateHeld());
  // Still held by this test: a bounded wait gives up.
  start = steady::now();
  EXPECT_FALSE(model::holdInstallGate(120ms));
  EXPECT_GE(steady::now() - start, 120ms);
}

TEST_F(InstallGate, OnlyItsLeaseFreesTheGate) {
  model::installLease lease = model::tryHoldInstallGate();
  ASSERT_TRUE(lease);
  {
    model::installLease refused = model::tryHoldInstallGate();  // an empty lease frees nothing
    EXPECT_FALSE(refused);
    refused.reset();
  }
  EXPECT_TRUE(model::installGateHeld());
  model::installLease moved = std::move(lease);
  EXPECT_FALSE(lease);
  lease.reset();  // the moved-from lease holds nothing any more
  EXPECT_TRUE(model::installGateHeld());
  moved = model::installLease{};  // assigning over a held lease frees its gate
  EXPECT_FALSE(model::installGateHeld());
  {
    model::installLease scoped = model::tryHoldInstallGate();
    EXPECT_TRUE(scoped);
  }
  EXPECT_FALSE(model::installGateHeld()) << "the destructor frees";
}

TEST_F(InstallGate, ExitConfirmationLastsOneInstall) {
  bool asked = false;
  auto yes = [&] { asked = true; return true; };
  // Free gate: leaving needs no question.
  EXPECT_TRUE(model::confirmInstallInterrupt(yes));
  EXPECT_FALSE(asked);
  EXPECT_TRUE(model::waitInstallIdle(0ms));

  model::installLease lease = model::tryHoldInstallGate();
  ASSERT_TRUE(lease);
  EXPECT_FALSE(model::confirmInstallInterrupt([] { return false; }));
  EXPECT_FALSE(model::installExitConfirmed);
  EXPECT_FALSE(model::waitInstallIdle(60ms));  // held, not confirmed
  EXPECT_TRUE(model::confirmInstallInterrupt(yes));
  EXPECT_TRUE(asked);
  EXPECT_TRUE(model::waitInstallIdle(0ms));  // confirmed: at once although still held
  EXPECT_TRUE(model::installGateHeld());

  // A release clears the confirmation: the next install is waited for again.
  lease.reset();
  EXPECT_FALSE(model::installExitConfirmed);
  lease = model::tryHoldInstallGate();
  ASSERT_TRUE(lease);
  EXPECT_FALSE(model::waitInstallIdle(60ms));
  std::thread holder([&lease] {
    std::this_thread::sleep_for(100ms);
    lease.reset();
  });
  EXPECT_TRUE(model::waitInstallIdle(60s));
  holder.join();

  // Releasing a free gate leaves both flags down.
  lease.reset();
  EXPECT_FALSE(model::installGateHeld());
  EXPECT_FALSE(model::installExitConfirmed);
}

}  // namespace
