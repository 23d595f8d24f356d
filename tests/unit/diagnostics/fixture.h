// The common ground of the report tests (header only): a data root with a state file, a scratch
// HKCU, a fixed clock, a report server behind the run settings' manifest address, and a client data
// folder registered as the client's "Path".
#pragma once

#include <windows.h>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/json.h"
#include "base/time.h"
#include "base/winpath.h"
#include "model/state.h"
#include "model/state_launcher.h"
#include "diagnostics/diagnostics.h"
#include "diagnostics/report_server.h"
#include "register/registry.h"
#include "support/run_env.h"
#include "support/test_clock.h"
#include "support/testing.h"

namespace testing_support {

// 2026-03-01T12:00:00Z
inline base::TimePoint fixedNow() { return base::fromUnix(1'772'366'400); }

inline void setMTime(const std::string& path, base::TimePoint t) {
  HANDLE h = CreateFileW(base::wide(path).c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  const int64_t ticks = t.time_since_epoch().count() / 100 + 116'444'736'000'000'000LL;
  FILETIME ft{static_cast<DWORD>(ticks), static_cast<DWORD>(static_cast<uint64_t>(ticks) >> 32)};
  SetFileTime(h, nullptr, nullptr, &ft);
  CloseHandle(h);
}

// A file of that size (its bytes zero) made without writing them.
inline std::string sizedFile(const std::string& path, int64_t size) {
  (void)base::fs::mkdirAll(base::winpath::dir(path));
  HANDLE h = CreateFileW(base::wide(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  LARGE_INTEGER li;
  li.QuadPart = size;
  SetFilePointerEx(h, li, nullptr, FILE_BEGIN);
  SetEndOfFile(h);
  CloseHandle(h);
  return path;
}

class ReportFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    clock.emplace(fixedNow());
    diagnostics::resetSendGuardsForTest();
    diagnostics::openJournal("");
    env = runEnv(root.path());
    env.manifestURL = server.url("/api/client/zel27/manifest.json");
    clientData = root / "client-data";
    (void)base::fs::mkdirAll(clientData);
    ASSERT_TRUE(reg::setValues(model::clientRegistryKeyFor(env.environment), {{"Path", clientData}}));
    auto st = model::ensureState(env);
    ASSERT_TRUE(st) << st.error().message();
  }
  void TearDown() override {
    diagnostics::openJournal("");
    clock.reset();
  }
  std::optional<TestClock> clock;

  model::launcherState state() {
    auto st = model::readStandState(env.rootDir);
    EXPECT_TRUE(st && st->has_value());
    return st && st->has_value() ? **st : model::launcherState{};
  }
  void editState(const std::function<void(model::launcherState&)>& change) {
    auto st = model::ensureState(env);
    ASSERT_TRUE(st);
    change(st->state);
    ASSERT_TRUE(model::saveState(env.rootDir, st->state));
  }
  std::string installID() { return state().launcher->install_id; }

  ScratchHKCU hkcu;
  TempDir root;
  ReportServer server;
  model::launcherEnv env;
  std::string clientData;
};

}  // namespace testing_support
