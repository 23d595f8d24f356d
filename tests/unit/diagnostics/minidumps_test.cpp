#include <chrono>

#include "base/environment.h"
#include "base/text.h"
#include "diagnostics/fixture.h"
#include "model/state_crashes.h"
#include "model/state_install.h"

namespace {

using namespace std::chrono_literals;
using testing_support::fixedNow;
using testing_support::setMTime;
using testing_support::sizedFile;

constexpr const char* kAccepted = "0123456789abcdef0123456789abcdef";

class Minidumps : public testing_support::ReportFixture {
 protected:
  void SetUp() override {
    ReportFixture::SetUp();
    folder = clientData + "\\crash.dmp";
    journal = clientData + "\\logs\\launcher.log";
    env.sentryMinidumpDSN = "http://0123456789abcdef0123456789abcdef@127.0.0.1:" + std::to_string(server.port()) + "/2";
    env.sentryEventsDSN = "http://fedcba9876543210fedcba9876543210@127.0.0.1:" + std::to_string(server.port()) + "/4";
    endpoint = diagnostics::minidumpEndpoint(env.sentryMinidumpDSN);
    server.setDefault({200, "OK", std::string("{\"id\":\"") + kAccepted + "\"}"});
  }
  std::string dump(const std::string& name, const std::string& bytes, base::Duration age = 0s) {
    std::string p = root.write("client-data\\crash.dmp\\" + name, bytes);
    setMTime(p, fixedNow() - age);
    return p;
  }
  std::string bigDump(const std::string& name, int64_t size, base::Duration age = 0s) {
    std::string p = sizedFile(folder + "\\" + name, size);
    setMTime(p, fixedNow() - age);
    return p;
  }
  std::vector<std::string> journalLines() {
    auto t = base::fs::readFile(journal);
    std::vector<std::string> out;
    if (!t) return out;
    for (auto& l : base::split(*t, "\n")) {
      if (l.empty()) continue;
      out.push_back(l.substr(l.find("] [", l.find("[pid")) + 2));  // from the level on
    }
    return out;
  }
  std::string folder, journal, endpoint;
};

// One part of a multipart body: its headers and content.
struct formPart {
  std::string headers, content;
};
std::vector<formPart> formParts(const std::string& body, const std::string& contentType) {
  const std::string boundary = contentType.substr(contentType.find("boundary=") + 9);
  std::vector<formPart> parts;
  size_t at = body.find("--" + boundary + "\r\n");
  while (at != std::string::npos) {
    size_t start = at + boundary.size() + 4;
    size_t headEnd = body.find("\r\n\r\n", start);
    size_t next = body.find("\r\n--" + boundary, headEnd);
    if (headEnd == std::string::npos || next == std::string::npos) break;
    parts.push_back({body.substr(start, headEnd - start), body.substr(headEnd + 4, next - headEnd - 4)});
    at = body.compare(next + 4 + boundary.size(), 2, "--") == 0 ? std::string::npos : next + 2;
  }
  return parts;
}

TEST(MinidumpNames, ClientDumpsAndMdFiles) {
  struct Case {
    const char* name;
    bool want;
  } cases[] = {{"zelshell.exe.1234.dmp", true}, {"ZELSHELL.EXE.1.DMP", true}, {"zelshell.exe.dmp", true},
               {"md1.dmp", true},               {"md.dmp", true},             {"mdx.dmpx", false},
               {"other.dmp", false},            {"md1.json", false}};
  for (const auto& c : cases) EXPECT_EQ(diagnostics::isMinidumpName(c.name), c.want) << c.name;
}

TEST(MinidumpContextPath, ExtensionReplacedOrAppended) {
  EXPECT_EQ(diagnostics::minidumpContextPath(R"(C:\d\md1.dmp)"), R"(C:\d\md1.json)");
  EXPECT_EQ(diagnostics::minidumpContextPath(R"(C:\d.x\md1)"), R"(C:\d.x\md1.json)");
  EXPECT_EQ(diagnostics::minidumpContextPath("C:/d.x/zelshell.exe.12.dmp"), "C:/d.x/zelshell.exe.12.json");
}

TEST(MinidumpAcceptedID, JSONOrABareEventID) {
  struct Case {
    const char* body;
    const char* want;
  } cases[] = {
      {"", ""},
      {"  \n", ""},
      {R"({"id":" abc "})", "abc"},
      {R"({"ID":"x"})", "x"},
      {R"({"other":1})", ""},
      {"{broken", ""},
      {" 0123456789abcdef0123456789ABCDEF \n", "0123456789abcdef0123456789ABCDEF"},
      {"01234567-89ab-cdef-0123-456789abcdef", "01234567-89ab-cdef-0123-456789abcdef"},
      {"0123456789abcdef", ""},
      {"0123456789abcdef0123456789abcdeg", ""},
      {"OK", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(diagnostics::minidumpAcceptedID(c.body), c.want) << c.body;
}

TEST(MinidumpEvent, TagsFromTheContext) {
  diagnostics::minidumpContext ctx{0, 12, 0, 0, 1500};
  EXPECT_EQ(diagnostics::compactJSON(diagnostics::buildMinidumpEvent("1.4.0", "prod", ctx)),
            R"({"release":"1.4.0","environment":"prod","tags":{"live_ms":"1500","server":"12"}})");
  diagnostics::minidumpContext full{3, 5, 7, 4000000000u, 0};
  EXPECT_EQ(diagnostics::compactJSON(diagnostics::buildMinidumpEvent("", "beta", full)),
            R"({"environment":"beta","tags":{"place":"3","room":"7","server":"5"},"user":{"id":"4000000000"}})");
  EXPECT_EQ(diagnostics::compactJSON(diagnostics::buildMinidumpEvent("1", "prod", std::nullopt)),
            R"({"release":"1","environment":"prod"})");
}

TEST_F(Minidumps, TidiesTheFolderByTheRules) {
  dump("md-empty.dmp", "");
  root.write("client-data\\crash.dmp\\md-empty.json", "{}");
  bigDump("md-limit.dmp", 20'971'520);
  bigDump("md-over.dmp", 20'971'521);
  dump("md-old.dmp", std::string(1 << 20, 'o'), 40 * 24h);
  root.write("client-data\\crash.dmp\\md-old.json", "{}");
  bigDump("md-old-big.dmp", 30 << 20, 40 * 24h);
  auto c = diagnostics::collectMinidumps(folder, fixedNow());
  ASSERT_TRUE(c) << c.error().message();
  ASSERT_EQ(c->files.size(), 1u);
  EXPECT_EQ(base::winpath::base(c->files[0].path), "md-limit.dmp");
  std::map<std::string, std::pair<std::string, bool>> drops;
  for (const auto& d : c->drops) drops[d.name] = {d.reason, d.removed};
  EXPECT_EQ(drops, (std::map<std::string, std::pair<std::string, bool>>{{"md-empty.dmp", {"пуст", true}},
                                                                        {"md-over.dmp", {"велик", false}},
                                                                        {"md-old.dmp", {"стар", true}},
                                                                        {"md-old-big.dmp", {"велик", false}}}));
  for (const char* gone : {"md-empty.dmp", "md-empty.json", "md-old.dmp", "md-old.json"}) {
    EXPECT_FALSE(base::fs::exists(folder + "\\" + gone)) << gone;
  }
  EXPECT_TRUE(base::fs::exists(folder + "\\md-over.dmp"));
  EXPECT_TRUE(base::fs::exists(folder + "\\md-old-big.dmp"));
}

TEST_F(Minidumps, UploadsTheFiveNewestAsMultipartForms) {
  editState([](model::launcherState& s) { s.install->active_version = "1.4.0"; });
  for (int i = 0; i < 7; ++i) dump(fmt::format("md{}.dmp", i), fmt::format("MDMP\x01\x02{}", i), std::chrono::seconds(i));
  root.write("client-data\\crash.dmp\\md0.json", R"({"place":0,"server":12,"room":0,"user":0,"live_ms":1500})");
  diagnostics::sendMinidumps(fixedNow(), env);
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 5u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/api/2/minidump/?sentry_key=0123456789abcdef0123456789abcdef");
  const std::string type = reqs[0].headers["content-type"];
  ASSERT_TRUE(base::startsWith(type, "multipart/form-data; boundary=")) << type;
  auto parts = formParts(reqs[0].body, type);
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0].headers, R"(Content-Disposition: form-data; name="sentry")");
  EXPECT_EQ(parts[0].content, R"({"release":"1.4.0","environment":"prod","tags":{"live_ms":"1500","server":"12"}})");
  EXPECT_EQ(parts[1].headers,
            "Content-Disposition: form-data; name=\"upload_file_minidump\"; filename=\"md0.dmp\"\r\n"
            "Content-Type: application/octet-stream");
  EXPECT_EQ(parts[1].content, "MDMP\x01\x02" "0");
  // Newest first; the uploaded ones are gone with their context file, the two oldest wait.
  EXPECT_NE(reqs[4].body.find("filename=\"md4.dmp\""), std::string::npos);
  EXPECT_FALSE(base::fs::exists(folder + "\\md0.json"));
  for (int i = 0; i < 7; ++i) EXPECT_EQ(base::fs::exists(folder + fmt::format("\\md{}.dmp", i)), i >= 5) << i;
  EXPECT_EQ(journalLines(), (std::vector<std::string>{
                                "[info] минидампы: найдено 7, отправлено 5, удалено 0, оставлено 0, осталось 2"}));
  // Nothing of it is kept in the state.
  EXPECT_TRUE(state().crashes->last_result.empty());
}

TEST_F(Minidumps, UnconfirmedAnswerStopsTheFolderAndRaisesAnErrorEvent) {
  dump("md1.dmp", "one", 1s);
  dump("md2.dmp", "two", 2s);
  server.script({200, "OK", R"({"status":"ok"})"});
  diagnostics::sendMinidumps(fixedNow(), env);
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);  // the upload, then the error event; md2 is not tried
  EXPECT_EQ(reqs[1].target, "/api/4/envelope/?sentry_key=fedcba9876543210fedcba9876543210");
  EXPECT_NE(reqs[1].body.find(R"("type":"отправка минидампов","value":"приёмник дампов ответил 200 OK, но события не подтвердил")"),
            std::string::npos)
      << reqs[1].body;
  EXPECT_TRUE(base::fs::exists(folder + "\\md1.dmp"));
  EXPECT_EQ(journalLines(), (std::vector<std::string>{"[error] минидампы: найдено 2, отправлено 0, осталось 2, отказ: "
                                                      "приёмник дампов ответил 200 OK, но события не подтвердил"}));
}

