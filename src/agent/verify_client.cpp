/*
 * Sends one request line over the pipe to the launcher already running and reads its answer line
 * by line until one line settles the outcome. The connection is moved from the dial into
 * requestAgentVerify, so it serves a single exchange. Bytes of an unfinished line wait in a buffer
 * between reads, and handleLine tells lines that can be passed over from the one that ends the
 * reading.
 */
#include "agent/verify_client.h"

#include <string>
#include <utility>

#include "agent/channel.h"
#include "agent/protocol.h"
#include "base/console.h"
#include "base/json.h"
#include "base/text.h"
#include "base/json_tree.h"

namespace agent {

namespace {

// What one answer line settles: nothing yet, or the outcome.
struct lineOutcome {
  // While this is false, result holds only a placeholder and must not be read.
  bool settled = false;
  base::Result<content::verifyReport> result = base::Error("");
};

// The outer Result fails when the line cannot be parsed; a refusal by the launcher is a settled
// outcome with the error inside. Both end the reading.
base::Result<lineOutcome> handleLine(std::string_view line) {
  if (base::isBlank(line)) return lineOutcome{};
  auto parsed = TRY(parseAgentEvent(line));
  if (!parsed.known) return lineOutcome{};
  const agentEvent& e = parsed.event;
  if (e.kind == kKindError) {
    return lineOutcome{true, base::errorf("загрузчик отказал ({}): {}", e.code, e.error)};
  }
  if (e.kind == kKindDone) {
    if (!e.verify) return lineOutcome{true, base::Error("загрузчик ответил без отчёта о проверке")};
    return lineOutcome{true, *e.verify};
  }
  return lineOutcome{};  // "plan" and "progress"
}

}  // namespace

base::Result<win::PipeFile> dialAgentChannel(const model::launcherEnv& env) {
  auto session = win::CurrentSessionID();
  if (!session) {
    return base::errorf("{}: номер сеанса неизвестен ({})", errAgentUnavailable, session.error().message());
  }
  // Anyone may have created the name: nothing is sent to, or believed from, a server of another user.
  auto handle = win::DialOwnUsersPipe(agentPipeName(env.environment, *session));
  if (!handle) return base::errorf("{}: {}", errAgentUnavailable, handle.error());
  return win::PipeFile(std::move(*handle));
}

base::Result<content::verifyReport> requestAgentVerify(win::PipeFile connection, content::Repair repair) {
  agentRequest request;
  request.command = std::string(kCommandVerify);
  request.noRepair = repair == content::Repair::no;
  const std::string line = base::json::dump(base::json::encode(request), base::json::Style::compact) + "\n";
  if (auto w = connection.write(line); !w) return base::errorf("просьба не ушла в канал: {}", w.error());

  std::string pending;
  char buf[4096];
  for (;;) {
    auto n = connection.read(buf, sizeof buf);
    if (!n) return base::errorf("чтение ответа: {}", n.error());
    if (*n == 0) break;
    pending.append(buf, *n);
    size_t start = 0;
    for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      auto outcome = TRY(handleLine(std::string_view(pending).substr(start, nl + 1 - start)));
      if (outcome.settled) return std::move(outcome.result);
    }
    // Drops the handled lines and keeps the unfinished tail: if pending is "ab", a line feed and
    // "cd", start ends at 3 and "cd" waits for the next read. Doing this inside the inner loop
    // would invalidate start.
    pending.erase(0, start);
  }
  // A last line without a line feed still counts.
  auto outcome = TRY(handleLine(pending));
  if (outcome.settled) return std::move(outcome.result);
  return base::Error("канал закрылся, не сказав, чем кончилась проверка");
}

base::Status runVerifyInstallViaAgent(content::Repair repair, const model::launcherEnv& env) {
  auto connection = TRY(dialAgentChannel(env));
  auto report = TRY(requestAgentVerify(std::move(connection), repair));
  return base::writeJSON(report);
}

}  // namespace agent
