// model: the command line. Options come before the command word, with one or two dashes,
// a value joined by "=" or as the next word (flags only joined), "--" ends them; integers are
// decimal or carry a 0x / 0o / 0b prefix. Pure functions; main thread.
#pragma once

#include <string>
#include <vector>

#include "base/boxed.h"
#include "base/error.h"

namespace model {

struct commandArgs;  // model/args.h

// The options the operations read, as the parser leaves them: the comma lists split (parseCSV), the
// values that name a file, a directory, an address, a version to pick or the legacy source without
// surrounding blanks, the product, channel, launcher version, install mode and payload path as given.
// The run settings (launcherEnv, model/env.h) are these and what main derives from the other options;
// what only one command or a few read is the command's arguments, `args` (model/args.h).
struct runOptions {
  std::string product = "zel-27";
  std::string channel = "stable";
  std::string launcherVersion;  // the parser's default: the build's version
  std::string installMode = "per-user";
  std::string payloadRelpath = "zelshell.exe";
  std::string manifestFile;
  std::string manifestURL;  // main puts the environment's address in when it is blank
  // The arguments that one command or a few read (model/args.h): only those files need their
  // record, so a new argument rebuilds them and not every file that reads the run's settings.
  base::boxed<commandArgs> args;

  // Copies and moves copy and move the arguments too; defined in model/cli.cpp.
  runOptions();
  runOptions(const runOptions& other);
  runOptions(runOptions&& other);
  runOptions& operator=(const runOptions& other);
  runOptions& operator=(runOptions&& other);
  ~runOptions();
};

// The whole command line: the operations' options and the ones start-up turns into the run's
// directories and environment (trimmed as well).
struct commandLine : runOptions {
  std::string root;
  std::string launcherDir;
  std::string env = "prod";
  bool envGiven = false;
  // The command word and the words after it.
  std::vector<std::string> words;
};

enum class parseOutcome { ok, help, bad };

struct parseResult {
  parseOutcome outcome = parseOutcome::ok;
  commandLine cl;
  std::string message;  // the parser's message for a bad option
};

parseResult parseCommandLine(const std::vector<std::string>& args);
// Every option with its type, usage text and non-empty default.
std::string usageListing(const std::string& program);

// Trims, splits at commas, drops blanks and repeats, keeps the first occurrences in order.
std::vector<std::string> parseCSV(const std::string& text);

}  // namespace model
