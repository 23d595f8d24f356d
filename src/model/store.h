// model: the layout of the package store, where downloaded package archives lie.
//
// An archive is named by its SHA-256 in lower case plus ".zip"; only a package without a digest is
// stored under the manifest's file name, and only when that is a plain file name (base::winpath::isPlainFileName). Every user of an
// archive's name (plan, download, staging, verification, repair, the package cache) takes it from
// here, so the store and the cache never disagree about a name. Pure functions; any thread. Errors
// are base::Result with Russian texts.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "model/env_fwd.h"

namespace model {

// The digest as it is used in a name: trimmed of white space and lower-cased.
std::string packageDigestName(std::string_view sha256);

// The archive's file name in the store: the digest name plus ".zip", or, without a digest, the
// manifest's file name trimmed. A name that is not a plain file name (or is empty) is refused.
base::Result<std::string> packageStoreName(std::string_view sha256, std::string_view filename);

// The store directory of a run: the settings' package cache directory when it is not blank
// (returned as stored), else "packages" in the data root.
std::string packagesCacheDir(const launcherEnv& env);

// <store>\<name>: where the complete archive lies.
base::Result<std::string> packageStoragePath(std::string_view sha256, std::string_view filename,
                                             const launcherEnv& env);

// <store>\partial\<name>.partial for the archive at packagePath.
std::string packagePartialPath(std::string_view packagePath);

}  // namespace model
