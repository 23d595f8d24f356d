// model: the run's settings declared ahead. A header that only names them (a function taking
// `const model::launcherEnv&`, a callback of one) includes this, not model/env.h, so that a new option
// or setting rebuilds the files that read it and not every file that passes the settings on.
#pragma once

namespace model {

struct runOptions;   // model/cli.h
struct commandArgs;  // model/args.h
struct commandLine;  // model/cli.h
struct environment;  // model/env.h
struct launcherEnv;  // model/env.h

}  // namespace model
