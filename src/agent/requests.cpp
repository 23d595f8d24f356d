/*
 * Answers the four agent commands through the connection's sender, picking the function by the
 * command's text. Plan and install first resolve the request's target to a module id and then work
 * out a plan, whose event goes out before the terminal one. Install and verify take the install
 * gate without waiting and answer "busy" when it is held. A failure is sent as an error event and
 * the function returns at once, so a request gets one terminal event. Install also finishes the
 * sender itself, because the gate must stay held until the client has its events.
 */
#include "agent/requests.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "base/console.h"
#include "base/scope.h"
#include "base/text.h"
#include "base/winpath.h"
#include "content/moduleinstall.h"
#include "content/verify.h"
#include "delivery/download.h"
#include "model/args.h"
#include "model/errors.h"
#include "model/installgate.h"
#include "model/run.h"
#include "model/state.h"
#include "model/state_install.h"

namespace agent {

namespace {

// Needs state.install to be set. A blank version comes back empty, which the callers read as no
// active installation.
std::string activeVersionOf(const model::launcherState& state) {
  return base::trimmed(state.install->active_version);
}

// The catalog and the module of the request's target; on failure the error event has been sent.
bool resolveTarget(const agentRequest& request, const agentSender& sender, reg::Catalog& catalog,
                   std::string& moduleID) {
  auto loaded = reg::LoadCatalog();
  if (!loaded) {
    sender.fail("справочник игр не прочитан: " + loaded.error().message(), kCodeInternal);
    return false;
  }
  // Handed to the caller because the plan is worked out from the same catalog that gave the module
  // id.
  catalog = std::move(*loaded);
  auto module = content::moduleForInstallTarget(request.roomType, request.cpID, catalog);
  if (!module) {
    sender.fail(module.error().message(), agentErrorCodeFor(module.error()));
    return false;
  }
  moduleID = std::move(*module);
  return true;
}

agentEvent doneEvent(const std::string& module) {
  agentEvent e;
  e.kind = std::string(kKindDone);
  e.module = module;
  return e;
}

}  // namespace

agentEvent agentPlan::event(const std::string& module) const {
  agentEvent e;
  e.kind = std::string(kKindPlan);
  e.module = module;
  e.bytes = bytes;
  e.size = size;
  e.modules = modules;
  e.installed = installed;
  return e;
}

std::string agentStatusText(const model::launcherEnv& env) {
  std::string installed;
  // A state that cannot be loaded is told like a missing version, so a status request still gets
  // its answer.
  if (auto loaded = model::ensureState(env)) installed = activeVersionOf(loaded->state);
  if (installed.empty()) installed = "нет";
  return fmt::format("загрузчик {}, стенд {}, установленная версия клиента {}", model::launcherBuildVersion(),
                     model::environmentKey(env), installed);
}

base::Result<agentPlan> agentInstallPlan(const std::string& moduleID, const model::launcherEnv& env,
                                         const reg::Catalog& catalog) {
  auto loaded = TRY(model::ensureState(env));
  const std::string active = activeVersionOf(loaded.state);
  if (active.empty()) return base::Error(content::errNoInstall);
  const std::string versionDir = base::winpath::join({env.rootDir, "versions", active});
  if (content::moduleReady(versionDir, moduleID, catalog, loaded.state)) {
    agentPlan plan;
    plan.modules = {moduleID};
    plan.installed = true;
    // The manifest serves only the size here: if it cannot be had, the plan still succeeds without
    // one. For a module that is not ready, further down, the manifest is required and its error
    // ends the plan.
    if (auto manifest = content::manifestForInstalledVersion(active, env)) {
      plan.size = content::moduleSetInstalledSize(active, moduleID, *manifest);
    }
    return plan;
  }
  auto manifest = TRY(content::manifestForInstalledVersion(active, env));
  auto cost = TRY(content::installPlanBytes(moduleID, env, loaded.state, manifest));
  agentPlan plan;
  plan.bytes = cost.bytes;
  plan.size = cost.installedSize;
  plan.modules = std::move(cost.modules);
  // The event promises sorted ids, so the order of installPlanBytes is not relied on.
  std::sort(plan.modules.begin(), plan.modules.end());
  return plan;
}

// The first match wins, and an error that matches none of the four becomes "internal"; a new error
// class needs a line here before clients can tell it apart.
agentErrorCode agentErrorCodeFor(const base::Error& err) {
  if (base::is(err, content::errNoInstall)) return std::string(kCodeNoInstall);
  if (base::is(err, model::errModuleNotInRelease)) return std::string(kCodeNotInRelease);
  if (base::is(err, content::errUnknownRoom)) return std::string(kCodeUnknownRoom);
  if (base::is(err, content::errUnknownBot)) return std::string(kCodeUnknownBot);
  return std::string(kCodeInternal);
}

// Puts a relay in place of the run's progress hook and returns the function that puts the old hook
// back. That function refers to install, so it must be called while install still exists. The
// relay holds its own copy of the sender and a share of the noted stages, and so does not depend
// on this call's locals.
std::function<void()> reportAgentProgress(model::updateRun& install, const agentSender& sender) {
  struct noted {
    std::mutex mu;
    std::set<std::string> stages;
  };
  auto seen = std::make_shared<noted>();
  delivery::progressReporter relay = [sender, seen](const delivery::progressUpdate& u) {
    if (u.Stage == model::progressStage::download() || u.Stage == model::progressStage::install()) {
      agentEvent e;
      e.kind = std::string(kKindProgress);
      e.module = u.Module;
      e.phase = u.Stage.name();
      e.done = u.Done;
      e.total = u.Total;
      sender.send(std::move(e));
      return;
    }
    {
      std::lock_guard lock(seen->mu);
      // insert reports false for a name already in the set, so each stage that is not relayed is
      // written to standard error once per install, however many updates it sends.
      if (!seen->stages.insert(u.Stage.name()).second) return;
    }
    (void)base::writeStderr("ход работы " + base::quote(u.Stage.name()) +
                            " клиенту не пересказан: он знает только загрузку и установку\n");
  };
  auto previous = std::make_shared<delivery::progressReporter>(install.setProgressHook(std::move(relay)));
  return [&install, previous] { install.setProgressHook(*previous); };
}

void serveAgentStatus(const agentRequest&, const agentSender& sender, const model::launcherEnv& env) {
  agentEvent e;
  e.kind = std::string(kKindDone);
  e.text = agentStatusText(env);
  sender.send(std::move(e));
}

// Takes no gate, so a plan can be answered while an install runs. Its numbers hold only for the
// moment; an install works out its own plan again.
void serveAgentPlan(const agentRequest& request, const agentSender& sender, const model::launcherEnv& env) {
  reg::Catalog catalog;
  std::string module;
  if (!resolveTarget(request, sender, catalog, module)) return;
  auto plan = agentInstallPlan(module, env, catalog);
  if (!plan) {
    sender.fail(plan.error().message(), agentErrorCodeFor(plan.error()), module);
    return;
  }
  sender.send(plan->event(module));
  sender.send(doneEvent(module));
}

void serveAgentInstall(const agentRequest& request, const agentSender& sender, const model::launcherEnv& env,
                       model::runSlot& runs) {
  reg::Catalog catalog;
  std::string module;
  if (!resolveTarget(request, sender, catalog, module)) return;
  // Asked for after the target is resolved, so a wrong target gets its own error rather than
  // "busy", and before the plan, so that no other holder of the gate changes the installation
  // between plan and install.
  model::installLease lease = model::tryHoldInstallGate();
  if (!lease) {
    sender.fail("загрузчик сейчас занят другой установкой — повторите, когда она закончится", kCodeBusy, module);
    return;
  }
  // The next install may start only once this client has all of its events, or 5 s after the end.
  base::onScopeExit letNextInstallIn([&sender, &lease] {
    // Must come before the wait: the writer ends only when the queue is closed and empty, so
    // without it the wait would run its full time. The server's own finish afterwards does
    // nothing.
    sender.finish();
    if (!sender.waitFlushed(kInstallFlushWait)) {
      (void)base::writeStderr("итог установки не дошёл до клиента за " + base::formatDuration(kInstallFlushWait) +
                              ": он перестал читать канал\n");
    }
    lease.reset();
  });
  auto plan = agentInstallPlan(module, env, catalog);
  if (!plan) {
    sender.fail(plan.error().message(), agentErrorCodeFor(plan.error()), module);
    return;
  }
  sender.send(plan->event(module));

  // The install is no update run: its progress goes to the client through a record of its own.
  model::updateRun install;
  std::function<void()> restore = reportAgentProgress(install, sender);
  // Locals go in reverse order: the old hook is put back while install still exists, then install
  // goes, and last the guard above waits for the client and frees the gate.
  base::onScopeExit restoreHook([&restore] { restore(); });
  // Noted before the install begins, so it also stands when the install fails.
  runs.current()->noteModuleSetChanged();

  model::launcherEnv target = env;
  // Both fields are written though the request check lets only one be 1 or more; the other thus
  // cannot keep a value from the run's own arguments.
  target.args->installRoomType = request.roomType;
  target.args->installCPID = request.cpID;
  base::Status installed = content::runInstallModule(target, install);
  if (!installed) {
    sender.fail(installed.error().message(), agentErrorCodeFor(installed.error()), module);
    return;
  }
  sender.send(doneEvent(module));
}

void serveAgentVerify(const agentRequest& request, const agentSender& sender, const model::launcherEnv& env) {
  model::installLease lease = model::tryHoldInstallGate();
  if (!lease) {
    sender.fail("загрузчик сейчас занят установкой — повторите, когда она закончится", kCodeBusy);
    return;
  }
  content::verifyReport report =
      content::verifyAndRepairInstall(request.noRepair ? content::Repair::no : content::Repair::yes, nullptr, env);
  // Released before the event is sent, so a client that asks for an install on reading "done" is
  // not told "busy" because of this check.
  lease.reset();
  agentEvent e;
  e.kind = std::string(kKindDone);
  // The notice is built from the report before the next line moves the report away.
  e.text = content::verifyNotice(report);
  e.verify = std::move(report);
  sender.send(std::move(e));
}

void serveAgentRequest(const agentRequest& request, const agentSender& sender, const model::launcherEnv& env,
                       model::runSlot& runs) {
  if (request.command == kCommandStatus) {
    serveAgentStatus(request, sender, env);
  } else if (request.command == kCommandPlan) {
    serveAgentPlan(request, sender, env);
  } else if (request.command == kCommandInstall) {
    serveAgentInstall(request, sender, env, runs);
  } else if (request.command == kCommandVerify) {
    serveAgentVerify(request, sender, env);
  } else {
    // The request check lets only the four through; a client still gets an answer.
    sender.fail("неизвестная команда: " + base::quote(request.command), kCodeBadRequest);
  }
}

// The handler shares ownership of the slot, so the slot lives as long as some copy of the handler,
// including those held by connection tasks. runs must not be null, as each request dereferences
// it.
agentRequestHandler requestHandlerFor(std::shared_ptr<model::runSlot> runs) {
  return [runs = std::move(runs)](const agentRequest& request, const agentSender& sender, model::launcherEnv env) {
    serveAgentRequest(request, sender, env, *runs);
  };
}

}  // namespace agent
