/*
 * Works out in layers which modules a release version gets. versionPackages narrows the manifest
 * to one version, and the offered and non-optional modules are read from that map.
 * defaultModuleSelection builds on them when nothing is stored, moduleSelection adds the languages
 * to the stored or default list, and plannedModules adds the non-optional modules once more. These
 * three may gather repeats on the way and end with uniqueSortedModules.
 */
#include "model/selection.h"

#include <cstdint>

#include "base/text.h"
#include "model/languages.h"
#include "model/env.h"
#include "model/state.h"
#include "model/version.h"
#include "model/state_launcher.h"
#include "model/state_modules.h"

namespace model {

packagesByID versionPackages(const model::releaseManifest& manifest, std::string_view version) {
  packagesByID out;
  for (const auto& p : manifest.packages) {
    if (sameVersion(p.version, version)) out.insert_or_assign(p.package_id, p);
  }
  return out;
}

std::set<std::string> availableModules(const packagesByID& packages, const model::releaseManifestVersion& version) {
  std::set<std::string> out;
  for (const auto& id : version.package_ids) {
    if (auto it = packages.find(id); it != packages.end()) out.insert(it->second.module_id);
  }
  return out;
}

std::vector<std::string> requiredModules(const packagesByID& packages, const model::releaseManifestVersion& version) {
  std::vector<std::string> out;
  for (const auto& id : version.package_ids) {
    auto it = packages.find(id);
    if (it != packages.end() && !it->second.optional) out.push_back(it->second.module_id);
  }
  return out;
}

std::vector<std::string> starterGamePool(const std::vector<std::string>& candidates) {
  return model::uniqueSortedModules(candidates);
}

std::string pickStarterGame(const std::vector<std::string>& candidates, std::string_view installID) {
  // The pool is sorted first, so the same install id and candidates give the same game whatever
  // their order in the manifest. For example, the id "a" hashes to 0xaf63dc4c8601ec8c, an even
  // number, so a pool of two yields index 0.
  std::vector<std::string> pool = starterGamePool(candidates);
  if (pool.empty()) return "";
  uint64_t h = 0xcbf29ce484222325ull;
  // Read as unsigned, since a negative char would be sign-extended and flip the upper bits of the
  // hash.
  for (unsigned char b : installID) {
    h ^= b;
    h *= 0x100000001b3ull;  // unsigned arithmetic wraps modulo 2^64
  }
  return pool[h % static_cast<uint64_t>(pool.size())];
}

std::vector<std::string> defaultModuleSelection(const packagesByID& packages, const base::Map<std::string>& installed,
                                                std::string_view installID,
                                                const model::releaseManifestVersion& version) {
  const std::set<std::string> offered = availableModules(packages, version);
  std::vector<std::string> out = requiredModules(packages, version);
  std::vector<std::string> candidates;
  for (const auto& c : version.starter_game_candidates) {
    std::string t = base::trimmed(c);
    // Filtered before the pick, so the hash cannot land on a game the version lacks; with no
    // candidate left, no game is added.
    if (offered.count(t)) candidates.push_back(t);
  }
  if (std::string game = pickStarterGame(candidates, installID); !game.empty()) out.push_back(game);
  // Modules the user added earlier stay wanted in a new version, whatever version they came with.
  for (const auto& [module, installedIn] : installed) {
    // A changed pool can move the pick: with "chess" installed and still offered and "go" picked
    // now, both end up in the result.
    if (offered.count(module)) out.push_back(module);
  }
  return model::uniqueSortedModules(out);
}

std::vector<std::string> moduleSelection(const packagesByID& packages, const std::string& systemLanguage,
                                         const model::releaseManifestVersion& version,
                                         const model::launcherState& state) {
  std::vector<std::string> out(state.modules->selected.begin(), state.modules->selected.end());
  // Tested before the language modules join; afterwards the list could be non-empty without a
  // stored choice, and the defaults would be skipped.
  if (out.empty()) {
    out = defaultModuleSelection(packages, state.modules->installed, state.launcher->install_id, version);
  }
  for (auto& m : languageModules(availableModules(packages, version), chosenLanguages(state), systemLanguage)) {
    out.push_back(std::move(m));
  }
  return model::uniqueSortedModules(out);
}

std::vector<std::string> plannedModules(const packagesByID& packages, const std::string& systemLanguage,
                                        const model::releaseManifestVersion& version,
                                        const model::launcherState& state) {
  std::vector<std::string> out = moduleSelection(packages, systemLanguage, version, state);
  // A stored selection is made once (by the user, or by the first module install) and names the core
  // modules of that day; a later release's new core module must still come along.
  for (auto& m : requiredModules(packages, version)) out.push_back(std::move(m));
  // After a default selection the added modules are repeats and vanish here; a stored list holding
  // just "chess" gains a non-optional "core".
  return model::uniqueSortedModules(out);
}

}  // namespace model
