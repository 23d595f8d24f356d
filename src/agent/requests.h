// agent: what the four requests of the agent channel do — "status" (the launcher and the installed
// version in one sentence), "plan" (what a game or computer player would cost to install), "install"
// (bring it into the active version while the client waits, with progress) and "verify" (verify and
// repair the installation).
//
// "install" and "verify" take the process-wide install gate with one try and answer "busy" when
// another task holds it; "status" and "plan" never take it. An agent install has a record of its own
// (model/run.h), whose progress sink is the connection's relay: a window's run shows none of it; it
// tells the window's run (through the window's runSlot) that the installed modules changed, so that
// a run waiting at its consent question plans again.
// The install keeps the gate until its events have been written to the client or 5 s have passed.
//
// Uses the registration catalog, the state file, the module install and the verification of the
// installed-content services. The handlers run on the connection's task (several at once for
// several clients); the relay runs on whatever task the engine reports from. Every failure becomes
// exactly one "error" event with the error's own text and a code; nothing here throws or retries.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agent/channel.h"
#include "agent/protocol.h"
#include "base/error.h"
#include "model/env_fwd.h"
#include "model/run.h"
#include "register/catalog.h"

namespace agent {

// The answer to a plan.
struct agentPlan {
  int64_t bytes = 0;  // still to download
  int64_t size = 0;   // installed size of the planned modules; 0 when any of them has none
  std::vector<std::string> modules;  // the module ids the install would stage, sorted
  bool installed = false;            // installed and ready already
  // The "plan" event of the module.
  agentEvent event(const std::string& module) const;
};

// "загрузчик <build version>, стенд <environment key>, установленная версия клиента <version or нет>".
std::string agentStatusText(const model::launcherEnv& env);

// What installing the module into the active version would take.
base::Result<agentPlan> agentInstallPlan(const std::string& moduleID, const model::launcherEnv& env,
                                         const reg::Catalog& catalog);

// The code of an engine error: "no_install", "not_in_release", "unknown_room", "unknown_bot" by the
// sentinel it is or wraps, else "internal".
agentErrorCode agentErrorCodeFor(const base::Error& err);

// Swaps in the connection's progress relay as the progress sink of the install's record and returns
// the function that puts the replaced sink back (the record outlives it). Download and install
// updates become "progress" events; any other stage is noted once per connection on standard error
// and otherwise dropped.
std::function<void()> reportAgentProgress(model::updateRun& install, const agentSender& sender);

void serveAgentStatus(const agentRequest& request, const agentSender& sender, const model::launcherEnv& env);
void serveAgentPlan(const agentRequest& request, const agentSender& sender, const model::launcherEnv& env);
void serveAgentInstall(const agentRequest& request, const agentSender& sender, const model::launcherEnv& env,
                       model::runSlot& runs);
void serveAgentVerify(const agentRequest& request, const agentSender& sender, const model::launcherEnv& env);

// The request handler of the channel: dispatches an accepted request on its command. `runs` are the
// runs of the face that serves the channel (the update window, agent mode).
void serveAgentRequest(const agentRequest& request, const agentSender& sender, const model::launcherEnv& env,
                       model::runSlot& runs);
// serveAgentRequest as the channel's handler, for the face that keeps `runs`.
agentRequestHandler requestHandlerFor(std::shared_ptr<model::runSlot> runs);

// How long an install waits for its events to reach the client before it lets the next one in.
inline constexpr std::chrono::milliseconds kInstallFlushWait{5000};

}  // namespace agent
