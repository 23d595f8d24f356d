/*
 * Moves a user's entry points (autostart values, the Start-menu shortcut, the uninstall entry)
 * from the previous client to the launcher. adoptEntryPoints loads the state, starts reading the
 * client's install folders through the registry tool and passes both to applyEntryPoints, which
 * runs the steps in order and reports whether the recorded entry points changed. Two steps use
 * classifyClientPath to tell the product's own client from foreign programs. Stamps, notes and
 * records are kept in the state's entry_points. The folders are read on background threads, and
 * clientRoots::get waits for them when a step first needs the answer.
 */
#include "selfmaint/entry_points.h"

#include <windows.h>

#include <algorithm>
#include <array>
#include <iterator>
#include <system_error>
#include <thread>

#include "base/environment.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/text.h"
#include "base/time.h"
#include "base/winpath.h"
#include "engine/process.h"
#include "model/env.h"
#include "model/state.h"
#include "model/state_entry_points.h"
#include "model/state_legacy_import.h"
#include "selfmaint/paths.h"
#include "selfmaint/shelllink.h"
#include "selfmaint/uninstall_entry.h"
#include "win/handle.h"
#include "base/json_tree.h"

namespace selfmaint {

namespace {

base::Error callError(std::string_view call, DWORD code) {
  return base::winError(code, fmt::format("{}: {}", call, base::systemMessage(code)));
}

// The tool writes to a pipe in the OEM code page.
std::string fromOEM(const std::string& bytes) {
  // MultiByteToWideChar treats a length of zero as an error, so empty output is answered first.
  if (bytes.empty()) return "";
  int n = MultiByteToWideChar(CP_OEMCP, 0, bytes.data(), static_cast<int>(bytes.size()), nullptr, 0);
  if (n <= 0) return base::toValidUTF8(bytes);
  std::wstring w(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_OEMCP, 0, bytes.data(), static_cast<int>(bytes.size()), w.data(), n);
  return base::narrow(w);
}

bool sameFileName(std::string_view a, std::string_view b) {
  return base::lowerUnicode(winPathBase(a)) == base::lowerUnicode(winPathBase(b));
}

// Start-menu shortcut of the display name in a Programs folder.
std::string startMenuShortcut(const std::string& programs, const std::string& fileName) {
  return base::winpath::join({programs, "Tavrin", fileName});
}

}  // namespace

// Starts reg.exe by its full path in the system directory, so the search path has no say in which
// program runs. A nonzero exit code is a normal result here; an error means that the tool could
// not be started, read or waited for.
base::Result<registryToolRun> runRegistryTool(const std::vector<std::string>& args) {
  wchar_t sys[MAX_PATH] = {};
  UINT n = GetSystemDirectoryW(sys, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return callError("GetSystemDirectory", GetLastError());
  const std::string program = base::winpath::join({base::narrow(sys), "reg.exe"});
  std::wstring app = TRY(base::wideZ(program));
  std::wstring cmd = TRY(base::wideZ(engine::windowsCommandLine(program, args)));

  SECURITY_ATTRIBUTES sa{sizeof(sa), nullptr, TRUE};
  HANDLE rawRead = nullptr, rawWrite = nullptr;
  if (!CreatePipe(&rawRead, &rawWrite, &sa, 0)) return callError("CreatePipe", GetLastError());
  win::Handle readEnd(rawRead), writeEnd(rawWrite);
  // Both pipe ends are created inheritable, but just the write end is meant for a child, so the
  // read end is taken back.
  if (!SetHandleInformation(readEnd.get(), HANDLE_FLAG_INHERIT, 0)) return callError("SetHandleInformation", GetLastError());
  HANDLE rawNul = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr);
  if (rawNul == INVALID_HANDLE_VALUE) return base::pathError("CreateFile", "NUL", GetLastError());
  win::Handle nul(rawNul);

  // Only the two handles meant for the tool are handed to it, whatever else is inheritable.
  HANDLE inherit[2] = {nul.get(), writeEnd.get()};
  SIZE_T attrSize = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &attrSize);
  std::vector<unsigned char> attrBuf(attrSize);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrBuf.data());
  if (!InitializeProcThreadAttributeList(attrs, 1, 0, &attrSize)) {
    return callError("InitializeProcThreadAttributeList", GetLastError());
  }
  // Declared after attrBuf and inherit, the guard is destroyed before them, so the list is deleted
  // while its memory is still there.
  struct attrGuard {
    LPPROC_THREAD_ATTRIBUTE_LIST list;
    ~attrGuard() { DeleteProcThreadAttributeList(list); }
  } guard{attrs};
  // The list keeps a pointer to inherit rather than a copy, so the array must outlive the list.
  if (!UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit, sizeof(inherit), nullptr, nullptr)) {
    return callError("UpdateProcThreadAttribute", GetLastError());
  }

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof(si);
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
  si.StartupInfo.wShowWindow = SW_HIDE;
  si.StartupInfo.hStdInput = nul.get();
  si.StartupInfo.hStdOutput = writeEnd.get();
  si.StartupInfo.hStdError = writeEnd.get();
  si.lpAttributeList = attrs;
  PROCESS_INFORMATION pi{};
  // CreateProcessW may write into the command line, hence the mutable buffer. Handle inheritance
  // has to be on for the handle list to work.
  if (!CreateProcessW(app.c_str(), cmd.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT,
                      nullptr, nullptr, &si.StartupInfo, &pi)) {
    return base::pathError("CreateProcess", program, GetLastError());
  }
  win::Handle process(pi.hProcess);
  win::Handle thread(pi.hThread);
  // Our copy of the write end must go, or the read below never sees the end of the output.
  writeEnd.reset();
  nul.reset();

  std::string bytes;
  char buf[4096];
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(readEnd.get(), buf, sizeof buf, &got, nullptr)) {
      DWORD code = GetLastError();
      if (code == ERROR_BROKEN_PIPE) break;
      return callError("ReadFile", code);
    }
    if (got == 0) break;
    bytes.append(buf, got);
  }
  // Waiting comes after reading. The other way round, a tool with more output than the pipe holds
  // would block in its write while this thread waited for its exit.
  if (WaitForSingleObject(process.get(), INFINITE) != WAIT_OBJECT_0) return callError("WaitForSingleObject", GetLastError());
  DWORD code = 0;
  if (!GetExitCodeProcess(process.get(), &code)) return callError("GetExitCodeProcess", GetLastError());
  return registryToolRun{code, fromOEM(bytes)};
}

