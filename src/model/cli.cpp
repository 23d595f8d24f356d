/*
 * Turns the command line into a commandLine through one table of options, which also produces the
 * help listing. The parser walks the leading dash arguments, finds each one's row by name and lets
 * the row's setter convert and store the value. Setters run in argument order, so a repeated
 * option overwrites its earlier value. Parsing ends at the first plain word, and the rest is kept
 * as the command's words; errors and help requests come back in the result instead of being
 * printed.
 */
#include "model/cli.h"

#include <functional>
#include <set>
#include <variant>

#include "base/text.h"
#include "model/args.h"
#include "model/env.h"

namespace model {

// Defaulted in this file, where commandArgs is a complete type, so code that copies or destroys a
// runOptions does not need model/args.h.
runOptions::runOptions() = default;
runOptions::runOptions(const runOptions& other) = default;
runOptions::runOptions(runOptions&& other) = default;
runOptions& runOptions::operator=(const runOptions& other) = default;
runOptions& runOptions::operator=(runOptions&& other) = default;
runOptions::~runOptions() = default;

namespace {

// The kind decides whether an option needs a value, how its type and default are listed, and how a
// rejected value is worded.
enum class kind { text, integer, flag };

struct option {
  const char* name;
  kind type;
  const char* usage;
  // Used for the listing alone; parsing never applies it. The real defaults are the members'
  // initial values, so the two must be changed together: "24" here goes with remindHours = 24 in
  // commandArgs.
  std::function<std::string()> defaultText;  // "" when empty
  std::function<base::Status(commandLine&, const std::string&)> set;
};

// Accepts just these spellings. "yes", "tRUE" and an empty value are errors, so "-exec=" is
// rejected and not read as false.
base::Result<bool> parseBool(const std::string& v) {
  if (v == "1" || v == "t" || v == "T" || v == "TRUE" || v == "true" || v == "True") return true;
  if (v == "0" || v == "f" || v == "F" || v == "FALSE" || v == "false" || v == "False") return false;
  return base::Error("parse error");
}

base::Result<int64_t> parseInteger(const std::string& v) {
  auto n = base::parseInt(v);
  if (!n) {
    // The distinction rests on the wording of the message from base::parseInt; if that text
    // changes, an overflowing number is reported as a plain parse error.
    if (n.error().message().find("out of range") != std::string::npos) return base::Error("value out of range");
    return base::Error("parse error");
  }
  return *n;
}

// How a text option's value is stored: as given, without surrounding blanks, or as a comma list.
struct asGiven {};
struct trimmed {};
struct list {};
// The tag type picks the overload at compile time. The list form replaces the whole vector, so a
// second -selected-modules discards the first one's ids.
void store(std::string& member, const std::string& v, asGiven) { member = v; }
void store(std::string& member, const std::string& v, trimmed) { member = base::trimmed(v); }
void store(std::vector<std::string>& member, const std::string& v, list) { member = parseCSV(v); }

// `member` is pasted after "c.", so it can be a path such as args->targetVersion; `form` names one
// of the tag types above.
#define TEXT_OPT(flagName, member, usageText, def, form)                                            \
  option {                                                                                          \
    flagName, kind::text, usageText, [] { return std::string(def); },                              \
        [](commandLine& c, const std::string& v) -> base::Status {                                 \
          store(c.member, v, form{});                                                               \
          return {};                                                                                \
        }                                                                                           \
  }
// TRY returns a parse error from the setter before the assignment, so a bad value leaves the
// member as it was.
#define INT_OPT(flagName, member, usageText, def)                                                   \
  option {                                                                                          \
    flagName, kind::integer, usageText, [] { return std::string(def); },                           \
        [](commandLine& c, const std::string& v) -> base::Status {                                 \
          c.member = TRY(parseInteger(v));                                                          \
          return {};                                                                                \
        }                                                                                           \
  }
#define FLAG_OPT(flagName, member, usageText, def)                                                  \
  option {                                                                                          \
    flagName, kind::flag, usageText, [] { return std::string(def); },                              \
        [](commandLine& c, const std::string& v) -> base::Status {                                 \
          c.member = TRY(parseBool(v));                                                             \
          return {};                                                                                \
        }                                                                                           \
  }

// Built once and not changed afterwards, so the pointers findOption returns stay valid. Row order
// is the order of the help listing. A row's form matters: a "trimmed" value loses surrounding
// blanks, while an "asGiven" one keeps them.
const std::vector<option>& options() {
  static const std::vector<option> opts = {
      TEXT_OPT("root", root, "Data directory for state/versions (default: per-user directory)", "", trimmed),
      TEXT_OPT("launcher-dir", launcherDir, "Directory of the launcher executable (default: Program Files)", "",
               trimmed),
      TEXT_OPT("product", product, "Product id", "zel-27", asGiven),
      TEXT_OPT("channel", channel, "Release channel", "stable", asGiven),
      option{"launcher-version", kind::text,
             "Версия загрузчика в запросе манифеста клиента (на самообновление не влияет)",
             [] { return std::string(launcherBuildVersion()); },
             [](commandLine& c, const std::string& v) -> base::Status {
               c.launcherVersion = v;
               return {};
             }},
      TEXT_OPT("install-mode", installMode, "Install mode", "per-user", asGiven),
      TEXT_OPT("manifest-file", manifestFile, "Path to release manifest JSON", "", trimmed),
      TEXT_OPT("manifest-url", manifestURL, "HTTP(S) URL of release manifest (по умолчанию берётся из стенда)", "",
               trimmed),
      option{"env", kind::text, "Стенд: prod или beta", [] { return std::string("prod"); },
             [](commandLine& c, const std::string& v) -> base::Status {
               c.env = base::trimmed(v);
               // Tells an explicit "-env prod" from the option being absent.
               c.envGiven = true;
               return {};
             }},
      TEXT_OPT("payload-relpath", payloadRelpath, "Relative payload path inside versions/<version>", "zelshell.exe",
               asGiven),
      FLAG_OPT("exec", args->execPayload, "Actually execute resolved payload for launch command", "false"),
      TEXT_OPT("target-version", args->targetVersion, "Target version for planning downloads", "", trimmed),
      TEXT_OPT("selected-modules", args->selectedModules,
               "Comma-separated module ids to store as current selection", "", list),
      option{"languages", kind::text,
             "Коды дополнительных языков интерфейса через запятую (английский и язык системы входят всегда)",
             [] { return std::string(); },
             [](commandLine& c, const std::string& v) -> base::Status {
               c.args->languages = parseCSV(v);
               // Set even for an empty value: "-languages=" and no option at all both leave an
               // empty list, and only this flag separates them.
               c.args->languagesGiven = true;
               return {};
             }},
      TEXT_OPT("package-base-url", args->packageBaseURL, "Override base URL for package downloads during planning", "",
               trimmed),
      INT_OPT("throttle-kbps", args->throttleKBPS, "Download speed limit in KB/s, 0 means unlimited", "0"),
      INT_OPT("remind-hours", args->remindHours, "Hours for remind-later command", "24"),
      TEXT_OPT("ignore-version-value", args->ignoreVersion,
               "Version to ignore for ignore-version command", "", trimmed),
      TEXT_OPT("legacy-root", args->legacyRoot, "Path to legacy install root to import", "", trimmed),
      TEXT_OPT("legacy-version", args->legacyVersion, "Version label for imported legacy install", "", trimmed),
      FLAG_OPT("legacy-activate", args->legacyActivate, "Activate imported legacy install immediately", "true"),
      FLAG_OPT("legacy-force", args->legacyForce,
               "Overwrite existing imported target version if it already exists", "false"),
      TEXT_OPT("legacy-data-root", args->legacyDataRoot,
               "Path to legacy user data root containing profiles/", "", trimmed),
      INT_OPT("room-type", args->installRoomType,
              "Тип комнаты для install-module: игра выводится из него по справочнику", "0"),
      INT_OPT("cp-id", args->installCPID, "CPID бота для install-module: модуль выводится из него по справочнику", "0"),
      FLAG_OPT("verify-repair", args->verifyRepair, "Восстанавливать найденное командой verify-install", "true"),
      FLAG_OPT("autostart", args->autoStart, "Тихий запуск при входе в систему: без окна, со значком в трее", "false"),
      FLAG_OPT("purge-user-data", args->purgeUserData,
               "При удалении стереть и пользовательские данные (профили, настройки, историю сообщений)", "false"),
      FLAG_OPT("yes", args->assumeYes,
               "Не задавать вопросов: удаление проходит с умолчаниями (данные сохраняются)", "false"),
  };
  return opts;
}

// Expects the name without dashes and matches it exactly, case included. The first row wins, so
// names in the table must be unique.
const option* findOption(const std::string& name) {
  for (const auto& o : options()) {
    if (name == o.name) return &o;
  }
  return nullptr;
}

}  // namespace

std::string usageListing(const std::string& program) {
  std::string out = "Usage of " + program + ":\n";
  for (const auto& o : options()) {
    out += "  -";
    out += o.name;
    if (o.type == kind::text) out += " string";
    if (o.type == kind::integer) out += " int";
    out += "\n    \t";
    out += o.usage;
    std::string def = o.defaultText();
    // Defaults that say nothing are left out: throttle-kbps with "0" and autostart with "false"
    // show none, while remind-hours shows "(default 24)" and legacy-activate "(default true)". A
    // text default is hidden only when it is empty.
    bool zero = def.empty() || (o.type == kind::integer && def == "0") || (o.type == kind::flag && def == "false");
    if (!zero) out += o.type == kind::text ? " (default " + base::quote(def) + ")" : " (default " + def + ")";
    out += "\n";
  }
  return out;
}

// `args` must not include the program name: as a plain word in first place it would end the
// options at once.
parseResult parseCommandLine(const std::vector<std::string>& args) {
  parseResult r;
  // Set before any option is read, because the table's default text is not applied;
  // -launcher-version then overwrites it.
  r.cl.launcherVersion = launcherBuildVersion();
  size_t i = 0;
  // Returns a copy of the result as it stands: options stored before the error remain in it, and
  // the words are not filled.
  auto bad = [&](std::string msg) {
    r.outcome = parseOutcome::bad;
    r.message = std::move(msg);
    return r;
  };
  while (i < args.size()) {
    const std::string& a = args[i];
    // A plain word or a lone "-" ends the options and stays among the words. In "-yes update -root
    // x" only -yes is parsed; the words are "update", "-root" and "x".
    if (a.size() < 2 || a[0] != '-') break;
    int dashes = 1;
    if (a[1] == '-') {
      dashes = 2;
      if (a.size() == 2) {  // "--" ends the options
        // Steps past the "--" so that it does not become the first word.
        ++i;
        break;
      }
    }
    std::string name = a.substr(static_cast<size_t>(dashes));
    // One or two dashes are equivalent, but "---root" and "-=x" are rejected here.
    if (name.empty() || name[0] == '-' || name[0] == '=') return bad("bad flag syntax: " + a);
    // From here i points at the argument after the option, which the value branch below may
    // consume.
    ++i;
    bool hasValue = false;
    std::string value;
    // Splits at the first "=", so "-root=a=b" gives the value "a=b". An empty value after "="
    // still counts as given, and the next argument is not taken.
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    if (name == "h" || name == "help") {
      // A table row named "h" or "help" would take precedence. Otherwise parsing stops here, and
      // later arguments are not looked at.
      if (!findOption(name)) {
        r.outcome = parseOutcome::help;
        return r;
      }
    }
    const option* o = findOption(name);
    if (o == nullptr) return bad("flag provided but not defined: -" + name);
    if (o->type == kind::flag) {
      // A flag never takes the next argument: "-legacy-activate false" sets it to true and leaves
      // "false" as the first word. Turning it off needs "-legacy-activate=false".
      if (!hasValue) value = "true";
      if (auto s = o->set(r.cl, value); !s) {
        return bad("invalid boolean value " + base::quote(value) + " for -" + name + ": " + s.error().message());
      }
      continue;
    }
    if (!hasValue) {
      if (i >= args.size()) return bad("flag needs an argument: -" + name);
      // Takes the next argument whatever it looks like: "-root -yes" stores "-yes" as the root and
      // does not set the flag.
      value = args[i++];
    }
    if (auto s = o->set(r.cl, value); !s) {
      return bad("invalid value " + base::quote(value) + " for flag -" + name + ": " + s.error().message());
    }
  }
  // When every argument was an option, i equals the size and the words are empty.
  r.cl.words.assign(args.begin() + static_cast<long>(i), args.end());
  return r;
}

// Keeps the order of first appearance: " a, b,,a " gives "a" and "b". Comparison is
// case-sensitive, so "A" and "a" both stay.
std::vector<std::string> parseCSV(const std::string& text) {
  std::vector<std::string> out;
  std::string_view t = base::trimSpace(text);
  if (t.empty()) return out;
  std::set<std::string> seen;
  for (const std::string& part : base::split(t, ",")) {
    std::string item = base::trimmed(part);
    // The insert both tests and records the item; the empty check comes first, so blanks never
    // enter the set.
    if (item.empty() || !seen.insert(item).second) continue;
    out.push_back(item);
  }
  return out;
}

}  // namespace model
