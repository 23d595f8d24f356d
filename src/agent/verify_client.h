// agent: the launcher's own client side of the agent channel — "verify-install" while another
// launcher of the environment holds the single-instance claim hands the verification to that
// launcher: it dials the running launcher's pipe of this session, sends one verify request, reads
// event lines until the outcome and prints the report the running launcher produced.
//
// Uses win/pipe.h and agent/protocol.h. Runs on the command's main thread and blocks as long as the
// running launcher verifies and repairs (no time-out). Errors are base::Error values; every failure
// to reach the pipe wraps errAgentUnavailable.
#pragma once

#include "base/error.h"
#include "content/verify.h"
#include "model/env_fwd.h"
#include "win/pipe.h"

namespace agent {

// The running launcher's pipe cannot be reached.
inline constexpr base::Sentinel errAgentUnavailable{"канал загрузчика недоступен"};

// The client end of the running launcher's pipe of this session and environment, once its server has
// been found to run as this process's user (win::DialOwnUsersPipe).
base::Result<win::PipeFile> dialAgentChannel(const model::launcherEnv& env);

// One verify request on the connection (closed on every way out) and the report of its answer.
base::Result<content::verifyReport> requestAgentVerify(win::PipeFile connection, content::Repair repair);

// Dial, ask, print the report on standard output. A report of any result is success.
base::Status runVerifyInstallViaAgent(content::Repair repair, const model::launcherEnv& env);

}  // namespace agent
