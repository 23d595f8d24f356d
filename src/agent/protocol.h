// agent: the line protocol of the agent pipe between the running game client and the launcher.
//
// Per connection the client writes one request line (UTF-8 JSON and a line feed); the launcher
// answers with event lines (compact JSON and a line feed) up to one terminal event ("done" or
// "error") and closes the pipe. This file holds the two records with their keys and value sets, the
// server's request check with its fixed error texts, the event encoder (which always produces one
// valid line) and the event reader of the launcher's own client side. JSON is read leniently: keys
// match without regard to case, unknown keys are ignored; a wrong type, a syntax error or anything
// after the object is an error.
//
// Pure functions, any thread. Errors are base::Error values whose texts go to the client as they are.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "content/verify.h"

namespace agent {

// agentCommand: what a request asks for.
using agentCommand = std::string;
inline constexpr std::string_view kCommandStatus = "status";
inline constexpr std::string_view kCommandPlan = "plan";
inline constexpr std::string_view kCommandInstall = "install";
inline constexpr std::string_view kCommandVerify = "verify";

// agentEventKind: "done" and "error" are terminal.
using agentEventKind = std::string;
inline constexpr std::string_view kKindPlan = "plan";
inline constexpr std::string_view kKindProgress = "progress";
inline constexpr std::string_view kKindDone = "done";
inline constexpr std::string_view kKindError = "error";
// True for the four kinds above.
bool known(std::string_view kind);

// agentPhase of a progress event: "download" counts bytes of the whole download run, "install"
// packages staged.
using agentPhase = std::string;
inline constexpr std::string_view kPhaseDownload = "download";
inline constexpr std::string_view kPhaseInstall = "install";

// agentErrorCode: the class of an error event.
using agentErrorCode = std::string;
inline constexpr std::string_view kCodeBadRequest = "bad_request";        // unreadable or invalid request
inline constexpr std::string_view kCodeBusy = "busy";                     // another task holds the installation
inline constexpr std::string_view kCodeInternal = "internal";             // anything else
inline constexpr std::string_view kCodeNoInstall = "no_install";          // no active installation
inline constexpr std::string_view kCodeNotInRelease = "not_in_release";   // the release has no package for it
inline constexpr std::string_view kCodeUnknownRoom = "unknown_room";      // no game has the room type
inline constexpr std::string_view kCodeUnknownBot = "unknown_bot";        // no computer player has the CPID

// The longest request line the launcher reads.
inline constexpr size_t kMaxRequestBytes = 8192;

// agentRequest: one request line.
struct agentRequest {
  agentCommand command;
  int64_t roomType = 0;
  int64_t cpID = 0;
  bool noRepair = false;  // "verify": check without repairing
  template <class V>
  void fields(V& v) {
    v("command", command);
    v("room_type", roomType, base::omitEmpty);
    v("cp_id", cpID, base::omitEmpty);
    v("no_repair", noRepair, base::omitEmpty);
  }
};

// agentEvent: one event line; every key but "kind" is left out when empty.
struct agentEvent {
  agentEventKind kind;
  std::string module;  // the module concerned (in progress events: the one being worked on)
  std::string text;    // a message for the user
  agentPhase phase;
  int64_t done = 0;
  int64_t total = 0;
  int64_t bytes = 0;  // still to download for the plan
  int64_t size = 0;   // installed size of the planned modules; 0 when any size is unknown
  base::List<std::string> modules;  // sorted module ids of the plan
  bool installed = false;           // the module is installed and ready already
  std::string error;
  agentErrorCode code;
  std::optional<content::verifyReport> verify;  // only in the "done" event of "verify"
  template <class V>
  void fields(V& v) {
    v("kind", kind);
    v("module", module, base::omitEmpty);
    v("text", text, base::omitEmpty);
    v("phase", phase, base::omitEmpty);
    v("done", done, base::omitEmpty);
    v("total", total, base::omitEmpty);
    v("bytes", bytes, base::omitEmpty);
    v("size", size, base::omitEmpty);
    v("modules", modules, base::omitEmpty);
    v("installed", installed, base::omitEmpty);
    v("error", error, base::omitEmpty);
    v("code", code, base::omitEmpty);
    v("verify", verify, base::omitEmpty);
  }
};

// The request check of the server: the accepted request with its command trimmed, or the error whose
// text the client gets with code "bad_request".
base::Result<agentRequest> parseAgentRequest(std::string_view line);

// A text with its line breaks (CR LF, lone CR, lone LF) turned into single blanks and then trimmed;
// a text without any line break comes back unchanged.
std::string flattenAgentLine(std::string_view text);

// One event as a line: compact JSON (texts folded to one line) and a line feed.
std::string encodeAgentEvent(agentEvent event);

// What the client side read from one event line. An unknown kind is no error: known is false and
// the caller skips the event.
struct parsedAgentEvent {
  bool known = false;
  agentEvent event;
};
base::Result<parsedAgentEvent> parseAgentEvent(std::string_view line);

}  // namespace agent