TEST_F(Minidumps, RefusalsAndEmptyAnswers) {
  struct Case {
    testing_support::ReportServer::Reply reply;
    std::string error;
  } cases[] = {
      {{200, "OK", ""}, "приёмник дампов ответил 200 OK, но события не подтвердил"},
      {{200, "OK", std::string(" ") + kAccepted + "\n"}, ""},
      {{429, "Too Many Requests", kAccepted}, "приёмник дампов ответил 429 Too Many Requests"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    dump("md1.dmp", "one");
    server.script(c.reply);
    auto o = diagnostics::sendMinidumpsFrom(endpoint, folder, "1.0", "prod", fixedNow());
    EXPECT_EQ(o.error, c.error);
    EXPECT_EQ(o.sent, c.error.empty() ? 1 : 0);
    EXPECT_EQ(base::fs::exists(folder + "\\md1.dmp"), !c.error.empty());
  }
}

TEST_F(Minidumps, TransportErrorsDoNotCarryTheServiceKey) {
  dump("md1.dmp", "one");
  const std::string dead = "http://127.0.0.1:1/api/2/minidump/?sentry_key=0123456789abcdef0123456789abcdef";
  auto o = diagnostics::sendMinidumpsFrom(dead, folder, "1.0", "prod", fixedNow());
  EXPECT_FALSE(o.error.empty());
  EXPECT_EQ(o.error.find("0123456789abcdef0123456789abcdef"), std::string::npos) << o.error;
  EXPECT_EQ(o.pending, 1);
}

TEST_F(Minidumps, WithoutADSNNothingIsUploadedButTheJournalTells) {
  env.sentryMinidumpDSN = "";
  dump("md1.dmp", "one");
  bigDump("md-over.dmp", 20'971'521);
  diagnostics::sendMinidumps(fixedNow(), env);
  EXPECT_TRUE(server.requests().empty());
  EXPECT_TRUE(base::fs::exists(folder + "\\md1.dmp"));
  EXPECT_EQ(journalLines(), (std::vector<std::string>{
                                "[warn] минидамп md-over.dmp оставлен: велик, 20971521 Б",
                                "[info] минидампы: найдено 1, отправлено 0, удалено 0, оставлено 1, осталось 1"}));
}

TEST_F(Minidumps, LegacyFolderAfterTheCurrentOne) {
  auto appData = base::getEnv("APPDATA");
  ASSERT_TRUE(appData);
  EXPECT_EQ(*diagnostics::minidumpsDir(env), folder);
  EXPECT_EQ(*diagnostics::legacyMinidumpsDir(env), *appData + "\\Tavrin\\zel27\\crash.dmp\\prod");
}

TEST_F(Minidumps, ABlankEnvironmentDoesNothing) {
  dump("md1.dmp", "one");
  env.environment = "";
  diagnostics::sendMinidumps(fixedNow(), env);
  EXPECT_TRUE(server.requests().empty());
  EXPECT_FALSE(base::fs::exists(journal));
}

TEST_F(Minidumps, ThrottleIsSeparateFromTheCrashTexts) {
  diagnostics::sendCrashReports(fixedNow(), env);  // takes the other throttle only
  dump("md1.dmp", "one");
  diagnostics::sendMinidumps(fixedNow(), env);
  EXPECT_EQ(server.requests().size(), 1u);
  dump("md2.dmp", "two");
  diagnostics::sendMinidumps(fixedNow() + 899s, env);
  EXPECT_EQ(server.requests().size(), 1u);
  diagnostics::sendMinidumps(fixedNow() + 900s, env);
  EXPECT_EQ(server.requests().size(), 2u);
}

}  // namespace
