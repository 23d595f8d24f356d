/*
 * Appends lines to the launcher's log file. openJournal sets the path and journalLine writes to it
 * under the same mutex, so the path cannot change in the middle of a write. Lines are dropped
 * until a path is set, and file errors are not passed to the caller.
 */
#include <windows.h>

#include <mutex>

#include "base/fs.h"
#include "base/text.h"
#include "base/winpath.h"
#include "diagnostics/diagnostics.h"
#include "model/env.h"

namespace diagnostics {

namespace {

std::mutex gJournalMu;
std::string gJournalPath;  // guarded by gJournalMu; "" = off

}  // namespace

// A blank environment gives an empty path rather than an error; openJournal takes "" as off.
base::Result<std::string> launcherLogPath(const launcherEnv& env) {
  if (base::isBlank(env.environment)) return std::string();
  std::string dir = TRY(clientDataDir(env));
  return base::winpath::join({dir, "logs", "launcher.log"});
}

void openJournal(const std::string& path) {
  std::lock_guard lock(gJournalMu);
  gJournalPath = path;
}

std::string journalText(base::TimePoint at, uint32_t pid, std::string_view level, std::string_view message) {
  const base::LocalTime local = base::toLocal(at);
  return fmt::format("[{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:03}] [launcher] [pid {}] [{}] {}\n", local.year,
                     local.month, local.day, local.hour, local.minute, local.second, local.millisecond, pid,
                     level, base::trimSpace(message));
}

// The caller holds gJournalMu. The new line counts too: the file may reach kJournalLimit exactly,
// and one byte more rotates it first. Replace::no keeps the rename from overwriting a backup that
// could not be removed.
void rotateJournalIfNeeded(const std::string& path, uint64_t lineSize) {
  auto info = base::fs::stat(path);
  if (!info) return;
  if (info->size + lineSize <= kJournalLimit) return;
  const std::string backup = path + ".bak";
  // One attempt each, under the journal's lock: a journal held now is rotated at a later line.
  (void)base::fs::removeFile(backup, base::fs::Busy::fail);
  (void)base::fs::rename(path, backup, base::fs::Replace::no, base::fs::Busy::fail);
}

void journalLine(std::string_view level, std::string_view message) {
  std::lock_guard lock(gJournalMu);
  if (gJournalPath.empty()) return;
  const std::string line = journalText(base::now(), GetCurrentProcessId(), level, message);
  rotateJournalIfNeeded(gJournalPath, line.size());
  if (!base::fs::mkdirAll(base::winpath::dir(gJournalPath))) return;
  auto f = base::fs::File::append(gJournalPath);
  if (!f) return;
  (void)f->write(line);
  (void)f->close();
}

}  // namespace diagnostics
