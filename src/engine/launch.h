// engine: starting the client's payload, and whether the client runs.
//
// The command "launch" honours a server manifest's launch policy and by default only reports what it
// would start; with -exec it runs the payload in its own directory and waits for it. startPayloadAs is
// the window's and the tray's start: detached, with the client profile and an optional account
// profile. clientRunning answers whether the active version's payload is in use, by asking Windows for
// write access to its image file.
//
// Uses the state file, the manifest and the launch policy (model/manifest.h, engine/notify.h), the
// verification before a start (content/verify.h), the payload path (engine/activation.h) and the payload
// start (engine/process.h, which also keeps the self-update marker out of the client's environment).
//
// Threads: "launch" runs on the main thread of a console run; startPayloadAs on a short task of the
// window beside an update (the check before the start takes the install gate only when it is free);
// clientRunning from any thread: it only reads the state file and opens the payload file. Errors are
// base::Error values with the texts below; the installation check never fails a start.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "model/env_fwd.h"
#include "model/run.h"
#include "engine/notify.h"

namespace content {
class verifyProgress;
}

namespace engine {

// "launch" when a server manifest's policy refuses the installed version.
struct launchBlockedResult {
  std::string mode = "blocked";
  std::string blocked_by = "policy";
  std::string manifest_source;
  policyDecision decision;
  template <class V>
  void fields(V& v) {
    v("mode", mode);
    v("blocked_by", blocked_by);
    v("manifest_source", manifest_source);
    v("decision", decision);
  }
};

// "launch" without -exec.
struct launchDryRunResult {
  std::string mode = "dry-run";
  std::string active_version;
  std::string payload_path;
  std::string verify;  // the notice of the last installation check
  template <class V>
  void fields(V& v) {
    v("mode", mode);
    v("active_version", active_version);
    v("payload_path", payload_path);
    v("verify", verify, base::omitEmpty);
  }
};

// The command "launch".
base::Status runLaunch(const model::launcherEnv& env);

// Starts the active version's payload without waiting for it. progress (may be null) receives the
// check that precedes the start, whose report lands in `run` (the window's record).
base::Status startPayloadAs(content::verifyProgress* progress, const std::string& accountProfile,
                            const model::launcherEnv& env, model::updateRun& run);

// "--profile=<client profile>" when the profile is set, then "--auth-profile=<sanitised account
// profile>" when the sanitised profile is not empty.
std::vector<std::string> payloadArgsWithAuth(const std::string& accountProfile, const model::launcherEnv& env);

// The active version's payload path as the state file says; "" without an active version or a
// readable state. Reads the state without creating or writing it.
std::string activePayloadPath(const model::launcherEnv& env);

// The active payload is held by a running process (see fileHeldByRunningImage); false without an
// active version.
bool clientRunning(const model::launcherEnv& env);

// Opening the existing file for writing fails with a sharing or lock violation (Windows errors 32,
// 33), as it does for the image of a running process. Any other outcome, a missing file included: no.
bool fileHeldByRunningImage(const std::string& path);

}  // namespace engine
