// The command line: words cut at NUL bytes, parsed as the launcher parses its arguments.
#include "model/cli.h"
#include "fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> args = fuzz::fields(fuzz::text(data, size));
  args.insert(args.begin(), "zel27-launcher.exe");
  (void)model::parseCommandLine(args);
  return 0;
}
