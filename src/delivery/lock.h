// delivery: the lock on one archive of the package store, and the claims of a run on archives.
//
// The launchers of both environments share one package store, and each may be fetching, staging or
// cleaning it up while the other does. Two rules keep them apart:
// - One writer per archive. Whoever fetches an archive into the store, checks it there or takes it
//   away holds the archive's lock: a named mutex in the session's own namespace ("Local\"), named
//   after the store directory and the archive's name and not after the environment, so that the prod
//   and the beta launcher of a user meet on it. A holder that is killed leaves the mutex abandoned,
//   and the next waiter simply owns it. Launchers of one user in two sessions at once do not meet on
//   it; for them the partial file, which its writer opens without sharing writes or deletes, is the
//   last guard (the second writer fails as busy instead of writing into the first one's file).
// - Claims. A run holds every archive it has counted as present open, sharing only reading, from
//   the download step until staging is done. Meanwhile no other process can rename or delete it, so
//   another environment's cleanup passes it over. A claim is a handle: it ends with the process,
//   killed or not, and never blocks anything afterwards.
//
// Threads: a packageLock is owned by the thread that took it and is released there (its destructor
// does it); the claims are process-wide, behind a lock of their own.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "win/handle.h"

namespace delivery {

// The lock's name for an archive of a store directory: "Local\zel27-package-", 16 hexadecimal
// digits of the SHA-256 of the directory's cleaned lower-case path, "-" and the archive's name in
// lower case.
std::string packageLockName(std::string_view storeDir, std::string_view archiveName);

// One archive's lock, owned or not. Not copyable; moving keeps the ownership.
class packageLock {
 public:
  packageLock() = default;
  // Opens the lock of that name (creating it when no launcher has it open); owns nothing yet. A lock
  // that cannot be made is not usable, and take() then never succeeds.
  explicit packageLock(const std::string& name);
  packageLock(packageLock&& other) noexcept;
  packageLock& operator=(packageLock&& other) noexcept;
  packageLock(const packageLock&) = delete;
  packageLock& operator=(const packageLock&) = delete;
  ~packageLock() { release(); }

  bool usable() const { return static_cast<bool>(mutex_); }
  // Waits up to timeout to own it; true when owned (also when its holder ended without letting go).
  bool take(std::chrono::milliseconds timeout);
  bool owned() const { return owned_; }
  void release();

 private:
  win::Handle mutex_;
  bool owned_ = false;
};

// Holds the archive at path open for this run (see above) and returns its size; an archive this
// process holds already is not opened again. A missing file is an error (isNotFound).
base::Result<int64_t> claimPackage(const std::string& path);
// Lets go of this process's claim on the archive at path, or of every claim of this process.
void releasePackageClaim(const std::string& path);
void releasePackageClaims();

}  // namespace delivery
