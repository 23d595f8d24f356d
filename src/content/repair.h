// content: repair of installed files, package by package, from the package cache or the server.
//
// For each package that owns broken files the archive is taken from the package store when the
// cached copy matches the signed size and SHA-256, else downloaded again (only a package with a signed
// SHA-256 is ever restored); only the broken files are extracted, and each restored file is checked
// against the package's description. A package counts as repaired only when every one of its broken
// files was restored, counted by distinct file. Files restored before a later failure stay; nothing is
// rolled back. Repair changes neither the inventory nor the state: verification records the outcome.
// Before it writes, each package's repair checks the free space: of the package store's volume for an
// archive still to download, of the target's volume for the files (what they take beyond their
// broken copies), each with the reserve the state needs afterwards (delivery/plan.h's kSpaceReserve);
// a volume too small fails the package with both figures (update_disk_full) and nothing written, and
// a file whose writing still ran out of space is removed rather than left half-written.
//
// Uses the release description of the installed version, the package store and download
// (model/store.h, delivery/plan.h, delivery/download.h), the package index (delivery/cache.h), the archive
// reader and safe extraction (archive/archive.h) and the failure classification (model/failures.h).
// Runs on the verifying thread, downloads one at a time; no lock of its own (the callers of
// verification keep installs away). The downloads carry the proxy trouble note of the run that
// verifies. Errors: the first error of a repair is reported, later packages are still tried; texts
// are the program's own.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"
#include "content/verify.h"
#include "archive/archive.h"
#include "model/env_fwd.h"
#include "model/manifest.h"
#include "model/state_fwd.h"

namespace model {
class updateRun;  // model/run.h
}  // namespace model

namespace content {

struct repairOutcome {
  std::vector<std::string> repaired;    // finding paths, sorted
  std::vector<std::string> unrepaired;  // finding paths, sorted (finding order when no package was tried)
  bool networkTrouble = false;
  std::optional<base::Error> error;     // the first one
};

// The whole repair of the broken findings of the exact pass.
repairOutcome repairInstall(const std::string& version, const std::vector<verifyFinding>& findings,
                            verifyProgress* progress, const model::launcherEnv& env,
                            const model::launcherState& state, const model::updateRun& run);

struct restoreOutcome {
  int64_t restored = 0;  // findings whose file was restored
  bool networkTrouble = false;
  std::optional<base::Error> error;
};

// One package: its archive, its description, its target directory, the wanted files.
restoreOutcome restorePackageFiles(const std::string& version, const std::string& packageID,
                                   const std::vector<verifyFinding>& findings, const model::launcherEnv& env,
                                   const model::releaseManifest& manifest, const model::updateRun& run);

struct packageArchive {
  std::string path;
  bool networkTrouble = false;
  std::optional<base::Error> error;
};

// A whole archive of the package in the store: the cached copy when it matches, else a download.
packageArchive ensurePackageArchive(const model::launcherEnv& env, const model::releaseManifestPackage& pkg,
                                    const model::updateRun& run);

// Extracts the wanted entries (keys: '/' separators, lower case) that the description lists into
// targetDir and checks each against the description. Returns the number of distinct files restored.
base::Result<int64_t> extractSelectedFiles(const std::string& archivePath, const std::string& targetDir,
                                           const std::set<std::string>& wanted,
                                           const archive::packageMetadata& metadata);

// The first package with the id whose version is the given one or blank.
std::optional<model::releaseManifestPackage> packageFromManifest(const model::releaseManifest& manifest,
                                                                    const std::string& packageID,
                                                                    const std::string& version);

// The findings' paths in order.
std::vector<std::string> brokenPaths(const std::vector<verifyFinding>& findings);

}  // namespace content
