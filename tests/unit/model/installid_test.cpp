/*
 * Checks how one installation id is agreed on between three stores: a JSON file in the launcher's
 * root, the registry and the state. The first test feeds the pure chooser with tables. The
 * ReconcileTest cases seed some of the stores, run reconcileInstallID and read all or some of them
 * back, so they prove the same precedence end to end. The scratch hive and temporary directory
 * must exist before anything is read or written.
 */
#include <gtest/gtest.h>

#include "model/installid.h"
#include "model/state.h"
#include "model/state_launcher.h"
#include "register/registry.h"
#include "support/run_env.h"
#include "support/testing.h"

namespace {

using testing_support::ScratchHKCU;
using testing_support::TempDir;

// Precedence is file, registry, state, then the fresh id; a blank value counts as missing. Each
// flag marks a store that differs from the winner after trimming: with " " / "" / "s" the state
// wins, so file and registry are written and the state is not.
TEST(InstallID, ChooseTable) {
  struct Case {
    const char *file, *registry, *state;
    const char* id;
    bool wf, wr, ws;
  } cases[] = {
      {"f", "r", "s", "f", false, true, true},
      {"f", "f", "f", "f", false, false, false},
      {" f ", "f", "f", "f", false, false, false},  // compared after trimming
      {"", "r", "s", "r", true, false, true},
      {"", "r", "r", "r", true, false, false},
      {" ", "", "s", "s", true, true, false},
      {"", "", "", "new", true, true, true},
  };
  for (const auto& c : cases) {
    auto got = model::chooseInstallID(c.file, c.registry, c.state, "new");
    EXPECT_EQ(got.id, c.id) << c.file << "/" << c.registry << "/" << c.state;
    EXPECT_EQ(got.writeFile, c.wf);
    EXPECT_EQ(got.writeRegistry, c.wr);
    EXPECT_EQ(got.writeState, c.ws);
  }
}

class ReconcileTest : public ::testing::Test {
 protected:
  ScratchHKCU hive;
  TempDir dir;
  // Built from dir.path(), so it has to stay declared after dir: members are initialised in
  // declaration order.
  model::launcherEnv env = [this] {
    model::launcherEnv e = testing_support::runEnv(dir.path());
    e.environment = "beta";
    return e;
  }();
  std::string key = reg::LauncherKey("beta");
  std::string stateID() { return model::ensureState(env)->state.launcher->install_id; }
};

TEST_F(ReconcileTest, FirstRunCopiesTheStatesIdEverywhere) {
  model::reconcileInstallID(env);
  std::string id = stateID();
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(*model::readInstallIDFile(dir.path()), id);
  EXPECT_EQ(reg::ReadInstallID(key).first, id);
  std::string file = *base::fs::readFile(model::installIDFile(dir.path()));
  EXPECT_NE(file.find("\"schema_version\": 1"), std::string::npos);
}

TEST_F(ReconcileTest, FileWinsOverRegistryAndState) {
  dir.write("install-id.json", "{\"schema_version\": 1, \"install_id\": \" from-file \", \"created_at\": \"x\"}");
  ASSERT_TRUE(reg::WriteInstallID(key, "from-registry"));
  model::reconcileInstallID(env);
  EXPECT_EQ(reg::ReadInstallID(key).first, "from-file");
  EXPECT_EQ(stateID(), "from-file");
  // surrounding blanks alone do not make the file be rewritten
  EXPECT_NE(base::fs::readFile(model::installIDFile(dir.path()))->find("\"created_at\": \"x\""), std::string::npos);
}

TEST_F(ReconcileTest, RegistryRestoresALostFileAndAnUndecodableFileIsOverwritten) {
  ASSERT_TRUE(reg::WriteInstallID(key, "from-registry"));
  // Text that does not parse counts as a lost file, so the registry's id is written over it.
  dir.write("install-id.json", "{broken");
  model::reconcileInstallID(env);
  EXPECT_EQ(*model::readInstallIDFile(dir.path()), "from-registry");
  EXPECT_EQ(stateID(), "from-registry");
}

TEST_F(ReconcileTest, ForeignSchemaIsRefusedAndReportsFallBackToTheState) {
  dir.write("install-id.json", "{\"schema_version\": 3, \"install_id\": \"x\"}");
  auto r = model::readInstallIDFile(dir.path());
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find(": неизвестная версия формата 3"), std::string::npos);
  std::string id = stateID();
  EXPECT_EQ(model::anonymousInstallID(env), id);
  EXPECT_EQ(model::installIDForRequest(env), id);
}

TEST(LauncherKey, Names) {
  EXPECT_EQ(reg::LauncherKey("beta"), "SOFTWARE\\TAVRIN\\ZEL27\\Launcher\\beta");
  // A blank environment means prod, but a non-blank one is used untrimmed, leading space included.
  EXPECT_EQ(reg::LauncherKey("  "), "SOFTWARE\\TAVRIN\\ZEL27\\Launcher\\prod");
  EXPECT_EQ(reg::LauncherKey(" x"), "SOFTWARE\\TAVRIN\\ZEL27\\Launcher\\ x");
}

}  // namespace
