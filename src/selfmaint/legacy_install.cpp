/*
 * Imports an existing client directory into the launcher as a version directory under "versions".
 * runImportLegacyInstall checks the given root and label before it changes that directory, copies
 * the tree, works out the modules from the copied files, then records them in the state, saves it
 * and writes a JSON report. A step that fails before the save returns early, so the import's state
 * changes stay in memory. The copy and the overlap check share shouldSkipLegacyImport and must
 * keep agreeing on which folders are left out.
 */
#include "selfmaint/legacy_install.h"

#include <windows.h>

#include <algorithm>
#include <set>

#include "base/console.h"
#include "base/fs.h"
#include "base/text.h"
#include "base/time.h"
#include "base/winpath.h"
#include "model/args.h"
#include "model/env.h"
#include "model/languages.h"
#include "model/state.h"
#include "model/state_install.h"
#include "model/state_launcher.h"
#include "model/state_modules.h"
#include "model/state_rollback.h"
#include "model/store.h"
#include "selfmaint/paths.h"

namespace selfmaint {

namespace {

// Detecting one of these ids makes detectLegacyModules add the core modules. The spelling must
// match the ids in legacyModuleRules, or the game is detected without them.
const std::vector<std::string> kGameIDs = {"backgammon", "chess", "checkers", "reversi", "hearts", "lexora"};

// Recurses with source and target unchanged while rel grows, so the skip rule sees the path from
// the import root, such as "media\x.wav", and not the bare name. The first error ends the whole
// copy; files already written stay.
base::Status copyTree(const std::string& source, const std::string& target, const std::string& rel,
                      legacyCopyResult& out) {
  const std::string dir = rel.empty() ? source : base::winpath::join({source, rel});
  auto entries = TRY(base::fs::listDir(dir));
  std::sort(entries.begin(), entries.end(),
            [](const base::fs::DirEntry& a, const base::fs::DirEntry& b) { return a.name < b.name; });
  for (const auto& e : entries) {
    const std::string entryRel = rel.empty() ? e.name : rel + "\\" + e.name;
    // A directory link would carry the copy to wherever it points (or round in a loop).
    if (shouldSkipLegacyImport(entryRel) || (e.isDir && e.isReparsePoint)) {
      // A skipped directory gives one entry here; its contents are neither listed nor counted.
      out.skipped.push_back(base::replaceAll(entryRel, "\\", "/"));
      continue;
    }
    const std::string from = base::winpath::join({source, entryRel});
    const std::string to = base::winpath::join({target, entryRel});
    if (e.isDir) {
      // Created before the descent, so empty directories are carried over too. The import root
      // itself is not in the count.
      TRY(base::fs::mkdirAll(to));
      ++out.directories;
      TRY(copyTree(source, target, entryRel, out));
      continue;
    }
    auto info = TRY(base::fs::stat(from));
    // Octal modes: a read-only source file is copied without write bits. No other attribute is
    // passed on.
    const uint32_t perm = (info.attributes & FILE_ATTRIBUTE_READONLY) ? 0444 : 0666;
    TRY(copyFile(from, to, perm));
    ++out.files;
  }
  return {};
}

std::vector<std::string> sortedCopy(const std::vector<std::string>& v) {
  std::vector<std::string> out = v;
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

// Only the first component counts, case ignored: "Versions\1.0" is skipped, "media\versions" is
// not. Empty and "." stand for the root itself, which is never skipped.
bool shouldSkipLegacyImport(std::string_view rel) {
  if (rel.empty() || rel == ".") return false;
  std::string cleaned = base::winpath::clean(rel);
  auto parts = base::winpath::components(cleaned);
  if (parts.empty()) return false;
  std::string first = base::lowerUnicode(parts.front());
  return first == "state" || first == "packages" || first == "versions";
}

// Does not clear an existing target; runImportLegacyInstall makes sure beforehand that there is
// none.
base::Result<legacyCopyResult> copyLegacyTree(const std::string& source, const std::string& target) {
  TRY(base::fs::mkdirAll(target));
  legacyCopyResult out;
  TRY(copyTree(source, target, "", out));
  return out;
}

const std::vector<legacyModuleRule>& legacyModuleRules() {
  static const std::vector<legacyModuleRule> rules = {
      {"core-shell", legacyMatch::any, {"zelshell.exe"}},
      {"core-common", legacyMatch::all, {"zelcmn.dll", "zelcmn2.dll", "dx.dll", "zelcards.dll", "zeltools.dll", "krvhook.dll"}},
      {"core-runtime",
       legacyMatch::any,
       {"fmt.dll", "jsoncpp.dll", "libcrypto-1_1.dll", "libssl-1_1.dll", "libcurl.dll", "zlib1.dll", "libbz2.dll",
        "sqlite3.dll"}},
      {"core-data", legacyMatch::any, {"avatars.dat", "zelcmn.dat", "zelcmn2.dat", "zelcards.dat", "data/loading.htm"}},
      {"core-sounds", legacyMatch::any, {"media/krvcallinmyname.wav", "media/krvfriendcame.wav", "media/krvinvite.wav"}},
      {"portal-dunmere", legacyMatch::any, {"portal/dunmere/portal.info", "portal/dunmere/server.info"}},
      {"backgammon", legacyMatch::any, {"zelbackgammondll.gm", "gammon2.dat"}},
      {"chess", legacyMatch::any, {"zelchessdll.gm", "chess.dat"}},
      {"checkers", legacyMatch::any, {"zelcheckersdll.gm", "checkers.dat"}},
      {"reversi", legacyMatch::any, {"zelreversidll.gm", "reversi.dat"}},
      {"hearts", legacyMatch::any, {"zelheartsdll.gm", "hearts.dat"}},
      {"lexora", legacyMatch::any, {"zellexoradll.gm", "lexora.dat"}},
      {"backgammon-sounds", legacyMatch::any, {"media/krvgammonmydicesrolled.wav", "media/krvgammonoppdicesrolled.wav"}},
      {"chess-sounds", legacyMatch::any, {"media/krvcheck.wav"}},
      {"lexora-sounds", legacyMatch::any, {"media/krvchallenge.wav"}},
      {"chess-skins", legacyMatch::any, {"chess/original.bmp", "chess/pellin.bmp", "chess/korrit.bmp"}},
      {"checkers-skins", legacyMatch::any, {"checkers/blues.scm"}},
      {"bot-backgammon-dicero", legacyMatch::any, {"dicero/dicero.dll"}},
      {"bot-backgammon-advdicero", legacyMatch::any, {"advdicero/advdicero.bgcpm"}},
      {"bot-chess-corvane", legacyMatch::any, {"corvanebot/corvanebot.chcpm"}},
      {"bot-checkers-karvelin", legacyMatch::any, {"karvelin/karvelin.chcpm"}},
      {"bot-reversi-oph", legacyMatch::any, {"oph/oph.ocpm"}},
      {"bot-reversi-castrel", legacyMatch::any, {"castrel/cs1.ocpm"}},
      {"bot-reversi-lepric", legacyMatch::any, {"lepric/lepric.dll"}},
      {"bot-reversi-tolvin", legacyMatch::any, {"tolv/tolv.ocpm"}},
      {"bot-lexora-yammo-en", legacyMatch::any, {"yammo/yammo_1.wcpm"}},
      {"bot-lexora-yammo-fr", legacyMatch::any, {"yammo/yammo_2.wcpm"}},
      {"bot-lexora-yammo-ru", legacyMatch::any, {"yammo/yammo_5.wcpm"}},
      {"bot-hearts-cardello", legacyMatch::any, {"cardello/cardello.hcpm"}},
      {"bot-hearts-cardellor", legacyMatch::any, {"cardello/cardellor.hcpm"}},
  };
  return rules;
}

// Accepts only paths that stay below root; absolute, rooted and drive-relative ones, and those
// that still hold ".." after cleaning, count as absent. The lookup ignores case.
bool legacyPathExists(const std::string& root, std::string_view rel) {
  std::string cleaned = base::winpath::clean(base::replaceAll(rel, "/", "\\"));
  if (cleaned == "." || base::winpath::isAbs(cleaned) || base::winpath::isRooted(cleaned) ||
      base::winpath::isDriveRelative(cleaned)) {
    return false;
  }
  for (const auto& part : base::winpath::components(cleaned)) {
    if (part == "..") return false;
  }
  return base::fs::existsFold(root, cleaned);
}

bool hasLegacyPaths(const std::string& root, const std::vector<std::string>& paths, legacyMatch match) {
  // Without this an empty list would satisfy "all" and match every directory.
  if (paths.empty()) return false;
  const bool all = match == legacyMatch::all;
  for (const auto& p : paths) {
    const bool found = legacyPathExists(root, p);
    if (all && !found) return false;
    if (!all && found) return true;
  }
  // Reaching the end means nothing was missing under "all" (true), or nothing was found under
  // "any" (false).
  return all;
}

// Collects ids from the rule table, then the language modules, then the core modules these imply.
// A directory where only chess.dat matches gives chess, core-common, core-data and core-shell, in
// that sorted order.
std::vector<std::string> detectLegacyModules(const std::string& dir) {
  std::vector<std::string> ids;
  for (const auto& rule : legacyModuleRules()) {
    if (hasLegacyPaths(dir, rule.paths, rule.match)) ids.push_back(rule.id);
  }
  for (auto& lang : model::installedLanguageModules(dir)) ids.push_back(std::move(lang));
  std::set<std::string> present(ids.begin(), ids.end());
  // Kept apart from ids because the loop below walks ids, and appending to it there could
  // invalidate the iterators.
  std::vector<std::string> implied;
  auto add = [&](const char* id) {
    if (present.insert(id).second) implied.push_back(id);
  };
  for (const auto& id : ids) {
    // Implied modules are added without looking for their files. They are not walked in turn, so
    // this branch names all three itself.
    if (std::find(kGameIDs.begin(), kGameIDs.end(), id) != kGameIDs.end()) {
      add("core-shell");
      add("core-common");
      add("core-data");
    } else if (id == "core-shell") {
      add("core-common");
      add("core-data");
    } else if (id == "portal-dunmere") {
      add("core-shell");
    }
  }
  ids.insert(ids.end(), implied.begin(), implied.end());
  std::sort(ids.begin(), ids.end());
  return ids;
}

base::Status runImportLegacyInstall(const model::launcherEnv& env) {
  auto loaded = TRY(model::ensureState(env));
  model::launcherState& state = loaded.state;

  const std::string given = base::trimmed(env.args->legacyRoot);
  if (given.empty()) return base::Error("import-legacy-install requires -legacy-root");
  // Made absolute so that the overlap test below compares full paths.
  const std::string legacyRoot = TRY(base::fs::absolutePath(base::winpath::clean(given)));
  auto rootInfo = TRY(base::fs::stat(legacyRoot));
  if (!rootInfo.isDir) return base::errorf("legacy-root is not a directory: {}", legacyRoot);

  const std::string payloadRel = base::replaceAll(base::trimmed(env.payloadRelpath), "/", "\\");
  const std::string payload = base::winpath::join({legacyRoot, payloadRel});
  // Keeps a directory that holds no client from being imported.
  if (!base::fs::stat(payload)) return base::errorf("legacy install payload is not found at {}", payload);

  const base::TimePoint now = base::now();
  std::string label = base::trimmed(env.args->legacyVersion);
  if (label.empty()) label = "legacy-import-" + base::compactStamp(now);
  // The label names a directory that -legacy-force deletes: it must stay one plain name inside
  // "versions".
  if (!base::winpath::isPlainFileName(label)) {
    return base::errorf("legacy-version {} is not a plain directory name", base::quote(label));
  }
  const std::string target = base::winpath::join({env.rootDir, "versions", label});
  // Copying a tree into itself never ends, and a forced import must not delete its own source. A
  // target inside a folder that the copy leaves out ("versions" of the legacy root) is no overlap.
  bool overlap = base::winpath::under(target, legacyRoot);
  if (!overlap && base::winpath::under(legacyRoot, target)) {
    auto rel = base::winpath::relative(legacyRoot, target);
    // If no relative path can be formed, the two count as overlapping.
    overlap = !rel || !shouldSkipLegacyImport(*rel);
  }
  if (overlap) {
    return base::errorf("legacy-root and the imported version directory overlap: {} and {}", legacyRoot, target);
  }

  // Deletion comes after all the argument and overlap checks, so a refused import removes nothing.
  if (env.args->legacyForce) {
    auto removed = base::fs::removeAll(target);
    if (!removed) return base::errorf("remove existing imported version: {}", removed.error().message());
  }
  // Links are not followed, so a link with this name counts as existing wherever it points. Only
  // "not found" lets the import go on; another error, such as denied access, is returned.
  auto existing = base::fs::stat(target, base::fs::Follow::noLinks);
  if (existing) return base::errorf("target imported version already exists: {}", target);
  if (!base::fs::isNotFound(existing.error())) return existing.error();

  auto copied = TRY(copyLegacyTree(legacyRoot, target));
  // Looks at the copy, not the source, so skipped folders cannot contribute modules.
  std::vector<std::string> modules = detectLegacyModules(target);

  if (!modules.empty()) {
    // The selection is replaced as a whole, while installed keeps its entries for ids not detected
    // here. If nothing was detected, both stay as they were.
    state.modules->selected = modules;
    for (const auto& id : modules) state.modules->installed[id] = label;
    state.modules->installed.markSet();
  }
  // Read before active_version is overwritten, as the rollback fields and the report need the old
  // value. It may be blank on a first import.
  const std::string previousActive = state.install->active_version;
  bool activated = false;
  // Without -legacy-activate an existing active version stays active; the import is then only
  // copied and recorded.
  if (env.args->legacyActivate || base::isBlank(state.install->active_version)) {
    state.rollback->previous_version = previousActive;
    state.rollback->rollback_candidate = previousActive;
    state.rollback->rollback_reason.clear();
    state.install->active_version = label;
    state.install->last_successful_version = label;
    state.install->pending_activation_version.clear();
    activated = true;
  }
  state.launcher->last_run_at = base::formatRFC3339(now);
  model::clearDiagnostic(state);
  // Saved before the report is written, so a failure to write the output does not undo the import.
  TRY(model::saveState(env.rootDir, state));

  legacyImportResult result;
  result.state_path = loaded.path;
  result.legacy_root = legacyRoot;
  result.imported_version = label;
  result.version_path = target;
  result.activated = activated;
  result.copied_files = copied.files;
  result.copied_directories = copied.directories;
  result.detected_modules = modules;
  // Taken from the state, so it can list an earlier selection when detected_modules is empty.
  if (!state.modules->selected.empty()) result.stored_modules = sortedCopy(state.modules->selected);
  result.skipped_entries = sortedCopy(copied.skipped);
  result.previous_active_version = previousActive;
  result.last_successful_version = state.install->last_successful_version;
  return base::writeJSON(result);
}

}  // namespace selfmaint
