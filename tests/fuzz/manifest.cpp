// The release manifest: decoding with its signatures and names, and the freshness of its decision
// against a state. The unsigned decoding is checked on as well, so that the policy code sees more
// than what the test keys signed.
#include "base/json.h"
#include "base/time.h"
#include "model/env.h"
#include "model/manifest.h"
#include "model/state.h"
#include "model/state_update_policy.h"
#include "fuzz.h"
#include "base/json_tree.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes = fuzz::text(data, size);
  model::launcherEnv env;
  env.channel = "live";
  model::launcherState state;
  state.update_policy->highest_decision_sequence = 3;
  if (auto m = model::parseReleaseManifest(bytes)) {
    (void)model::checkDecisionFreshness(base::fromUnix(1700000000), *m, env, state);
  }
  auto raw = base::json::fromText<model::releaseManifest>(bytes);
  if (!raw) return 0;
  (void)model::checkManifestNames(*raw);
  (void)model::verifyManifestDecision(*raw);
  state.update_policy->decision_required = true;
  (void)model::checkDecisionFreshness(base::fromUnix(1700000000), *raw, env, state);
  (void)base::json::encode(*raw);
  return 0;
}
