// The game client's side of the agent pipe in the tests: dialling while the server comes up and
// reading the answer to its end.
#pragma once

#include <windows.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/text.h"
#include "win/pipe.h"

namespace agenttest {

// A client end of the pipe, dialled while the server comes up (no such pipe, or busy, for a while).
// The long default costs nothing once the server is up, and a busy machine may take a while.
inline win::PipeFile dialAgent(const std::string& name, std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
  auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto h = win::DialNamedPipe(name);
    if (h) return win::PipeFile(std::move(*h));
    if (std::chrono::steady_clock::now() >= until) {
      ADD_FAILURE() << h.error().message();
      return {};
    }
    Sleep(10);
  }
}

// Everything the server writes until it closes, as lines without their line feeds.
inline std::vector<std::string> readToEnd(win::PipeFile& pipe) {
  std::string all;
  char buf[4096];
  for (;;) {
    auto n = pipe.read(buf, sizeof buf);
    if (!n || *n == 0) break;
    all.append(buf, *n);
  }
  EXPECT_TRUE(all.empty() || all.back() == '\n') << "the stream ends with a whole line";
  std::vector<std::string> lines;
  for (auto& l : base::split(all, "\n")) {
    if (!l.empty()) lines.push_back(l);
  }
  return lines;
}

}  // namespace agenttest