base::Result<registryToolRun> callRegistryTool(const std::vector<std::string>& args) {
  if (auto s = base::currentServices(); s->registryTool) return s->registryTool(args);
  return runRegistryTool(args);
}

// Takes the first line of at least three words whose first word is the value name, case ignored.
// For Path, the line "Path    REG_SZ    C:\Games\Tavrin Online" splits into four words and gives
// the type REG_SZ and the data "C:\Games\Tavrin Online", its tail joined again. The name must be
// one word, and a value without data counts as not found.
std::optional<std::pair<std::string, std::string>> parseRegistryQueryOutput(const std::string& output,
                                                                          const std::string& valueName) {
  for (const auto& raw : base::split(output, "\n")) {
    std::string_view line = raw;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = base::trimSpace(line);
    std::vector<std::string> fields;
    size_t i = 0;
    while (i < line.size()) {
      while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
      size_t start = i;
      while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
      if (i > start) fields.emplace_back(line.substr(start, i - start));
    }
    if (fields.size() <= 2 || base::lowerUnicode(fields[0]) != base::lowerUnicode(valueName)) continue;
    std::vector<std::string> data(fields.begin() + 2, fields.end());
    return std::pair{fields[1], base::join(data, " ")};
  }
  return std::nullopt;
}

base::Result<registryValue> queryWindowsRegistryValue(const std::string& key, const std::string& valueName) {
  registryValue out;
  out.path = key + "\\" + valueName;
  const std::vector<std::string> args = {"query", key, "/v", valueName};
  auto run = callRegistryTool(args);
  if (!run) return base::errorf("query registry {}: {}", out.path, run.error());
  // A nonzero exit code becomes found = false and not an error; a missing key or value ends up
  // here.
  if (run->exitCode != 0) return out;
  if (auto parsed = parseRegistryQueryOutput(run->output, valueName)) {
    out.type = parsed->first;
    out.data = parsed->second;
    out.found = true;
  }
  return out;
}

