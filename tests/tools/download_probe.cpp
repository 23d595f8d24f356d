// download_probe: runs the download step with a progress hook installed, for the end-to-end tests.
//
// Options (one dash, value as the next word): -root, -throttle-kbps (default -1: keep the stored
// limit). Standard output: the step's own JSON document. Standard error: one JSON line per progress
// report, {"ms", "stage", "done", "total", "module", "item", "items"}, ms counted on the steady clock
// from the start of the probe; then, when the step failed, one line {"error": "<text>"}.
// Exit code 0 when the step succeeded, 1 otherwise, 2 for bad options.
#include <chrono>
#include <string>

#include "base/console.h"
#include "base/json.h"
#include "base/text.h"
#include "delivery/download.h"
#include "support/run_env.h"
#include "base/json_tree.h"
#include "model/args.h"

// The arguments of the tests are ASCII (paths of the temp directory).
int main(int argc, char** argv) {
  model::launcherEnv env = testing_support::runEnv("");
  env.args->throttleKBPS = -1;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    std::string v = i + 1 < argc ? argv[i + 1] : "";
    ++i;
    if (a == "-root") {
      env.rootDir = v;
      env.launcherDir = v;
    } else if (a == "-throttle-kbps") {
      env.args->throttleKBPS = base::parseInt(v).value_or(-1);
    } else {
      (void)base::writeStderr("download_probe: unknown option " + a + "\n");
      return 2;
    }
  }
  const auto start = std::chrono::steady_clock::now();
  model::updateRun run;
  run.setProgressHook([start](const delivery::progressUpdate& u) {
    base::JSON line = base::JSON::object();
    line["ms"] = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    line["stage"] = u.Stage.name();
    line["done"] = u.Done;
    line["total"] = u.Total;
    line["module"] = u.Module;
    line["item"] = u.Item;
    line["items"] = u.Items;
    (void)base::writeStderr(base::json::dump(line, base::json::Style::compact) + "\n");
  });
  // The command "download" with this probe's sink in its run's record.
  auto s = model::printReport(delivery::download(env, run));
  if (!s) {
    base::JSON line = base::JSON::object();
    line["error"] = s.error().message();
    (void)base::writeStderr(base::json::dump(line, base::json::Style::compact) + "\n");
    return 1;
  }
  return 0;
}
