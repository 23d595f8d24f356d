// content: verification of the installed files of the active version, with repair.
//
// A run compares the version's files with its inventory "files.json" (model/inventory.h). The fast
// pass only asks the file system whether each listed file exists and has the listed size; only when
// it finds something does the exact pass hash every file of the packages concerned. With repair on,
// the broken files are restored from their packages (content/repair.h). A missing inventory is
// rebuilt from the cached archives, but only from archives that match the signed manifest. The
// outcome is one verifyReport, which the state's verify section (with a history of at most 200
// failing files) and the telemetry counters record. User data is never checked or reported.
//
// Uses the state file, the inventories, the package store, the per-version manifest, the message
// catalog, the install gate (model/installgate.h) and the telemetry counters.
//
// Threads: a run has no threads of its own; it runs on its caller's thread and calls the progress
// sink there (a fastPassAhead makes its pass on a task it joins itself). The install gate keeps a run
// apart from installs in this process; verifyInstallStep relies on its caller's hold. The report of
// an entry point below lands in the record of the run it is given (model/run.h), which publishes it
// as a whole object: the window thread reads it while a worker replaces it.
// Errors: a run never fails; every problem becomes part of its report. Only the command
// "verify-install" returns errors (an unrepaired result, a state that cannot be loaded, output).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/time.h"
#include "model/inventory.h"
#include "model/verify_report.h"
#include "model/env_fwd.h"
#include "model/state_fwd.h"

namespace model {
class updateRun;
}

namespace content {

// Result words of a report.
inline constexpr const char* kVerifyNoInstall = "no_install";
inline constexpr const char* kVerifyNoReference = "no_reference";
inline constexpr const char* kVerifyOK = "ok";
inline constexpr const char* kVerifyDiverged = "diverged";
inline constexpr const char* kVerifyRepaired = "repaired";
inline constexpr const char* kVerifyUnrepaired = "unrepaired";

// Problems of a finding.
inline constexpr const char* kProblemMissing = "missing";
inline constexpr const char* kProblemSize = "size";
inline constexpr const char* kProblemHash = "hash";

// The history keeps at most this many files.
inline constexpr size_t kVerifyHistoryLimit = 200;

// The report of a run and its findings are the update run's record's (model/verify_report.h).
using model::verifyFinding;
using model::verifyReport;

// Where a run reports its progress (the window implements it). Called on the verifying thread.
class verifyProgress {
 public:
  virtual ~verifyProgress() = default;
  // fraction from 0 to 1
  virtual void SetProgress(double fraction) = 0;
  virtual void SetStatus(const std::string& status, const std::vector<std::string>& details) = 0;
};

enum class Repair { no, yes };
// How deep a run looks: the exact pass only over the packages the fast pass finds something in, or
// over every file.
enum class Depth { asNeeded, exact };

// --- a run ---------------------------------------------------------------------------------------------

// One run: reference, fast pass, exact pass, repair when asked, recording. progress may be null.
verifyReport verifyAndRepairInstall(Repair repair, verifyProgress* progress, const model::launcherEnv& env);

// The reference of a run: the inventory, else one rebuilt from the packages (and written with source
// "packages"); ok false when there is none. The uncovered ids are those of the rebuild.
struct installReferenceResult {
  std::vector<model::installedFileEntry> entries;
  std::vector<std::string> uncovered;
  bool ok = false;
};
installReferenceResult installReference(const std::string& version, const model::launcherEnv& env,
                                        const model::launcherState& state);

// The inventory of the version from the archives of its installed packages in the package store.
// An archive counts only when it is the one the version's verified manifest signs (size and SHA-256);
// a package whose archive is absent, different or unreadable is uncovered. Entries sorted by key,
// uncovered ids in byte order.
struct rebuiltInventory {
  std::vector<model::installedFileEntry> entries;
  std::vector<std::string> uncovered;
};
rebuiltInventory rebuildInstalledFilesFromPackages(const std::string& version, const model::launcherEnv& env,
                                                   const model::launcherState& state);

// The fast pass: each entry's existence and size, no file opened; the sizes come from one listing per
// directory that holds several entries, with the answers of one metadata query per entry. examined
// counts the entries whose metadata was asked for (user data, unknown roots and refused paths are
// skipped uncounted).
struct fastPassResult {
  std::vector<verifyFinding> findings;
  int64_t examined = 0;
};
fastPassResult verifyInstallFast(const std::string& root, const std::string& version,
                                 const std::vector<model::installedFileEntry>& entries);

// The exact pass over every entry of the packages that have a fast finding: metadata, size and, where
// the entry has one, SHA-256. hashed counts the files hashed, failed reads included.
struct exactPassResult {
  std::vector<verifyFinding> findings;
  int64_t hashed = 0;
};
exactPassResult verifyInstallExact(const std::string& root, const std::string& version,
                                   const std::vector<model::installedFileEntry>& entries,
                                   const std::vector<verifyFinding>& fastFindings);

// With a sink: the notice when there is one, else "checked" for any result but no_install and
// no_reference.
void announceVerifyOutcome(verifyProgress* progress, const verifyReport& report);
// Records the report in the state's verify section and the telemetry; trouble loses the record.
void noteVerifyOutcome(const model::launcherEnv& env, const verifyReport& report);
// The history after one more report: failures and repairs counted by file, newest failure first,
// at most kVerifyHistoryLimit records.
std::vector<model::verifyFileRecord> mergeVerifyRecords(const std::vector<model::verifyFileRecord>& records,
                                                           const std::string& now, const verifyReport& report);

// --- texts ---------------------------------------------------------------------------------------------

// The notice for people ("" when there is nothing to say).
std::string verifyNotice(const verifyReport& report);
// For a run after a failed start of the client that restored files: it was not started, its files
// were restored, it is started again. Shown on the sink when there is one; returned.
std::string announceRestoredAfterFailedStart(verifyProgress* progress, const verifyReport& report);
// One line about the last recorded run, or "" when none was recorded.
std::string verifyStateSummary(const model::launcherState& state);

// --- a fast pass ahead ---------------------------------------------------------------------------------

// The fast pass of the active version made on a task of its own, ahead of the verification that will
// use it, so that it overlaps work that leaves the installed files alone (a self-update pass, the
// entry points): it only reads the state file, the inventory and the files' sizes, and writes
// nothing. A verification given the pass (verifyInstallStep) takes its outcome instead of a fast pass
// of its own only when it found nothing and the active version and its inventory file are still the
// ones it read; otherwise the verification runs in full. The destructor stops the pass (between
// files) and waits for it.
class fastPassAhead {
 public:
  explicit fastPassAhead(const model::launcherEnv& env);
  ~fastPassAhead();
  fastPassAhead(const fastPassAhead&) = delete;
  fastPassAhead& operator=(const fastPassAhead&) = delete;