base::Result<registryText> queryWindowsRegistryValueString(const std::string& key, const std::string& valueName) {
  registryValue v = TRY(queryWindowsRegistryValue(key, valueName));
  registryText out;
  out.path = v.path;
  out.found = v.found;
  if (v.found) out.text = base::trimmed(v.data);
  return out;
}

// Keeps the order and the first spelling: C:\Games\A, c:\games\a and C:\Games\B give the first and
// the third. Roots that normalise to an empty text are dropped.
std::vector<std::string> dedupeRoots(const std::vector<std::string>& roots) {
  std::vector<std::string> out;
  for (const auto& r : roots) {
    std::string n = normalizeWinPath(r);
    if (n.empty()) continue;
    bool seen = false;
    for (const auto& o : out) seen = seen || base::lowerUnicode(o) == base::lowerUnicode(n);
    if (!seen) out.push_back(n);
  }
  return out;
}

// A reading in progress. It lives on the heap, so the slots keep their addresses when the
// clientRoots that owns it is moved.
struct clientRoots::reads {
  std::vector<std::string> known;
  // One slot per previous-client key, in the order of the keys; each written by its own reader.
  std::array<std::string, std::size(kPreviousClientKeys)> found;
  // Must stay the last member: it is then destroyed first, and a jthread joins on destruction, so
  // no reader writes into a slot that is already gone.
  std::vector<std::jthread> readers;
};

clientRoots::clientRoots(std::vector<std::string> roots) : roots_(std::move(roots)) {}
clientRoots::clientRoots(clientRoots&&) noexcept = default;
clientRoots& clientRoots::operator=(clientRoots&&) noexcept = default;
clientRoots::~clientRoots() = default;

// Does not wait for readers that got a thread. The known roots are copied at once and a reader
// captures just a key and a slot address, so env and state may change before get is called.
clientRoots clientRoots::read(const model::launcherEnv& env, const model::launcherState& state) {
  clientRoots out;
  out.reads_ = std::make_unique<reads>();
  reads& r = *out.reads_;
  r.known = {env.rootDir};
  if (!base::isBlank(state.legacy_import->legacy_root)) r.known.push_back(state.legacy_import->legacy_root);
  for (size_t i = 0; i < std::size(kPreviousClientKeys); ++i) {
    // Each start of the tool costs a good part of a second under Wine: the three go at once.
    auto readOne = [key = kPreviousClientKeys[i], slot = &r.found[i]] {
      auto path = queryWindowsRegistryValueString(key, "Path");
      if (path && path->found) *slot = path->text;
    };
    try {
      r.readers.emplace_back(readOne);
    } catch (const std::system_error&) {
      readOne();  // no thread to be had: read it here
    }
  }
  return out;
}

// The first call joins the readers, puts their results behind the known roots, dedupes and drops
// the reading; later calls return the stored list. Joining is what makes the slots readable
// without a lock. The first call changes the object although the method is const, so two threads
// must not make it at the same time.
const std::vector<std::string>& clientRoots::get() const {
  if (reads_) {
    for (auto& reader : reads_->readers) reader.join();
    std::vector<std::string> roots = std::move(reads_->known);
    for (const auto& path : reads_->found) {
      if (!path.empty()) roots.push_back(path);
    }
    roots_ = dedupeRoots(roots);
    reads_.reset();
  }
  return roots_;
}

std::vector<std::string> ourClientRoots(const model::launcherEnv& env, const model::launcherState& state) {
  return clientRoots::read(env, state).get();
}

std::string clientExeName(const model::launcherEnv& env) {
  std::string payload = base::trimmed(env.payloadRelpath);
  if (payload.empty()) return "zelshell.exe";
  return winPathBase(payload);
}

bool isTavrinProduct(const std::string& company, const std::string& product) {
  return base::asciiUpper(company).find("TAVRIN") != std::string::npos ||
         base::asciiUpper(product).find("TAVRIN") != std::string::npos;
}

