// The agent line protocol: the request check with its exact texts, the folding of event texts, the
// bytes of encoded events, and the client side's event reader.
#include "agent/protocol.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/text.h"

namespace {

using agent::agentEvent;
using agent::agentRequest;

// The rows below are filled in by position, so the order of these fields is part of the table: a
// field added in the middle shifts each later value. Trailing fields a row leaves out keep their
// defaults, which is why an accepted row can stop after the command, the room or the ids.
struct requestCase {
  const char* name;
  std::string line;
  // accepted request ...
  std::string command;
  // These are the values the parser hands over, not cleaned ones: the row with room_type -1
  // expects -1 back, although that room counts as not given when the target is chosen.
  int64_t roomType = 0, cpID = 0;
  bool noRepair = false;
  // ... or the error text (exact) or its beginning (prefix)
  std::string error = "";
  // Set for JSON errors, whose tail is the parser's own wording; the remaining refusals are
  // compared to the last character.
  bool prefix = false;
};

// The rows go from accepted requests to unreadable ones and then to readable but invalid ones.
// Plan and install need exactly one positive target: room_type -1 with cp_id 4 passes, -3 with 0
// names no target, and 8 with 2 names two. The command is trimmed but its case counts, so "Status"
// is unknown, while the keys match in any case.
TEST(ParseAgentRequest, Table) {
  const std::vector<requestCase> cases = {
      // accepted
      {"status", "{\"command\":\"status\"}\n", "status"},
      {"windows line end", "{\"command\":\"status\"}\r\n", "status"},
      {"command with blanks", "  {\"command\":\"  status \"}  ", "status"},
      {"plan by room", "{\"command\":\"plan\",\"room_type\":8}\n", "plan", 8},
      {"install by cpid", "{\"command\":\"install\",\"cp_id\":3}", "install", 0, 3},
      {"negative counts as not given", "{\"command\":\"plan\",\"room_type\":-1,\"cp_id\":4}", "plan", -1, 4},
      {"verify ignores the room", "{\"command\":\"verify\",\"room_type\":7}", "verify", 7},
      {"verify without repair", "{\"command\":\"verify\",\"no_repair\":true}", "verify", 0, 0, true},
      {"keys in any case, unknown keys", "{\"COMMAND\":\"install\",\"Room_Type\":8,\"extra\":{\"a\":[1]}}", "install", 8},
      {"null leaves zero", "{\"command\":\"status\",\"room_type\":null}", "status"},
      // unreadable
      {"empty", "", "", 0, 0, false, "пустой запрос"},
      {"blank line", " \t\r\n", "", 0, 0, false, "пустой запрос"},
      {"not json", "hello\n", "", 0, 0, false, "запрос не разбирается: ", true},
      {"text after the object", "{\"command\":\"status\"} {}", "", 0, 0, false, "запрос не разбирается: ", true},
      {"wrong type", "{\"command\":5}", "", 0, 0, false, "запрос не разбирается: ", true},
      {"fraction", "{\"command\":\"plan\",\"room_type\":1.5}", "", 0, 0, false, "запрос не разбирается: ", true},
      {"not an object", "[\"status\"]", "", 0, 0, false, "запрос не разбирается: ", true},
      // invalid
      {"no command", "{\"room_type\":8}", "", 0, 0, false, "в запросе нет команды"},
      {"blank command", "{\"command\":\"  \"}", "", 0, 0, false, "в запросе нет команды"},
      {"no target", "{\"command\":\"plan\",\"room_type\":-3,\"cp_id\":0}", "", 0, 0, false,
       "в запросе plan не назван ни тип комнаты, ни CPID"},
      {"two targets", "{\"command\":\"install\",\"room_type\":8,\"cp_id\":2}", "", 0, 0, false,
       "в запросе install названы сразу тип комнаты и CPID: просить надо о чём-то одном"},
      {"command with a capital", "{\"command\":\"Status\"}", "", 0, 0, false, "неизвестная команда: \"Status\""},
      {"unknown command quoted", "{\"command\":\"re\\\"boot\\n\"}", "", 0, 0, false,
       "неизвестная команда: \"re\\\"boot\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = agent::parseAgentRequest(c.line);
    // An empty expected error is what marks a row as accepted, so a refusal row must carry its
    // text.
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(got->command, c.command);
      EXPECT_EQ(got->roomType, c.roomType);
      EXPECT_EQ(got->cpID, c.cpID);
      EXPECT_EQ(got->noRepair, c.noRepair);
    } else {
      // This has to stop the row, because the lines below read the error, which an accepted
      // request doesn't have.
      ASSERT_FALSE(got);
      if (c.prefix) {
        EXPECT_TRUE(base::startsWith(got.error().message(), c.error)) << got.error().message();
        EXPECT_GT(got.error().message().size(), c.error.size());  // the JSON error's own text follows
      } else {
        EXPECT_EQ(got.error().message(), c.error);
      }
    }
  }
}

// A "\r\n" pair becomes one blank, and so does a lone "\r" or "\n". Hence "a\n\rb" gives two
// blanks: in that order the two are separate breaks. The ends are trimmed just when the text had a
// break: "\r\n  x \n" gives "x", while the row without a break keeps its outer blanks.
TEST(FlattenAgentLine, Table) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"two\r\nwords\n", "two words"},
      {"  no break keeps its blanks  ", "  no break keeps its blanks  "},
      {"a\rb", "a b"},
      {"a\n\nb", "a  b"},
      {"a\n\rb", "a  b"},
      {"\r\n  x \n", "x"},
      {"", ""},
  };
  // The input is printed quoted on a failure, so that its line breaks and blanks can be seen.
  for (const auto& [in, want] : cases) EXPECT_EQ(agent::flattenAgentLine(in), want) << base::quote(in);
}

