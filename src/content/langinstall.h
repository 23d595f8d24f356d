// content: the language chooser's rows, remembering a language that the user picks, installing one
// language module into the active version, and the command "select-languages".
//
// A language is present in a version when its marker files are there (languages.h); its install is
// the module install's road (plan, mark incomplete, download, stage, record) for the module
// "lang-<code>", without a change of the stored selection and without registration. The chooser
// reads the release from files already on disk and never from the network.
//
// Uses the state file, the manifests on disk (the version's own copy, the manifest cache), the plan
// outcome and the note moduleSetChanged of the run it is given (model/run.h: the window's), the
// module install's plan and staging (moduleinstall.h) and the client key of the registry. The window calls
// the chooser operations on its own tasks; installLanguage's caller holds the install gate for the
// whole call. "select-languages" takes no gate. Errors are base::Error values with the program's own
// texts.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "model/languages.h"
#include "model/run.h"
#include "model/env_fwd.h"
#include "model/state_fwd.h"

namespace content {

// What "select-languages" prints.
struct languageSelectionResult {
  std::string state_path;
  std::string system_language;
  base::List<std::string> requested_languages;  // null when the flag held no entry
  std::vector<std::string> stored_languages;
  std::vector<std::string> effective_languages;
  template <class V>
  void fields(V& v) {
    v("state_path", state_path);
    v("system_language", system_language);
    v("requested_languages", requested_languages);
    v("stored_languages", stored_languages);
    v("effective_languages", effective_languages);
  }
};

// The module ids of the release version the chooser offers languages from: the run's planned target,
// else the active version, each read from its own manifest copy or the manifest cache. Empty when
// none of them is described on disk.
std::set<std::string> releaseLanguageModules(const model::launcherEnv& env, const model::launcherState& state,
                                             const model::updateRun& run);

struct languageChoice {
  std::vector<model::projectLanguage> rows;  // table order; empty: no chooser
  std::string current;                // the client language; need not be one of the rows
};

// The chooser: the languages that the release offers or the active version carries, when there are
// at least two of them (the run's plan as releaseLanguageModules reads it).
languageChoice languageChoiceFor(const model::launcherEnv& env, const model::updateRun& run);

// Stores a pick: the client's registry value, then preferences.current_lang; then raises
// moduleSetChanged of the run (the window's run, which may wait at its consent question). A code
// outside the table changes nothing.
base::Status rememberLanguageChoice(const std::string& code, const model::launcherEnv& env, model::updateRun& run);

// True when the language's markers are in the active version's directory.
bool languageInstalled(const std::string& code, const model::launcherEnv& env, const model::launcherState& state);

// Installs the language into the active version: true when it was installed now; false without an
// error when there is no active version or the language is present already. The install's progress
// goes to `run`'s sink.
base::Result<bool> installLanguage(const std::string& code, const model::launcherEnv& env, model::updateRun& run);

// The command "select-languages".
base::Status runSelectLanguages(const model::launcherEnv& env);

}  // namespace content
