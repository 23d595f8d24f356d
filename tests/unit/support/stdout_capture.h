// A capture of this process's standard output for the tests of commands that print a JSON document.
#pragma once

#include "support/peer.h"

namespace testing_support {

// Collects what base::writeStdout writes while the object lives (the test framework's own output
// goes through the C runtime and is not captured).
struct CaptureStdout : CaptureStdHandle {
  CaptureStdout() : CaptureStdHandle(STD_OUTPUT_HANDLE) {}
};

}  // namespace testing_support