// The file name must match first; after that one proof of ownership is enough: a known root, the
// product details of the file, or marker files beside it. The right name without proof gives
// unrecognised, which disableLegacyClientAutoStart records but does not remove.
clientOrigin classifyClientPath(const std::string& path, const std::string& clientExe,
                                const std::vector<std::string>& roots) {
  const std::string p = normalizeWinPath(path);
  if (p.empty() || base::lowerUnicode(winPathBase(p)) != base::lowerUnicode(clientExe)) return clientOrigin::notClient;
  for (const auto& root : roots) {
    if (pathUnderRoot(p, root)) return clientOrigin::ours;
  }
  if (auto info = readFileProductInfo(p); info && isTavrinProduct(info->company, info->product)) {
    return clientOrigin::ours;
  }
  const std::string dir = winPathDir(p);
  if (dir.empty()) return clientOrigin::unrecognised;
  int markers = 0;
  for (const char* m : kClientMarkerFiles) {
    if (pathExists(base::winpath::join({dir, m}))) ++markers;
  }
  // One marker file beside the program is not enough: a count of 1 gives unrecognised, 2 gives
  // ours.
  return markers >= 2 ? clientOrigin::ours : clientOrigin::unrecognised;
}

// The user's folder comes before the shared one. maintainStartMenuShortcut relies on that order:
// it creates a missing shortcut in the first entry, which is the shared folder only when APPDATA
// is blank or unset.
std::vector<std::string> startMenuProgramDirs() {
  std::vector<std::string> out;
  for (const char* var : {"APPDATA", "ProgramData"}) {
    auto value = base::getEnv(var);
    if (!value || base::isBlank(*value)) continue;
    out.push_back(base::winpath::join({base::trimmed(*value), "Microsoft", "Windows", "Start Menu", "Programs"}));
  }
  return out;
}

std::string productShortcutName(const std::string& environment) { return uninstallDisplayName(environment); }

void disableLegacyClientAutoStart(model::launcherState& state, const std::string& launcherPath,
                                  const clientRoots& roots, const model::launcherEnv& env) {
  auto& ep = *state.entry_points;
  if (!base::isBlank(ep.autostart_adopted_at)) return;
  auto entries = AutoStartEntries();
  if (!entries) return;  // not stamped: the next upkeep looks again
  const std::string at = base::formatRFC3339(base::now());
  // Stamped before the loop, so the retirement is done once even if single removals fail; a client
  // value that stays behind is recorded in unknown_autostart.
  ep.autostart_adopted_at = at;
  const std::string clientExe = clientExeName(env);
  for (const auto& e : *entries) {
    const std::string exe = AutoStartExePath(e.Command);
    if (sameFileName(exe, launcherPath)) continue;  // the launcher's own values: the migration's
    model::disabledAutoStart record{e.Name, e.Command, kRunKeyFull, at};
    switch (classifyClientPath(exe, clientExe, roots.get())) {
      case clientOrigin::ours:
        if (auto removed = RemoveAutoStart(e.Name, e.Command); removed) {
          ep.disabled_autostart.push_back(record);
        } else {
          record.command += "  [снять не удалось: " + removed.error().message() + "]";
          ep.unknown_autostart.push_back(record);
        }
        break;
      case clientOrigin::unrecognised:
        ep.unknown_autostart.push_back(record);
        break;
      case clientOrigin::notClient:
        break;
    }
  }
}

namespace {

// The file reads as empty or as NUL bytes only (a shortcut is a few KiB; a larger file is not one of
// ours gone blank).
bool holdsNoData(const std::string& path) {
  auto data = base::fs::readFileCapped(path, 1 << 20);
  // A file that cannot be read is not known to be blank, so it must not be overwritten. An empty
  // file does count as blank, as all_of is true for an empty range.
  if (!data) return false;
  return std::all_of(data->begin(), data->end(), [](char c) { return c == '\0'; });
}

}  // namespace

