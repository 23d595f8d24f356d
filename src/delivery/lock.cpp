/*
 * Keeps launcher processes from disturbing each other's archives in two ways: a named Windows
 * mutex taken by the one writer, and a process-wide map of files held open for reading. A
 * packageLock pairs the mutex handle with an owned flag, and the two move together so that one
 * object alone releases it. Claims are keyed by cleaned lower-case path, and gClaimsMu is held
 * around each use of the map.
 */
#include "delivery/lock.h"

#include <map>
#include <mutex>

#include "base/fs.h"
#include "base/sha256.h"
#include "base/text.h"
#include "base/winpath.h"
#include "win/win.h"

namespace delivery {

std::string packageLockName(std::string_view storeDir, std::string_view archiveName) {
  // The session's namespace: the store lies in the user's profile, and a global name would let the
  // lock of one user's store be opened, or squatted, from another user's session.
  const std::string dirKey = base::sha256Hex(base::lowerUnicode(base::winpath::clean(storeDir))).substr(0, 16);
  return fmt::format("Local\\zel27-package-{}-{}", dirKey, base::lowerUnicode(archiveName));
}

packageLock::packageLock(const std::string& name) : mutex_(std::move(win::CreateMutex(name).handle)) {}

packageLock::packageLock(packageLock&& other) noexcept : mutex_(std::move(other.mutex_)), owned_(other.owned_) {
  other.owned_ = false;
}

packageLock& packageLock::operator=(packageLock&& other) noexcept {
  if (this != &other) {
    // Must come before the handle is replaced: release() works on the current mutex_, which would
    // otherwise be dropped while still owned.
    release();
    mutex_ = std::move(other.mutex_);
    owned_ = other.owned_;
    other.owned_ = false;
  }
  return *this;
}

bool packageLock::take(std::chrono::milliseconds timeout) {
  // A Windows mutex counts acquisitions by its owning thread, and release() lets go once, so a
  // repeated take() must not wait again.
  if (owned_) return true;
  if (!mutex_) return false;
  const win::mutexWait w = win::WaitForMutex(mutex_.get(), timeout);
  owned_ = w == win::mutexWait::acquired || w == win::mutexWait::abandoned;
  return owned_;
}

void packageLock::release() {
  if (owned_ && mutex_) (void)win::ReleaseMutex(mutex_.get());
  owned_ = false;
}

// --- claims --------------------------------------------------------------------------------------

namespace {

std::mutex gClaimsMu;
std::map<std::string, base::fs::File>& claims() {
  // Never destroyed, so claims are not closed by static destructors while the process exits.
  static auto* held = new std::map<std::string, base::fs::File>;
  return *held;
}

std::string claimKey(const std::string& path) { return base::lowerUnicode(base::winpath::clean(path)); }

}  // namespace

base::Result<int64_t> claimPackage(const std::string& path) {
  const std::string key = claimKey(path);
  std::lock_guard lock(gClaimsMu);
  auto it = claims().find(key);
  if (it == claims().end()) {
    // A failed open returns before the map changes, so a later call tries again.
    base::fs::File held = TRY(base::fs::File::holdRead(path));
    it = claims().emplace(key, std::move(held)).first;
  }
  const uint64_t size = TRY(it->second.size());
  return static_cast<int64_t>(size);
}

void releasePackageClaim(const std::string& path) {
  std::lock_guard lock(gClaimsMu);
  claims().erase(claimKey(path));
}

void releasePackageClaims() {
  std::lock_guard lock(gClaimsMu);
  claims().clear();
}

}  // namespace delivery
