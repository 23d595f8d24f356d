// A helper of the delivery tests (header only): another launcher's hold on an archive's lock.
#pragma once

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "delivery/lock.h"

namespace testing_support {

// Another launcher's hold on an archive's lock, for as long as the object lives (a thread of this
// process owns it: to this thread that is any other owner).
class heldLock {
 public:
  heldLock(const std::string& cacheDir, const std::string& archive)
      : worker_([this, name = delivery::packageLockName(cacheDir, archive)] {
          delivery::packageLock lock(name);
          state_ = lock.take(std::chrono::milliseconds(0)) ? 1 : 2;
          while (!done_) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }) {
    while (state_ == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(state_, 1) << archive;
  }
  ~heldLock() {
    done_ = true;
    worker_.join();
  }

 private:
  std::atomic<int> state_{0};  // 1: taken, 2: not
  std::atomic<bool> done_{false};
  std::thread worker_;
};

}  // namespace testing_support
