#include <chrono>
#include <regex>
#include <stdexcept>
#include <thread>

#include "base/environment.h"
#include "base/random.h"
#include "base/services.h"
#include "base/text.h"
#include "diagnostics/fixture.h"
#include "base/json_tree.h"

namespace {

using testing_support::fixedNow;

TEST(CrashServiceEndpoints, FromTheDSN) {
  struct Case {
    const char* dsn;
    const char* minidump;
  } cases[] = {
      {"https://0123456789abcdef0123456789abcdef@crash.example/2",
       "https://crash.example/api/2/minidump/?sentry_key=0123456789abcdef0123456789abcdef"},
      {"  http://key@127.0.0.1:8080//42/  ", "http://127.0.0.1:8080/api/42/minidump/?sentry_key=key"},
      {"https://k%20y:secret@h.example/7", "https://h.example/api/7/minidump/?sentry_key=k+y"},
      {"https://crash.example/2", ""},       // no key
      {"https://key@crash.example/", ""},    // no project
      {"https://key@/2", ""},                // no host
      {"", ""},
      {"::not a url", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(diagnostics::minidumpEndpoint(c.dsn), c.minidump) << c.dsn;
    std::string events = c.minidump;
    if (!events.empty()) events.replace(events.find("/minidump/?"), 11, "/envelope/?");
    EXPECT_EQ(diagnostics::launcherEventEndpoint(c.dsn), events) << c.dsn;
  }
}

TEST(ScrubHome, ReplacesTheHomeFolderWithoutRegardToCase) {
  struct Case {
    const char* text;
    const char* home;
    const char* want;
  } cases[] = {
      {R"(open c:\users\ivan\AppData\x)", R"(C:\Users\Ivan)", R"(open %USERPROFILE%\AppData\x)"},
      {R"(open c:\users\ivan\AppData\x)", R"( C:\Users\Ivan\ )", R"(open %USERPROFILE%\AppData\x)"},
      {R"(C:\Users\Ivanov\x)", R"(C:\Users\Ivan)", R"(%USERPROFILE%ov\x)"},
      {R"(a C:\USERS\IVAN b C:\Users\Ivan)", R"(C:\Users\Ivan)", "a %USERPROFILE% b %USERPROFILE%"},
      {R"(C:\Users\Иван\Документы)", R"(c:\users\иВАН)", R"(%USERPROFILE%\Документы)"},
      {"text", R"(\\)", "text"},
      {"", R"(C:\Users\Ivan)", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(diagnostics::scrubHome(c.text, c.home), c.want) << c.text;
}

TEST(EventID, RandomHexElseTheClock) {
  std::regex hex32("[0-9a-f]{32}");
  std::string a = diagnostics::newEventID();
  EXPECT_TRUE(std::regex_match(a, hex32)) << a;
  EXPECT_NE(a, diagnostics::newEventID());
  std::string fallback = [] {
    base::scopedServices fixedAndNoRandom(base::services{
        .clock = [] { return base::TimePoint(base::Duration(0x1234abcd)); },
        .randomSource = []() -> base::Result<std::array<uint8_t, 16>> { return base::Error("random source unavailable"); }});
    return diagnostics::newEventID();
  }();
  EXPECT_EQ(fallback, "0000000000000000000000001234abcd");
}

class LauncherEvents : public testing_support::ReportFixture {
 protected:
  diagnostics::launcherReporter reporter() {
    auto r = diagnostics::newLauncherReporter(env);
    r.endpoint = "http://127.0.0.1:" + std::to_string(server.port()) + "/api/4/envelope/?sentry_key=abc";
    r.home = R"(C:\Users\Ivan)";
    return r;
  }
  // The event JSON of a recorded envelope, after checking its two header lines.
  base::JSON eventOf(const testing_support::ReportServer::Request& req) {
    EXPECT_EQ(req.target, "/api/4/envelope/?sentry_key=abc");
    EXPECT_EQ(req.headers.at("content-type"), "application/x-sentry-envelope");
    auto lines = base::split(req.body, "\n");
    EXPECT_EQ(lines.size(), 4u);
    if (lines.size() != 4u) return {};
    auto ev = base::json::parse(lines[2]);
    EXPECT_TRUE(ev);
    EXPECT_EQ(lines[0], R"({"event_id":")" + (*ev)["event_id"].get<std::string>() + R"("})");
    EXPECT_EQ(lines[1], R"({"type":"event","length":)" + std::to_string(lines[2].size()) + "}");
    EXPECT_EQ(lines[3], "");
    return base::JSON::parse(lines[2]);
  }
};

TEST_F(LauncherEvents, ErrorEventGolden) {
  auto r = reporter();
  r.userID = "";
  auto ev = r.event("отправка минидампов", "сбой <x>", "error", {});
  ev.event_id = "00112233445566778899aabbccddeeff";
  EXPECT_EQ(diagnostics::compactJSON(ev),
            R"({"event_id":"00112233445566778899aabbccddeeff","timestamp":"2026-03-01T12:00:00Z","platform":"native",)"
            R"("level":"error","logger":"launcher","release":"0.2.55","environment":"prod",)"
            R"("exception":{"values":[{"type":"отправка минидампов","value":"сбой \u003cx\u003e"}]}})");
  // The item header counts bytes: every Cyrillic letter is two.
  std::string env = diagnostics::sentryEnvelope(ev);
  const std::string body = diagnostics::compactJSON(ev);
  EXPECT_EQ(env, "{\"event_id\":\"00112233445566778899aabbccddeeff\"}\n{\"type\":\"event\",\"length\":" +
                     std::to_string(body.size()) + "}\n" + body + "\n");
  EXPECT_GT(body.size(), base::wide(body).size());
}

TEST_F(LauncherEvents, ReportSendsAScrubbedErrorWithTheInstallID) {
  reporter().report("самообновление загрузчика", base::Error(R"(open c:\users\IVAN\x: denied)"));
  reporter().report("самообновление загрузчика", std::nullopt);  // no error: nothing
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  auto ev = eventOf(reqs[0]);
  EXPECT_EQ(ev["level"], "error");
  EXPECT_EQ(ev["user"]["id"], installID());
  EXPECT_EQ(ev["exception"]["values"][0]["type"], "самообновление загрузчика");
  EXPECT_EQ(ev["exception"]["values"][0]["value"], R"(open %USERPROFILE%\x: denied)");
  EXPECT_FALSE(ev.contains("extra"));
  EXPECT_FALSE(ev.contains("tags"));
}

TEST_F(LauncherEvents, PanicEventCarriesTheStackOnly) {
  reporter().reportPanic(R"(index out of range in C:\Users\Ivan\a)", R"(#0 C:\Users\Ivan\x.exe+0x10)");
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  auto ev = eventOf(reqs[0]);
  EXPECT_EQ(ev["level"], "fatal");
  EXPECT_EQ(ev["exception"]["values"][0]["type"], "паника загрузчика");
  EXPECT_EQ(ev["exception"]["values"][0]["value"], R"(index out of range in %USERPROFILE%\a)");
  EXPECT_EQ(ev["extra"], base::JSON::parse(R"({"stack":"#0 %USERPROFILE%\\x.exe+0x10"})"));
}

TEST_F(LauncherEvents, OffWithoutAnEndpointAndDeafToTheAnswer) {
  auto off = reporter();
  off.endpoint = "";
  off.report("x", base::Error("e"));
  off.reportPanic("p", "s");
  EXPECT_TRUE(server.requests().empty());
  EXPECT_TRUE(diagnostics::newLauncherReporter(model::launcherEnv{}).endpoint.empty());
  // A refusal or a dead endpoint changes nothing for the caller.
  server.setDefault({500, "Internal Server Error", "no"});
  reporter().report("x", base::Error("e"));
  auto dead = reporter();
  dead.endpoint = "http://127.0.0.1:1/api/4/envelope/?sentry_key=abc";
  dead.report("x", base::Error("e"));
  EXPECT_EQ(server.requests().size(), 1u);
}

// The start-up guard: a panic on the guarded thread reaches the service with the stack of the throw,
// and the process still ends with the defect's exit code.
TEST_F(LauncherEvents, StartupPanicIsReportedAndTheProcessStillEnds) {
  // The death test's child runs this test again from the start: it reports to the parent's server,
  // whose port it inherits.
  if (!base::getEnv("ZEL27_DIAG_TEST_PORT")) {
    SetEnvironmentVariableW(L"ZEL27_DIAG_TEST_PORT", std::to_wstring(server.port()).c_str());
  }
  auto portText = base::getEnv("ZEL27_DIAG_TEST_PORT");
  ASSERT_TRUE(portText);
  env.sentryEventsDSN = "http://abc@127.0.0.1:" + *portText + "/4";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        diagnostics::guardLauncherPanics(env);
        try {
          base::panic("плохое состояние");
        } catch (const base::Panic& p) {
          diagnostics::reportStartupPanic(p.message);
          ExitProcess(2);
        }
      },
      ::testing::ExitedWithCode(2), "");
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  auto ev = eventOf(reqs[0]);
  EXPECT_EQ(ev["level"], "fatal");
  EXPECT_EQ(ev["exception"]["values"][0]["value"], "плохое состояние");
  const std::string stack = ev["extra"]["stack"];
  EXPECT_NE(stack.find("#0 "), std::string::npos) << stack;
  EXPECT_NE(stack.find("diagnostics_tests.exe+0x"), std::string::npos) << stack;
}

TEST_F(LauncherEvents, PanicsOfOtherThreadsAreNotTheGuardsBusiness) {
  env.sentryEventsDSN = "http://abc@127.0.0.1:" + std::to_string(server.port()) + "/4";
  std::thread([&] {
    diagnostics::guardLauncherPanics(env);  // this thread is the guarded one
  }).join();
  diagnostics::reportStartupPanic("elsewhere");
  EXPECT_TRUE(server.requests().empty());
}

}  // namespace
