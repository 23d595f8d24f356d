// The process entry: start-up, the gate of the command word and the dispatch to its operation.
//
// Start-up order matters and is fixed: options, environment, directories, interface language,
// command word (an unknown one ends the run here), run settings, panic guard, single-instance gate,
// install-id reconciliation, command.
#include <windows.h>

#include <cstdio>
#include <exception>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "app/commands.h"
#include "base/console.h"
#include "base/environment.h"
#include "base/error.h"
#include "base/fs.h"
#include "base/process.h"
#include "base/text.h"
#include "base/winpath.h"
#include "build_settings.h"
#include "model/languages.h"
#include "model/cli.h"
#include "model/desktop_services.h"
#include "model/env.h"
#include "model/failures.h"
#include "engine/gate.h"
#include "engine/handoff.h"
#include "model/installid.h"
#include "model/state.h"
#include "model/args.h"
#include "diagnostics/diagnostics.h"

namespace {

// Before anything else of this process runs (the C++ run-time's initialisers included), libraries
// come only from the system directory: a DLL that a system library loads by name would otherwise be
// searched first in the executable's own folder, and a launcher lies in Downloads beside whatever
// else was downloaded there.
[[gnu::constructor(101)]] void systemLibrariesOnly() {
  SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
  SetDllDirectoryW(L"");
}

// The words an elevated copy of the launcher runs (elevation.h).
bool runsElevated(const std::vector<std::string>& words) {
  return !words.empty() && (words[0] == "install-self" || words[0] == "remove-self");
}

// exitf: the message and a newline on standard error, exit code 1 at once; nothing armed to run on
// the way out runs.
[[noreturn]] void exitf(const std::string& message) {
  (void)base::writeStderr(message + "\n");
  base::endProcess(1);
}

std::vector<std::string> processArgs(int argc, wchar_t** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.push_back(base::narrow(argv[i]));
  return args;
}

// The top-level guard: an unhandled fault on the main thread is a defect. It is reported on standard
// error and, once the guard is armed, as a fatal event to the crash service; the process then ends
// abnormally with exit code 2.
[[noreturn]] void reportFault(const std::string& what) {
  (void)base::writeStderr("panic: " + what + "\n");
  diagnostics::reportStartupPanic(what);
  ExitProcess(2);
}

LONG WINAPI unhandledException(EXCEPTION_POINTERS* info) {
  char text[128];
  std::snprintf(text, sizeof text, "unhandled exception 0x%08lx at %p",
                static_cast<unsigned long>(info->ExceptionRecord->ExceptionCode), info->ExceptionRecord->ExceptionAddress);
  reportFault(text);
}

int run(const std::vector<std::string>& args) {
  using namespace model;
  // 1-2. options
  parseResult parsed = parseCommandLine(args);
  std::string program = "zel27-launcher.exe";
  if (auto exe = base::executablePath()) program = base::winpath::base(*exe);
  if (parsed.outcome == parseOutcome::help) {
    (void)base::writeStderr(usageListing(program));
    return 0;
  }
  if (parsed.outcome == parseOutcome::bad) {
    (void)base::writeStderr(parsed.message + "\n" + usageListing(program));
    return 2;
  }
  const commandLine& cl = parsed.cl;
  // A process with administrator rights is steered by its words alone.
  if (runsElevated(cl.words)) base::refuseTestSettings();

  // 3-5. environment
  std::string envName;
  if (cl.envGiven) {
    envName = cl.env;
  } else if (!base::isBlank(buildEnvironment())) {
    envName = base::trimmed(buildEnvironment());
  } else if (auto exe = base::executablePath()) {
    envName = environmentFromPath(*exe);
  } else {
    envName = cl.env;
  }
  auto row = environmentSettings(envName);
  if (!row) exitf(fmt::format("неизвестный стенд {}: допустимы prod и beta", base::quote(envName)));
  setClientRegistryKey(clientRegistryKeyFor(envName));

  // 6-7. directories
  std::string root, cacheDir, launcherDir;
  const bool rootGiven = !cl.root.empty();
  // A relative -root or -launcher-dir is taken from the current directory once, here: everything the
  // run writes (registry, shortcuts, the state) must name the same place from any other directory.
  if (rootGiven) {
    auto given = base::fs::absolutePath(cl.root);
    if (!given) exitf("определить каталог данных: " + given.error().message());
    root = *given;
  } else {
    auto r = defaultRootDir(*row);
    if (!r) exitf("определить каталог данных: " + r.error().message());
    root = *r;
    if (auto c = defaultCacheDir()) cacheDir = *c;
  }
  if (!cl.launcherDir.empty()) {
    auto given = base::fs::absolutePath(cl.launcherDir);
    if (!given) exitf("определить каталог загрузчика: " + given.error().message());
    launcherDir = *given;
  } else if (rootGiven) {
    launcherDir = root;
  } else {
    auto d = defaultLauncherDir(*row);
    if (!d) exitf("определить каталог загрузчика: " + d.error().message());
    launcherDir = *d;
  }
  root = base::winpath::clean(root);
  launcherDir = base::winpath::clean(launcherDir);

  // 8. interface language
  model::applyInterfaceLanguage(root);

  // 9-10. command word: a word that names no command ends the run before anything is written.
  const std::string word = !cl.words.empty() ? cl.words[0] : hasConsole() && !cl.args->autoStart ? "update" : "ui";
  const app::command* cmd = app::findCommand(word);
  if (cmd == nullptr) exitf(fmt::format("unknown command {}", base::quote(word)));

  // 11. the run settings: the command line's options and what start-up derived
  launcherEnv env;
  static_cast<runOptions&>(env) = cl;
  if (env.manifestURL.empty()) env.manifestURL = row->manifestURL;
  env.rootDir = root;
  env.launcherDir = launcherDir;
  env.launcherInfoURL = row->launcherInfoURL;
  env.environment = envName;
  env.clientProfile = row->clientProfile;
  env.cacheDir = cacheDir;
  env.protocolScheme = row->protocolScheme;
  env.windowTitle = windowTitle(*row);
  env.windowAccent = windowAccent(*row);
  env.sentryMinidumpDSN = build::kMinidumpDSN;
  env.sentryEventsDSN = build::kEventsDSN;

  // panic guard: from here on a panic of this task is also reported to the crash service
  diagnostics::guardLauncherPanics(env);

  // 12-15. gate, install id, command
  // An installation Windows could not start is refused before anything is written for it. The
  // uninstall still removes one that an earlier build made; the elevated commands do not use it.
  if (cmd->state != app::stateUse::ownBusiness) {
    if (auto fits = checkInstallDirs(env.rootDir, env.launcherDir); !fits) exitf(fits.error().message());
  }
  if (!runsElevated(cl.words)) engine::adoptRestartMarker(env);
  engine::gateOutcome gate = takeGate(cmd->gate, word, env, app::gateHooks());
  if (!gate.proceed) return gate.exitCode;
  // What an earlier run killed half-way left behind goes first; then the install id is made to agree
  // (which creates the state).
  if (cmd->state == app::stateUse::creates) {
    removeLeftoverTemporaries(env);
    reconcileInstallID(env);
  }
  // One line: a server's answer body quoted in the error stays in the state and the documents, and a
  // request that failed on the network is told by its server and what happened (model::failureForUser).
  if (auto s = cmd->run(env, cl.words); !s) {
    exitf(base::withoutURLQueries(base::withoutServerBodies(model::failureForUser(s.error()))));
  }
  return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  SetUnhandledExceptionFilter(unhandledException);
  try {
    // Tasks a window or the agent channel left to the process exit may still run: the process ends
    // without destroying the statics they use.
    base::endProcess(run(processArgs(argc, argv)));
  } catch (const base::Panic& p) {
    reportFault(p.message);
  } catch (const std::exception& e) {
    reportFault(e.what());
  } catch (...) {
    reportFault("unknown exception");
  }
}
