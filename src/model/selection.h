// model: the module selection, which modules a release version should hold, and the pick of one
// starter game for a fresh installation.
//
// A version's modules are those of the packages its entry names. An empty stored selection means the
// default one (every non-optional module, one starter game chosen by the install id, the modules
// installed earlier that the version still offers); a stored selection replaces it. The language
// modules of the installation are added to either. The download plan adds the version's non-optional
// modules on top of whatever the selection says (`plannedModules`), so that an explicit selection can
// never keep a release's core parts away.
//
// Uses the release manifest record (model/manifest.h), the state record and the language rules
// (languages.h). Pure functions of their arguments; any thread. Nothing here can fail: blank ids and
// repeats disappear, and ids the version does not offer are left for the plan to pass over.
#pragma once

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "model/manifest.h"
#include "model/state_fwd.h"

namespace model {

// The packages of one version, keyed by package id.
using packagesByID = std::map<std::string, model::releaseManifestPackage>;

// The manifest's packages whose version equals the text exactly; a later package with the same id
// replaces an earlier one.
packagesByID versionPackages(const model::releaseManifest& manifest, std::string_view version);

// The module ids of the packages named by the version's package ids that exist in packages.
std::set<std::string> availableModules(const packagesByID& packages, const model::releaseManifestVersion& version);

// The module ids of the version's packages (in package-id order) that exist and are not optional.
std::vector<std::string> requiredModules(const packagesByID& packages, const model::releaseManifestVersion& version);

// The candidates trimmed, blanks and repeats dropped, sorted by bytes.
std::vector<std::string> starterGamePool(const std::vector<std::string>& candidates);

// One candidate chosen by the 64-bit FNV-1a hash of the install id; blank for an empty pool.
std::string pickStarterGame(const std::vector<std::string>& candidates, std::string_view installID);

std::vector<std::string> defaultModuleSelection(const packagesByID& packages, const base::Map<std::string>& installed,
                                                std::string_view installID,
                                                const model::releaseManifestVersion& version);

// The modules the version should hold by the state's selection (stored or default) plus the wanted
// language modules, canonical (uniqueSortedModules).
std::vector<std::string> moduleSelection(const packagesByID& packages, const std::string& systemLanguage,
                                         const model::releaseManifestVersion& version,
                                         const model::launcherState& state);

// What the download plan fetches for: moduleSelection plus the version's non-optional modules,
// canonical. The stored selection itself is never changed by this.
std::vector<std::string> plannedModules(const packagesByID& packages, const std::string& systemLanguage,
                                        const model::releaseManifestVersion& version,
                                        const model::launcherState& state);

}  // namespace model
