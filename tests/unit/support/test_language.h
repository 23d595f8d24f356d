// The system language a test chooses (a table code, blank for none), installed as the process's for the
// life of the object; set changes it for every thread that asks afterwards.
#pragma once

#include <mutex>
#include <string>
#include <utility>

#include "base/services.h"

namespace testing_support {

class TestSystemLanguage {
 public:
  explicit TestSystemLanguage(std::string code = "")
      : code_(std::move(code)), installed_(base::services{.systemLanguage = [this] {
          std::lock_guard lock(mu_);
          return code_;
        }}) {}
  TestSystemLanguage(const TestSystemLanguage&) = delete;
  TestSystemLanguage& operator=(const TestSystemLanguage&) = delete;

  void set(std::string code) {
    std::lock_guard lock(mu_);
    code_ = std::move(code);
  }

 private:
  std::mutex mu_;
  std::string code_;  // mu_
  base::scopedServices installed_;
};

}  // namespace testing_support
