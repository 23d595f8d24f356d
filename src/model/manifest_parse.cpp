// The platform-independent half of the release manifest: decoding, signatures, names and the
// freshness of the channel decision (the request, the cache and the notice are in manifest.cpp).
#include "model/manifest.h"

#include <vector>

#include "base/fs.h"
#include "base/text.h"
#include "base/winpath.h"
#include "archive/archive.h"
#include "model/env.h"
#include "model/state.h"
#include "model/state_update_policy.h"
#include "relsign/relsign.h"

namespace model {

// --- parsing and signatures --------------------------------------------------------------------------

base::Status verifyManifestSignatures(const releaseManifest& manifest) {
  for (const auto& p : manifest.packages) {
    std::string what = "пакет " + p.package_id;
    std::string payload = relsign::PackagePayload(p.package_id, p.module_id, p.version, p.filename, p.sha256, p.size);
    auto s = relsign::RequireAndVerify(relsign::releaseTrustedKeys(), what, payload, p.signature);
    if (!s) {
      if (base::is(s.error(), relsign::ErrUnsigned)) return s.error();  // names the package already
      return base::errorf("{}: {}", what, s.error());
    }
  }
  return {};
}

base::Status verifyManifestDecision(const releaseManifest& manifest) {
  if (!manifest.decision) return {};
  const releaseDecision& d = *manifest.decision;
  std::vector<relsign::ManifestVersionFields> versions;
  versions.reserve(manifest.available_versions.size());
  for (const auto& v : manifest.available_versions) versions.push_back({v.version, v.status});
  std::string payload =
      relsign::ManifestPayload(manifest.channel, d.sequence, d.expires_at, manifest.minimum_allowed_version,
                               manifest.recommended_version, manifest.default_version_choice, versions);
  auto s = relsign::RequireAndVerify(relsign::decisionTrustedKeys(), "решение канала", payload, d.signature);
  if (!s) {
    if (base::is(s.error(), relsign::ErrUnsigned)) return s.error();
    return base::errorf("решение канала: {}", s.error());
  }
  return {};
}

base::Status checkManifestNames(const releaseManifest& manifest) {
  for (const auto& v : manifest.available_versions) {
    const std::string version = base::trimmed(v.version);
    if (!version.empty()) TRY(archive::checkVersionDirName(version));
  }
  for (const auto& p : manifest.packages) {
    const std::string version = base::trimmed(p.version);
    if (!version.empty()) {
      if (auto s = archive::checkVersionDirName(version); !s) return base::errorf("пакет {}: {}", p.package_id, s.error());
    }
    const std::string module = base::trimmed(p.module_id);
    if (!module.empty() && !base::winpath::isPlainFileName(module)) {
      return base::errorf("пакет {}: модуль {} не годится как имя: нужно одно простое имя", p.package_id,
                          base::quote(module));
    }
  }
  return {};
}

base::Result<releaseManifest> parseReleaseManifest(std::string_view bytes) {
  auto m = TRY(base::json::fromText<releaseManifest>(bytes));
  TRY(verifyManifestSignatures(m));
  TRY(verifyManifestDecision(m));
  TRY(checkManifestNames(m));
  return m;
}

base::Result<releaseManifest> readManifestJSON(const std::string& path) {
  auto data = TRY(base::fs::readFile(path));
  return parseReleaseManifest(data);
}

// --- freshness ---------------------------------------------------------------------------------------

decisionRejection checkDecisionFreshness(base::TimePoint now, const releaseManifest& manifest, const launcherEnv& env,
                                         const launcherState& state) {
  if (!manifest.decision) {
    // Once this stand accepted a signed decision, a manifest without one would put the whole policy
    // (minimum, recommended version, the versions offered) beyond any signature: a mirror could roll
    // the client back by leaving the decision out.
    if (state.update_policy->decision_required) return std::string(kDecisionMissing);
    return {};
  }
  const releaseDecision& d = *manifest.decision;

  std::string issued = base::trimmed(manifest.channel);
  std::string requested = base::trimmed(env.channel);
  if (!issued.empty() && !requested.empty() && base::lowerUnicode(issued) != base::lowerUnicode(requested)) {
    return fmt::format("решение выдано для канала {}, а запрашивали {}", base::quote(issued), base::quote(requested));
  }

  int64_t highest = state.update_policy->highest_decision_sequence;
  if (d.sequence < highest) return fmt::format("решение с номером {} старше уже виденного {}", d.sequence, highest);

  std::string expires = base::trimmed(d.expires_at);
  if (expires.empty()) return {};
  // In whole seconds: a validity may run to 9999, far beyond what a nanosecond clock value holds.
  auto until = base::parseRFC3339Seconds(expires);
  if (!until) return fmt::format("срок годности решения не разбирается: {}", base::quote(expires));
  if (base::toUnix(now) > *until) return fmt::format("решение просрочено: годно до {}", base::formatRFC3339Seconds(*until));
  return {};
}

}  // namespace model
