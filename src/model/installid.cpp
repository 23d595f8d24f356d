/*
 * Brings the copies of the install id in the file, the registry and the state into agreement.
 * reconcileInstallID gathers them, chooseInstallID picks one and marks the places that differ, and
 * only those are written. Each write stands alone: a failed one gives a warning and the next is
 * still tried. Without a state nothing is read further or written.
 */
#include "model/installid.h"

#include "base/console.h"
#include "base/fs.h"
#include "base/json_file.h"
#include "base/text.h"
#include "base/time.h"
#include "base/winpath.h"
#include "model/env.h"
#include "model/state.h"
#include "model/state_launcher.h"
#include "register/registry.h"

namespace model {

namespace {
struct installIDRecord {
  int64_t schema_version = 0;
  std::string install_id;
  std::string created_at;
  template <class V>
  void fields(V& v) {
    v("schema_version", schema_version);
    v("install_id", install_id);
    v("created_at", created_at);
  }
};

void warn(const std::string& text) { (void)base::writeStderr(text + "\n"); }
}  // namespace

std::string installIDFile(const std::string& root) { return base::winpath::join({root, "install-id.json"}); }

base::Result<std::string> readInstallIDFile(const std::string& root) {
  std::string path = installIDFile(root);
  auto data = base::fs::readFile(path);
  if (!data) {
    // A missing file is an empty id, not an error, so the choice moves on to the registry and the
    // state; other read errors go to the caller.
    if (base::fs::isNotFound(data.error())) return std::string();
    return data.error();
  }
  auto rec = base::json::fromText<installIDRecord>(*data);
  if (!rec) return base::errorf("разбор {}: {}", path, rec.error());
  if (rec->schema_version != 1) return base::Error(fmt::format("{}: неизвестная версия формата {}", path, rec->schema_version));
  return base::trimmed(rec->install_id);
}

base::Status writeInstallIDFile(const std::string& root, const std::string& id) {
  return base::writeJSONFileAtomic(installIDFile(root), installIDRecord{1, id, base::formatRFC3339(base::now())});
}

installIDChoice chooseInstallID(const std::string& fileID, const std::string& registryID, const std::string& stateID,
                                const std::string& freshID) {
  std::string f = base::trimmed(fileID), r = base::trimmed(registryID), s = base::trimmed(stateID);
  installIDChoice c;
  if (!f.empty()) {
    c.id = f;
  } else if (!r.empty()) {
    c.id = r;
  } else if (!s.empty()) {
    c.id = s;
  } else {
    c.id = freshID;
  }
  // A place is written when its trimmed value differs from the chosen id. With file "", registry
  // "B" and state "A" the id is "B", and the file and the state are written but not the registry.
  c.writeFile = f != c.id;
  c.writeRegistry = r != c.id;
  c.writeState = s != c.id;
  return c;
}

void reconcileInstallID(const launcherEnv& env) {
  auto st = ensureState(env);
  if (!st) return;
  std::string fileID;
  if (auto f = readInstallIDFile(env.rootDir)) {
    fileID = *f;
  } else {
    // fileID stays empty here, so whichever id is chosen is also written to the file.
    warn("идентификатор установки не прочитан из файла: " + f.error().message());
  }
  std::string key = reg::LauncherKey(env.environment);
  auto [registryID, found] = reg::ReadInstallID(key);
  std::string fresh = newInstallID();
  installIDChoice c = chooseInstallID(fileID, found ? registryID : "", st->state.launcher->install_id, fresh);
  if (c.id.empty()) return;
  if (c.writeFile) {
    if (auto w = writeInstallIDFile(env.rootDir, c.id); !w) warn("идентификатор установки не сохранён в файле: " + w.error().message());
  }
  if (c.writeRegistry) {
    if (auto w = reg::WriteInstallID(key, c.id); !w) warn("идентификатор установки не сохранён в реестре: " + w.error().message());
  }
  if (c.writeState) {
    st->state.launcher->install_id = c.id;
    if (auto w = saveState(env.rootDir, st->state); !w) warn("идентификатор установки не сохранён в состоянии: " + w.error().message());
  }
}

std::string installIDForRequest(const launcherEnv& env) {
  auto st = readStandState(env.rootDir);
  // A state that cannot be read and one that does not exist both give an empty id.
  if (!st || !st->has_value()) return "";
  return (*st)->launcher->install_id;
}

std::string anonymousInstallID(const launcherEnv& env) {
  auto f = readInstallIDFile(env.rootDir);
  // An unreadable or blank file is passed over in favour of the state's id.
  if (f && !base::isBlank(*f)) return *f;
  return base::trimmed(installIDForRequest(env));
}

}  // namespace model
