/*
 * Loads the built-in catalog and matches it against the files of one client version. LoadCatalog
 * parses the JSON, and BuildPlan tests each row's file on disk and sorts the row into entries to
 * write or keys to delete, without touching the registry itself. InstalledGames applies the same
 * path and presence test to the games alone, so its list agrees with the plan as long as the files
 * do not change in between.
 */
#include "register/catalog.h"

#include "base/fs.h"
#include "base/text.h"
#include "base/winpath.h"
#include "register/catalog_data.h"

namespace reg {

namespace {
bool present(const std::string& path) { return base::fs::exists(path); }
// Catalog folders are written with "/", while the paths stored in the registry use "\":
// "CPM/Dicero" becomes "CPM\Dicero".
std::string withBackslashes(const std::string& dir) { return base::replaceAll(dir, "/", "\\"); }
}  // namespace

base::Result<Catalog> LoadCatalog() {
  auto parsed = base::json::fromText<Catalog>(kCatalogJSON);
  if (!parsed) return base::errorf("разбор справочника регистрации: {}", parsed.error());
  return parsed;
}

// A row without a folder lies directly in the version directory, as the games do; the Dicero row
// gives <version>\CPM\Dicero\Dicero.dll.
std::string modulePath(const std::string& versionDir, const Module& m) {
  if (m.Dir.empty()) return base::winpath::join({versionDir, m.ModuleTag});
  return base::winpath::join({versionDir, withBackslashes(m.Dir), m.ModuleTag});
}

Plan BuildPlan(const Catalog& catalog, const Layout& layout) {
  Plan plan;
  plan.Values["InstallRoot"] = layout.VersionDir;
  if (!layout.EnvironmentName.empty()) plan.Values["Environment"] = layout.EnvironmentName;
  if (!layout.ProfileName.empty()) plan.Values["Profile"] = layout.ProfileName;

  // Games and bots share one row layout and differ in the value name that holds the file name,
  // which the caller passes as kind.
  auto addRows = [&](const std::vector<Module>& rows, const char* kind) {
    for (const Module& m : rows) {
      std::string path = modulePath(layout.VersionDir, m);
      if (!present(path)) {
        plan.Missing.push_back(m.Key);
        continue;
      }
      ModuleEntry e;
      e.Key = m.Key;
      e.ModuleID = m.ManifestID();
      e.Values["Name"] = m.Name;
      // Path holds the folder and the kind value the bare file name, so a reader has to join the
      // two.
      e.Values["Path"] = base::winpath::dir(path);
      e.Values[kind] = m.ModuleTag;
      // Zero means the catalog row has no such number, and the value is then left out instead of
      // written as "0".
      if (m.RoomType > 0) e.Values["RoomType"] = std::to_string(m.RoomType);
      if (m.ServerBot > 0) e.Values["ServerBot"] = std::to_string(m.ServerBot);
      plan.Modules.push_back(std::move(e));
    }
  };
  addRows(catalog.Games, "GameModule");
  addRows(catalog.Bots, "BotModule");

  // The portal is a folder, not a module file, so the folder's existence decides. An empty key
  // means the catalog has no portal; it must not reach Missing, where it would stand for the
  // client root.
  if (!catalog.Portal.Key.empty()) {
    std::string path = base::winpath::join({layout.VersionDir, withBackslashes(catalog.Portal.Dir)});
    if (present(path)) {
      ModuleEntry e;
      e.Key = catalog.Portal.Key;
      e.Values["Name"] = catalog.Portal.Name;
      e.Values["Path"] = path;
      // Copied last, so a catalog value called "Name" or "Path" would replace the one set above.
      for (const auto& [k, v] : catalog.Portal.Values) e.Values[k] = v;
      plan.Modules.push_back(std::move(e));
    } else {
      plan.Missing.push_back(catalog.Portal.Key);
    }
  }

  std::string shell = base::winpath::join({layout.VersionDir, "zelshell.exe"});
  if (present(shell)) {
    plan.ProtocolScheme = layout.Scheme.empty() ? "zel3x" : layout.Scheme;
    plan.ProtocolName = "URL:" + base::asciiUpper(plan.ProtocolScheme) + " Protocol";
    // Only the program path has its "%" doubled: C:\50%\zelshell.exe is stored as
    // "C:\50%%\zelshell.exe". The "%1" appended later must stay single, because the shell puts the
    // clicked URL there.
    plan.ProtocolCommand = "\"" + shellCommandText(shell) + "\"";
    if (!layout.ProfileName.empty()) plan.ProtocolCommand += " --profile=" + layout.ProfileName;
    plan.ProtocolCommand += " \"%1\"";
  }

  for (const Sound& s : catalog.Sounds) {
    // Sounds come from the shared root, not the version directory. An absent file just drops the
    // entry; it is not listed in Missing, so an existing registry value stays.
    std::string path = base::winpath::join({layout.SharedRoot, "Media", s.File});
    if (present(path)) plan.Sounds.push_back(SoundEntry{s.Event, s.Label, path});
  }
  return plan;
}

std::string shellCommandText(std::string_view text) { return base::replaceAll(text, "%", "%%"); }

std::string shellCommandProgram(std::string_view command) {
  std::string_view c = base::trimSpace(command);
  std::string_view program;
  if (!c.empty() && c.front() == '"') {
    c.remove_prefix(1);
    // Without a closing quote find returns npos and the rest of the text is taken as the program.
    program = c.substr(0, c.find('"'));
  } else {
    program = c.substr(0, c.find_first_of(" \t"));
  }
  return base::replaceAll(program, "%%", "%");
}

std::vector<InstalledGame> InstalledGames(const Catalog& catalog, const Layout& layout) {
  std::vector<InstalledGame> out;
  for (const Module& g : catalog.Games) {
    if (present(modulePath(layout.VersionDir, g))) out.push_back(InstalledGame{g.Key, g.RoomType, g.ModuleTag, g.Dir});
  }
  return out;
}

}  // namespace reg