// Leaves the other fields at their defaults, so each event in the tests below shows just what it
// sets.
agentEvent event(std::string kind) {
  agentEvent e;
  e.kind = std::move(kind);
  return e;
}

// Whole lines are compared, which pins the key order and the rule that zero numbers, empty texts
// and false flags are left out. A client therefore has to read a missing key as the zero value.
TEST(EncodeAgentEvent, Bytes) {
  agentEvent plan = event("plan");
  plan.module = "chess";
  plan.bytes = 1500;
  plan.size = 4096;
  plan.modules = std::vector<std::string>{"chess", "core"};

  agentEvent ready = event("plan");
  ready.module = "chess";
  // With bytes left at 0 the line goes from "module" straight to "size": nothing has to be
  // downloaded.
  ready.size = 4096;
  ready.modules = std::vector<std::string>{"chess"};
  ready.installed = true;

  agentEvent firstProgress = event("progress");
  firstProgress.module = "core";
  firstProgress.phase = "download";
  // The amount done is still 0 here, so the line carries the total alone.
  firstProgress.total = 900;

  agentEvent refused = event("error");
  refused.module = "chess";
  refused.error = "занят\r\n<повторите> & ждите\n";
  refused.code = "busy";

  agentEvent emptyList = event("plan");
  // A list that is set but empty is left out just like one that was never set.
  emptyList.modules = std::vector<std::string>{};

  agentEvent status = event("done");
  // Without a line break in it the text keeps its outer blanks, as in the folding table above.
  status.text = "  загрузчик 0.2.55  ";

  const std::vector<std::pair<agentEvent, std::string>> cases = {
      {event("done"), "{\"kind\":\"done\"}\n"},
      {plan, "{\"kind\":\"plan\",\"module\":\"chess\",\"bytes\":1500,\"size\":4096,\"modules\":[\"chess\",\"core\"]}\n"},
      {ready, "{\"kind\":\"plan\",\"module\":\"chess\",\"size\":4096,\"modules\":[\"chess\"],\"installed\":true}\n"},
      {firstProgress, "{\"kind\":\"progress\",\"module\":\"core\",\"phase\":\"download\",\"total\":900}\n"},
      {refused,
       "{\"kind\":\"error\",\"module\":\"chess\",\"error\":\"занят \\u003cповторите\\u003e \\u0026 ждите\",\"code\":\"busy\"}\n"},
      {emptyList, "{\"kind\":\"plan\"}\n"},
      {status, "{\"kind\":\"done\",\"text\":\"  загрузчик 0.2.55  \"}\n"},
  };
  for (const auto& [e, want] : cases) EXPECT_EQ(agent::encodeAgentEvent(e), want);
}

