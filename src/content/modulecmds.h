// content: the two commands that show and store the module selection: "modules-status" prints the
// stored selection and one row per package of the target version; "select-modules" stores an
// explicit selection, closed over the packages' dependencies.
//
// Uses the state file, the manifest as every command loads it, the target decision (model/policy.h)
// and the plan's status rows and dependency closure (delivery/plan.h). Main thread of the command; no
// gate. Errors are base::Error values; a selection that fails its check is not stored.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "model/env_fwd.h"
#include "delivery/plan.h"

namespace content {

// What "modules-status" prints.
struct modulesStatusResult {
  std::string state_path;
  std::string manifest_source;
  std::string target_version;
  base::List<std::string> selected_modules;  // null when nothing is stored
  std::vector<delivery::moduleStatusItem> available;
  template <class V>
  void fields(V& v) {
    v("state_path", state_path);
    v("manifest_source", manifest_source);
    v("target_version", target_version);
    v("selected_modules", selected_modules);
    v("available", available);
  }
};

// What "select-modules" prints.
struct moduleSelectionResult {
  std::string state_path;
  std::string manifest_source;
  std::string target_version;
  std::vector<std::string> requested_modules;
  std::vector<std::string> stored_selected_modules;
  std::vector<std::string> auto_included_dependencies;
  std::vector<delivery::moduleStatusItem> available;
  template <class V>
  void fields(V& v) {
    v("state_path", state_path);
    v("manifest_source", manifest_source);
    v("target_version", target_version);
    v("requested_modules", requested_modules);
    v("stored_selected_modules", stored_selected_modules);
    v("auto_included_dependencies", auto_included_dependencies);
    v("available", available);
  }
};

base::Status runModulesStatus(const model::launcherEnv& env);
base::Status runSelectModules(const model::launcherEnv& env);

}  // namespace content
