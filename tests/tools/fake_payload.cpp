// fake_payload: stands in for the client's payload executable in the activation and launch tests.
//
// Writes what it was started with as one JSON object to the file that ZEL27_FAKE_PAYLOAD_OUT names
// (appending one line per start): its arguments (as CommandLineToArgvW splits its command line,
// without the program name), its working directory, and the value of ZEL27_SELFUPDATE_DONE (null
// when the variable is not set). Ends with the exit code that ZEL27_FAKE_PAYLOAD_EXIT gives (0
// without it).
#include <windows.h>
#include <shellapi.h>

#include <string>
#include <vector>

#include "base/environment.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/text.h"
#include "win/bind.h"
#include "base/json_tree.h"

namespace {

const win::Proc<decltype(::CommandLineToArgvW)> pCommandLineToArgvW{L"shell32.dll", "CommandLineToArgvW"};

std::vector<std::string> arguments() {
  int n = 0;
  wchar_t** argv = pCommandLineToArgvW(GetCommandLineW(), &n);
  std::vector<std::string> out;
  for (int i = 1; i < n; ++i) out.push_back(base::narrow(argv[i]));
  LocalFree(argv);
  return out;
}

}  // namespace

int main() {
  wchar_t cwd[MAX_PATH * 4];
  DWORD len = GetCurrentDirectoryW(static_cast<DWORD>(std::size(cwd)), cwd);
  base::JSON record = base::JSON::object();
  record["args"] = arguments();
  record["cwd"] = base::narrow(std::wstring_view(cwd, len));
  auto marker = base::getEnv("ZEL27_SELFUPDATE_DONE");
  record["selfupdate_done"] = marker ? base::JSON(*marker) : base::JSON(nullptr);

  if (auto out = base::getEnv("ZEL27_FAKE_PAYLOAD_OUT")) {
    if (auto f = base::fs::File::append(*out)) {
      (void)f->write(base::json::dump(record, base::json::Style::compact) + "\n");
      (void)f->close();
    }
  }
  int code = 0;
  if (auto exit = base::getEnv("ZEL27_FAKE_PAYLOAD_EXIT")) code = static_cast<int>(base::parseInt(*exit).value_or(0));
  return code;
}
