// base: the process's environment variables (read with GetEnvironmentVariableW, so any Unicode text
// arrives whole), and the test settings among them: the ZEL27_TEST_* variables that shorten waits or
// stop a run at a chosen moment (base/test_settings.h gives their meaning).
//
// A process that runs with administrator rights refuses the test settings before it changes
// anything: the user's environment reaches an elevated process too, and nothing the user set may steer
// it. Once refused, testSetting always fails. Any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

// The variable's text; an error when it is not defined (a defined empty one is "").
Result<std::string> getEnv(std::string_view name);

void refuseTestSettings();
bool testSettingsRefused();
// The only reader of a test setting's variable: an error when it is not defined or the process refused
// the test settings.
Result<std::string> testSetting(std::string_view name);

}  // namespace base
