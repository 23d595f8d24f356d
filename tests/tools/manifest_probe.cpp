// manifest_probe: loads the release manifest the way every command does, for the end-to-end tests.
//
// Options (one dash, value as the next word): -root, -manifest-url, -manifest-file, -channel (default
// "stable"), -launcher-version (default: the build's version), and -plan, which afterwards does what the plan step
// does with a loaded manifest: copies the policy into the state (unless the manifest is a local file),
// writes the manifest cache when the manifest came from the server, and saves the state.
//
// The state is loaded first (ensureState), as every command does. Standard output: one JSON document
//   {"error", "code" (the update-failure code of the error), "source", "from_server", "from_cache",
//    "fetch_network_failure", "network_failure" (what the plan would set for the run), "manifest",
//    "launcher_notice" (the process's notice after the load)}
// Exit code 0 when the manifest loaded, 1 otherwise, 2 for bad options.
#include <string>
#include <vector>

#include "base/console.h"
#include "base/json.h"
#include "base/text.h"
#include "model/run.h"
#include "model/failures.h"
#include "model/manifest.h"
#include "model/policy.h"
#include "model/state.h"
#include "support/run_env.h"
#include "base/json_tree.h"

// The arguments of the tests are ASCII (paths of the temp directory, URLs of the test server).
int main(int argc, char** argv) {
  model::launcherEnv env = testing_support::runEnv("");
  bool plan = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) return "";
      return argv[++i];
    };
    if (a == "-root") {
      env.rootDir = value();
      env.launcherDir = env.rootDir;
    } else if (a == "-manifest-url") {
      env.manifestURL = base::trimmed(value());
    } else if (a == "-manifest-file") {
      env.manifestFile = base::trimmed(value());
    } else if (a == "-channel") {
      env.channel = value();
    } else if (a == "-launcher-version") {
      env.launcherVersion = value();
    } else if (a == "-plan") {
      plan = true;
    } else {
      (void)base::writeStderr("manifest_probe: unknown option " + a + "\n");
      return 2;
    }
  }

  base::JSON out = base::JSON::object();
  auto st = model::ensureState(env);
  if (!st) {
    (void)base::writeStderr(st.error().message() + "\n");
    return 1;
  }
  // The probe's own run: its record keeps the launcher notice of the fetch.
  model::updateRun run;
  auto load = model::loadManifestFrom(env, run);
  out["error"] = load ? "" : load.error().message();
  out["code"] = load ? "" : model::classifyUpdateFailure(load.error());
  out["source"] = load ? load->source : "";
  out["from_server"] = load && load->fromServer;
  out["from_cache"] = load && load->fromCache;
  out["fetch_network_failure"] = load && load->fetchNetworkFailure;
  out["network_failure"] = model::manifestLoadSawNetworkFailure(load);
  out["manifest"] = load ? base::json::encode(load->manifest) : base::JSON(nullptr);
  auto notice = run.activeLauncherNotice();
  out["launcher_notice"] = notice ? base::json::encode(*notice) : base::JSON(nullptr);

  if (load && plan) {
    if (!model::manifestFromLocalFile(env)) model::applyManifestPolicy(st->state, load->manifest);
    if (load->fromServer) {
      if (auto s = model::saveManifestCache(env.rootDir, load->manifest); !s) {
        (void)base::writeStderr(s.error().message() + "\n");
        return 1;
      }
    }
    if (auto s = model::saveState(env.rootDir, st->state); !s) {
      (void)base::writeStderr(s.error().message() + "\n");
      return 1;
    }
  }
  (void)base::writeJSON(out);
  return load ? 0 : 1;
}