// Settles on the first Programs folder whose shortcut already starts the launcher or can be
// pointed at it. Blank shortcuts and those of the old client or another launcher copy are
// rewritten; foreign and unreadable ones stay, with a note. If no folder yields one, a new
// shortcut is made in the first folder, provided the name is free there.
void maintainStartMenuShortcut(model::launcherState& state, const std::string& launcherPath,
                               const clientRoots& roots, const model::launcherEnv& env,
                               const launcherFileNames& names) {
  auto& ep = *state.entry_points;
  const std::vector<std::string> dirs = startMenuProgramDirs();
  if (base::isBlank(launcherPath) || dirs.empty()) return;
  const std::string name = productShortcutName(env.environment);
  const std::string file = name + ".lnk";
  const std::string clientExe = clientExeName(env);
  for (const auto& dir : dirs) {
    const std::string link = startMenuShortcut(dir, file);
    if (!pathExists(link)) continue;
    auto target = readShortcutTarget(link);
    if (!target && holdsNoData(link)) {
      // Empty or all zeros (what a power cut leaves of a file whose data never reached the disk): it
      // points nowhere, so nothing of anyone else's is lost when it is written anew.
      auto written = writeShortcut(link, launcherPath, name);
      if (written) {
        ep.shortcut_path = link;
        ep.shortcut_updated_at = base::formatRFC3339(base::now());
        ep.shortcut_note.clear();
        return;
      }
      ep.shortcut_note = fmt::format("не удалось заменить пустой ярлык {}: {}", link, written.error().message());
      continue;
    }
    if (!target) {
      ep.shortcut_note = fmt::format("не удалось прочитать ярлык {}: {}", link, target.error().message());
      continue;
    }
    // The update time stays untouched here, so an upkeep that finds everything in order can leave
    // entry_points equal and applyEntryPoints reports no change.
    if (samePath(*target, launcherPath)) {
      ep.shortcut_path = link;
      ep.shortcut_note.clear();
      return;
    }
    if (classifyClientPath(*target, clientExe, roots.get()) == clientOrigin::ours || names.ours(*target)) {
      auto written = writeShortcut(link, launcherPath, name);
      if (written) {
        ep.shortcut_path = link;
        ep.shortcut_replaced_target = *target;
        ep.shortcut_updated_at = base::formatRFC3339(base::now());
        ep.shortcut_note.clear();
        return;
      }
      ep.shortcut_note = fmt::format("не удалось перевести ярлык {} на загрузчик: {}", link, written.error().message());
      break;
    }
    ep.shortcut_note = fmt::format("ярлык {} ведёт на постороннюю программу ({}) — оставлен как есть", link, *target);
  }
  // With a foreign shortcut in the shared folder and none in the user's, the launcher's own is
  // created in the user's folder and the note about the foreign one is cleared.
  const std::string first = startMenuShortcut(dirs.front(), file);
  if (pathExists(first)) return;  // foreign, unreadable or not repointable: left as it is
  auto written = writeShortcut(first, launcherPath, name);
  if (!written) {
    ep.shortcut_note = fmt::format("не удалось создать ярлык {}: {}", first, written.error().message());
    return;
  }
  ep.shortcut_path = first;
  ep.shortcut_updated_at = base::formatRFC3339(base::now());
  ep.shortcut_note.clear();
}

bool applyEntryPoints(model::launcherState& state, const std::string& launcherPath,
                      const clientRoots& roots, const model::launcherEnv& env, const launcherFileNames& names) {
  // A copy, not a reference: the steps below change entry_points in place, and the two are
  // compared at the end through their JSON text.
  const model::entryPointsState before = *state.entry_points;
  disableLegacyClientAutoStart(state, launcherPath, roots, env);
  dropOwnRegistryAutoStart(state, launcherPath, env, names);
  maintainStartMenuShortcut(state, launcherPath, roots, env, names);
  maintainUninstallEntry(state, launcherPath, env);
  return base::json::encode(before) != base::json::encode(*state.entry_points);
}

// Best effort: if the state or the launcher's path cannot be had, no entry point is touched and
// the caller is not told. The state is saved only when a step changed entry_points.
void adoptEntryPoints(const model::launcherEnv& env, const launcherFileNames& names) {
  auto loaded = model::ensureState(env);
  if (!loaded) return;
  auto launcherPath = currentLauncherPath(env);
  if (!launcherPath) return;
  const clientRoots roots = clientRoots::read(env, loaded->state);
  if (applyEntryPoints(loaded->state, *launcherPath, roots, env, names)) {
    (void)model::saveState(env.rootDir, loaded->state);
  }
}

}  // namespace selfmaint
