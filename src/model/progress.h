// model: a step's progress report — what an update run's download and a module install tell their
// run's progress sink (model/run.h), and what the window's bar and the agent channel's progress events
// are made of. Plain values; any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>

namespace model {

// What the units of a progress report count. The steps report two stages: the bytes of a download
// and the packages of an install; a receiver shows nothing of a stage it does not know.
class progressStage {
 public:
  static progressStage download() { return progressStage("download"); }
  static progressStage install() { return progressStage("install"); }
  explicit progressStage(std::string name = {}) : name_(std::move(name)) {}
  // The stage's word, as the agent channel's progress events carry it.
  const std::string& name() const { return name_; }
  bool operator==(const progressStage&) const = default;

 private:
  std::string name_;
};

// One progress report of a step.
struct progressUpdate {
  progressStage Stage;
  int64_t Done = 0;
  int64_t Total = 0;
  std::string Module;  // empty in a closing report
  int Item = 0;        // 1-based
  int Items = 0;
};

using progressReporter = std::function<void(const progressUpdate&)>;

}  // namespace model
