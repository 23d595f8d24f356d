#include "base/services.h"

#include <map>
#include <mutex>

namespace base {

namespace {

std::mutex gMu;
// The records of the installers alive, by the order of their installation (gMu).
std::map<uint64_t, services> gInstalled;
uint64_t gNextID = 1;  // gMu
// The merge of gInstalled, handed out as it is (gMu); a new merge replaces it, never changes it.
std::shared_ptr<const services> gCurrent = std::make_shared<const services>();

template <class F>
void overlay(F& into, const F& from) {
  if (from) into = from;
}

void remerge() {
  services merged;
  for (const auto& [id, s] : gInstalled) {
    overlay(merged.clock, s.clock);
    overlay(merged.payload, s.payload);
    overlay(merged.elevated, s.elevated);
    overlay(merged.registryTool, s.registryTool);
    overlay(merged.shellNotify, s.shellNotify);
    overlay(merged.randomSource, s.randomSource);
    overlay(merged.systemLanguage, s.systemLanguage);
    overlay(merged.programFiles, s.programFiles);
    overlay(merged.pipeServerUser, s.pipeServerUser);
  }
  gCurrent = std::make_shared<const services>(std::move(merged));
}

}  // namespace

std::shared_ptr<const services> currentServices() {
  std::lock_guard lock(gMu);
  return gCurrent;
}

scopedServices::scopedServices(services replacements) {
  std::lock_guard lock(gMu);
  id_ = gNextID++;
  gInstalled.emplace(id_, std::move(replacements));
  remerge();
}

scopedServices::~scopedServices() {
  std::lock_guard lock(gMu);
  gInstalled.erase(id_);
  remerge();
}

}  // namespace base