TEST(EncodeAgentEvent, VerifyReportRidesWholeAndRoundTrips) {
  agentEvent done = event("done");
  done.text = "Найдено 1";
  content::verifyReport report;
  report.version = "1.2.0";
  report.result = "diverged";
  report.checked_files = 3;
  content::verifyFinding f;
  // The backslash has to be escaped in the JSON and come back as a single one, which the round
  // trip below checks.
  f.path = "bin\\game.dll";
  f.root = "version";
  f.package_id = "core";
  f.module_id = "core";
  f.problem = "hash";
  report.broken = std::vector<content::verifyFinding>{f};
  done.verify = report;

  std::string line = agent::encodeAgentEvent(done);
  // The first line feed must also be the last byte. A reader splits the stream at line feeds, so
  // one inside the nested report would cut the event in two.
  ASSERT_EQ(line.find('\n'), line.size() - 1) << "one event, one line";
  EXPECT_TRUE(base::startsWith(line, "{\"kind\":\"done\",\"text\":\"Найдено 1\",\"verify\":{\"version\":\"1.2.0\","))
      << line;

  auto back = agent::parseAgentEvent(line);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_TRUE(back->known);
  ASSERT_TRUE(back->event.verify.has_value());
  EXPECT_EQ(back->event.verify->result, "diverged");
  ASSERT_EQ(back->event.verify->broken.size(), 1u);
  EXPECT_EQ(back->event.verify->broken[0].path, "bin\\game.dll");
  // Encoding what was read gives the same line again.
  EXPECT_EQ(agent::encodeAgentEvent(back->event), line);
}

// Two outcomes are kept apart: ok says the line could be read, known says its kind is one the
// reader understands. An unknown or missing kind is thus no error, and an unknown key such as
// "later" is passed over, but a known key of the wrong type, like a text in "done", fails the
// whole line.
TEST(ParseAgentEvent, Table) {
  struct eventCase {
    std::string line;
    bool ok, known;
    std::string kind, error;
  };
  const std::vector<eventCase> cases = {
      {"{\"kind\":\" done \"}\n", true, true, "done", ""},
      {"{\"KIND\":\"error\",\"Code\":\"busy\",\"later\":1}", true, true, "error", ""},
      {"{\"kind\":\"hello\"}", true, false, "hello", ""},
      {"{}", true, false, "", ""},
      {"  \r\n", false, false, "", "пустое событие"},
      {"{\"kind\":\"done\"", false, false, "", "событие не разбирается: "},
      {"{\"kind\":\"done\",\"done\":\"x\"}", false, false, "", "событие не разбирается: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto got = agent::parseAgentEvent(c.line);
    // Both branches below depend on this: one reads the error, the other the event.
    ASSERT_EQ(static_cast<bool>(got), c.ok);
    if (!c.ok) {
      // Compared as a beginning for each failing row, since the JSON errors go on with the
      // parser's own text.
      EXPECT_TRUE(base::startsWith(got.error().message(), c.error)) << got.error().message();
      continue;
    }
    EXPECT_EQ(got->known, c.known);
    EXPECT_EQ(got->event.kind, c.kind);
  }
  // The table compares kinds only, so this shows that a key in another case also brings its value
  // into the event.
  auto busy = agent::parseAgentEvent("{\"KIND\":\"error\",\"Code\":\"busy\"}");
  ASSERT_TRUE(busy);
  EXPECT_EQ(busy->event.code, "busy");
}

}  // namespace
