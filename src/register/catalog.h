// reg: the registration catalog and the client's per-user registry entries.
//
// The catalog is a JSON document built into the program: six games, nineteen computer players, one
// portal and twelve sound events. BuildPlan combines it with where one client version lies into a
// Plan of registry writes; a row whose file is absent is listed as missing (its key is deleted), so
// the client never offers a module that would fail to load. Pure values; any thread. Errors are
// base::Result with Russian texts.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace reg {

struct Module {
  std::string Key;
  std::string Name;
  int64_t RoomType = 0;
  int64_t ServerBot = 0;
  std::string Dir;
  std::string ModuleTag;
  int64_t CPID = 0;
  std::string ModuleID;
  // The id under which the release manifest, the module selection and the agent channel know it.
  std::string ManifestID() const { return ModuleID.empty() ? Key : ModuleID; }
  template <class V>
  void fields(V& v) {
    v("key", Key);
    v("name", Name);
    v("room_type", RoomType);
    v("server_bot", ServerBot);
    v("dir", Dir);
    v("module", ModuleTag);
    v("cp_id", CPID);
    v("module_id", ModuleID);
  }
};

struct Portal {
  std::string Key;
  std::string Name;
  std::string Dir;
  std::string Domain;
  std::map<std::string, std::string> Values;
  template <class V>
  void fields(V& v) {
    v("key", Key);
    v("name", Name);
    v("dir", Dir);
    v("domain", Domain);
    v("values", Values);
  }
};

struct Sound {
  std::string Event;
  std::string Label;
  std::string File;
  template <class V>
  void fields(V& v) {
    v("event", Event);
    v("label", Label);
    v("file", File);
  }
};

struct Catalog {
  std::vector<Module> Games;
  std::vector<Module> Bots;
  Portal Portal;
  std::vector<Sound> Sounds;
  template <class V>
  void fields(V& v) {
    v("games", Games);
    v("bots", Bots);
    v("portal", Portal);
    v("sounds", Sounds);
  }
};

// Where one client version lies.
struct Layout {
  std::string VersionDir;
  std::string SharedRoot;
  std::string EnvironmentName;
  std::string Scheme;
  std::string ProfileName;
};

struct ModuleEntry {
  std::string Key;
  std::map<std::string, std::string> Values;
  std::string ModuleID;
};

struct SoundEntry {
  std::string Event;
  std::string Label;
  std::string Path;
};

struct Plan {
  std::vector<ModuleEntry> Modules;
  std::vector<SoundEntry> Sounds;
  std::vector<std::string> Missing;
  std::string ProtocolScheme;
  std::string ProtocolName;
  std::string ProtocolCommand;
  std::map<std::string, std::string> Values;
};

// An element of a version's "games.json".
struct InstalledGame {
  std::string Key;
  int64_t RoomType = 0;
  std::string Module;
  std::string Dir;
  template <class V>
  void fields(V& v) {
    v("key", Key);
    v("room_type", RoomType);
    v("module", Module);
    v("dir", Dir, base::omitEmpty);
  }
};

base::Result<Catalog> LoadCatalog();
Plan BuildPlan(const Catalog& catalog, const Layout& layout);
std::vector<InstalledGame> InstalledGames(const Catalog& catalog, const Layout& layout);

// A text as it goes into a shell command template (the default value of a URL protocol's
// shell\open\command): the shell replaces %1 and the other %-words there, and environment variables
// too, and reads "%%" as one "%"; so every "%" of a path is doubled.
std::string shellCommandText(std::string_view text);
// The program of such a command (the quoted or first word), with "%%" read back as "%".
std::string shellCommandProgram(std::string_view command);

// The path of a module's file inside a version directory.
std::string modulePath(const std::string& versionDir, const Module& m);

}  // namespace reg
