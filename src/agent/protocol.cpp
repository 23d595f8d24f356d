/*
 * Turns request lines into checked records and event records into lines, and reads event lines
 * back. Both readers trim the line, refuse a blank one, decode the JSON and trim the name that
 * decides its meaning; only the request reader then rejects unknown names and checks the targets.
 * The encoder falls back to a fixed line, so its caller has no failure to handle.
 */
#include "agent/protocol.h"

#include <exception>

#include "base/text.h"
#include "base/json_tree.h"

namespace agent {

namespace {

const base::Sentinel errUnknownCommand{"неизвестная команда"};

// The line every encoding failure falls back to: still one valid event, with no code.
constexpr std::string_view kUnencodableEvent = "{\"kind\":\"error\",\"error\":\"событие не удалось закодировать\"}\n";

// An omitted key leaves 0, so 0 and negative numbers both count as no target.
bool namesTarget(int64_t v) { return v >= 1; }

}  // namespace

bool known(std::string_view kind) {
  return kind == kKindPlan || kind == kKindProgress || kind == kKindDone || kind == kKindError;
}

base::Result<agentRequest> parseAgentRequest(std::string_view line) {
  std::string_view body = base::trimSpace(line);
  if (body.empty()) return base::Error("пустой запрос");
  agentRequest req;
  if (auto s = base::json::decodeText(body, req); !s) return base::errorf("запрос не разбирается: {}", s.error());
  req.command = base::trimmed(req.command);
  if (req.command.empty()) return base::Error("в запросе нет команды");
  if (req.command == kCommandStatus || req.command == kCommandVerify) return req;
  if (req.command == kCommandPlan || req.command == kCommandInstall) {
    // Exactly one target passes: room_type 5 with cp_id 0 is accepted, 5 with 7 is refused, and so
    // is 0 with -1.
    bool room = namesTarget(req.roomType), bot = namesTarget(req.cpID);
    if (!room && !bot) return base::Error(fmt::format("в запросе {} не назван ни тип комнаты, ни CPID", req.command));
    if (room && bot) {
      return base::Error(
          fmt::format("в запросе {} названы сразу тип комнаты и CPID: просить надо о чём-то одном", req.command));
    }
    return req;
  }
  return base::errorf("{}: {}", errUnknownCommand, base::quote(req.command));
}

std::string flattenAgentLine(std::string_view text) {
  if (text.find_first_of("\r\n") == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\r') {
      // A CR LF pair counts as one break: "a\r\nb" becomes "a b" with one blank, while "a\n\nb"
      // gets two.
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
      out += ' ';
    } else if (c == '\n') {
      out += ' ';
    } else {
      out += c;
    }
  }
  return base::trimmed(out);
}

std::string encodeAgentEvent(agentEvent event) {
  event.text = flattenAgentLine(event.text);
  event.error = flattenAgentLine(event.error);
  try {
    return base::json::dump(base::json::encode(event), base::json::Style::compact) + "\n";
  } catch (const std::exception&) {
    return std::string(kUnencodableEvent);
  }
}

base::Result<parsedAgentEvent> parseAgentEvent(std::string_view line) {
  std::string_view body = base::trimSpace(line);
  if (body.empty()) return base::Error("пустое событие");
  parsedAgentEvent out;
  if (auto s = base::json::decodeText(body, out.event); !s) return base::errorf("событие не разбирается: {}", s.error());
  out.event.kind = base::trimmed(out.event.kind);
  out.known = known(out.event.kind);
  return out;
}

}  // namespace agent
