/*
 * Drives desktop::agentChannelFailed against a window on its own thread and checks what the view
 * then shows. The headline is the same for both failures, while the single detail line depends on
 * whether the taken-pipe error is among the causes. Each row builds a new root, environment and
 * window, so nothing shown for one failure can satisfy the checks of the next.
 */
#include "desktop/agent_mode.h"

#include <gtest/gtest.h>
#include <windows.h>

#include "agent/channel.h"
#include "base/error.h"
#include "i18n/catalog.h"
#include "support/run_env.h"
#include "support/testing.h"
#include "support/window_thread.h"

namespace {

using i18n::T;
using testing_support::eventually;
using testing_support::viewOf;

// A channel that does not come up is told in the player's words, whatever the system said; its own
// words stay out of the window.
TEST(AgentMode, AChannelThatDoesNotComeUpIsToldInThePlayersWords) {
  SKIP_WITHOUT_DISPLAY();
  const std::string systemWords = "CreateNamedPipe: Отказано в доступе (5)";
  struct row {
    const char* name;
    base::Error err;
    const char* detailKey;
  };
  // The first row buries the taken-pipe error among the causes, beside the system's text; the
  // second has the system's text alone.
  const row rows[] = {
      {"the name taken", base::Error::withCauses("имя канала \\\\.\\pipe\\x уже занято другой программой (процесс 42)",
                                                 {base::Error(agent::errAgentPipeTaken), base::Error(systemWords)}),
       "status.agentChannelTaken"},
      {"another failure", base::Error(systemWords), "status.agentChannelDown"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    testing_support::TempDir root;
    const auto env = testing_support::runEnv(root.path());
    testing_support::windowThread w(testing_support::plainWindowOptions(true));
    ASSERT_TRUE(w);
    desktop::agentChannelFailed(w.window(), r.err, env);
    ASSERT_TRUE(eventually([&] { return viewOf(*w.window()).failed; })) << viewOf(*w.window()).status;
    const auto view = viewOf(*w.window());
    EXPECT_EQ(view.status, T("status.agentChannelFailed"));
    // Comparing the whole list also rejects an extra line.
    EXPECT_EQ(view.details, (std::vector<std::string>{T(r.detailKey)}));
    for (const auto& line : view.details) EXPECT_EQ(line.find("CreateNamedPipe"), std::string::npos) << line;
  }
}

}  // namespace