  // The inventory file as the pass read it: which file, its size and its time.
  struct inventoryStamp {
    base::fs::FileIdentity identity;
    uint64_t size = 0;
    int64_t modifiedUnix = 0;
    bool operator==(const inventoryStamp&) const = default;
  };
  struct outcome {
    std::string version;
    inventoryStamp inventory;
    int64_t examined = 0;
    int64_t fastMs = 0;
    bool clean = false;  // no finding
  };
  // Waits for the pass; none when there was nothing to pass over (no readable state, no active
  // version, no inventory file) or the pass was stopped.
  const std::optional<outcome>& wait();

 private:
  std::optional<outcome> result_;  // written by the task, read after joining it
  std::jthread task_;
};

// The stamp of the version's inventory file; none when it cannot be read.
std::optional<fastPassAhead::inventoryStamp> inventoryStampOf(const std::string& root, const std::string& version);

// --- entry points --------------------------------------------------------------------------------------

// A run with repair whose report becomes the lastVerifyReport of `run`, with the fast pass made ahead
// when one is given. The caller holds the install gate or is the only worker of its process.
void verifyInstallStep(verifyProgress* progress, const model::launcherEnv& env, model::updateRun& run,
                       fastPassAhead* ahead = nullptr);
// Takes the install gate when it is free, runs verifyInstallStep and releases it: true. False at
// once, without verifying, when the gate is held.
bool verifyInstallHoldingGate(verifyProgress* progress, const model::launcherEnv& env, model::updateRun& run);
// Repairs a lost registration (when the state loads), then verifyInstallHoldingGate.
void verifyInstallAtStart(verifyProgress* progress, const model::launcherEnv& env, model::updateRun& run);
// A run with repair whose exact pass hashes every file of the active version (a start of the client
// failed on its files); its report becomes the lastVerifyReport of `run`. None, without verifying,
// when the install gate is held.
std::optional<verifyReport> verifyExactHoldingGate(verifyProgress* progress, const model::launcherEnv& env,
                                                   model::updateRun& run);
// verifyInstallHoldingGate, for the launch operations.
void verifyBeforeLaunch(verifyProgress* progress, const model::launcherEnv& env, model::updateRun& run);

// verifyNotice of the run's lastVerifyReport, "" when there is none.
std::string lastVerifyNotice(const model::updateRun& run);
// The run's lastVerifyReport exists and is "unrepaired".
bool lastVerifyUnrepaired(const model::updateRun& run);

// The command "verify-install" in this process: prints the report. Errors: a state that cannot be
// loaded (its load error, nothing printed), a failed write, and with repair an "unrepaired" result
// (the notice as text).
base::Status runVerifyInstall(Repair repair, const model::launcherEnv& env);

}  // namespace content
