/*
 * Checks how crash texts are found, decoded, packed into requests and sent. Files go from
 * collectCrashDumps, which filters and sorts them, to crashBatches, which builds JSON bodies
 * within a size limit; sendCrashReportsFrom covers the whole road, deletes what the server
 * accepted and records the result in the state. The tests compare the returned outcome with the
 * files left on disk, the requests the test server received and the saved state. File times are
 * set relative to a fixed now, because order, captured_at and the choice of what waits depend on
 * them.
 */
#include <chrono>

#include "base/environment.h"
#include "base/text.h"
#include "diagnostics/fixture.h"
#include "base/json_tree.h"
#include "model/state_crashes.h"

namespace {

using namespace std::chrono_literals;
using testing_support::fixedNow;
using testing_support::setMTime;

class CrashTexts : public testing_support::ReportFixture {
 protected:
  void SetUp() override {
    ReportFixture::SetUp();
    // The same directory that crashFile writes to through the root; the two spellings must stay in
    // step.
    folder = clientData + "\\core.tmp";
  }
  // A crash text of that content, modified `age` before now.
  std::string crashFile(const std::string& name, const std::string& content, base::Duration age = 0s) {
    std::string p = root.write("client-data\\core.tmp\\" + name, content);
    // Set after the write, which would otherwise put the current time back.
    setMTime(p, fixedNow() - age);
    return p;
  }
  std::string folder;
};

// The name needs the prefix cd and the suffix .tmp, in either case, with nothing required between
// them: cd.tmp passes, while cdtmp lacks the dot.
TEST(CrashDumpNames, PrefixSuffixAndLength) {
  struct Case {
    const char* name;
    bool want;
  } cases[] = {{"cd.tmp", true},    {"CD1234.TMP", true}, {"cdx.tmp", true}, {"cd.tm", false},
               {"xcd1.tmp", false}, {"cd1.tmp.bak", false}, {"cdtmp", false}, {".tmp", false}};
  for (const auto& c : cases) EXPECT_EQ(diagnostics::isCrashDumpName(c.name), c.want) << c.name;
}

TEST(CrashDumpText, ValidUTF8KeptElseWindows1251) {
  EXPECT_EQ(diagnostics::crashDumpText("\xC0\xE1"), "Аб");
  EXPECT_EQ(diagnostics::crashDumpText("ошибка: доступ"), "ошибка: доступ");
  EXPECT_EQ(diagnostics::crashDumpText("a\x98z\xB9"), "a\xEF\xBF\xBDz№");
  // Every other high byte as the system's own code page 1251 reads it.
  for (int b = 0x80; b <= 0xFF; ++b) {
    // Expected as the replacement character above, so it is not compared with the system's
    // reading.
    if (b == 0x98) continue;
    // A high byte at the end of the text cannot be valid UTF-8, which forces the 1251 reading for
    // each value of b.
    char in[2] = {'x', static_cast<char>(b)};
    wchar_t w[4];
    int n = MultiByteToWideChar(1251, 0, in, 2, w, 4);
    ASSERT_EQ(n, 2);
    EXPECT_EQ(diagnostics::crashDumpText(std::string_view(in, 2)), base::narrow(std::wstring_view(w, 2))) << b;
  }
}

TEST_F(CrashTexts, CollectsBySizeAndOrdersNewestFirst) {
  // The accepted sizes run from 1 to 65,536 bytes; this file and the next lie just outside.
  crashFile("cd-empty.tmp", "");
  crashFile("cd-over.tmp", std::string(65'537, 'x'));
  const auto limit = crashFile("cd-limit.tmp", std::string(65'536, 'x'), 3s);
  const auto a = crashFile("cd-a.tmp", "a", 1s);
  const auto b = crashFile("cd-b.tmp", "b", 1s);  // same time as a: path order, descending
  const auto newest = crashFile("cd-new.tmp", "n");
  crashFile("other.tmp", "not a crash text");
  (void)base::fs::mkdirAll(folder + "\\cd-dir.tmp");
  auto c = diagnostics::collectCrashDumps(folder);
  ASSERT_TRUE(c) << c.error().message();
  // The empty and the oversized file. The foreign name and the directory are neither listed nor
  // counted.
  EXPECT_EQ(c->skipped, 2);
  std::vector<std::string> paths;
  for (const auto& f : c->files) paths.push_back(f.path);
  EXPECT_EQ(paths, (std::vector<std::string>{newest, b, a, limit}));
  // A missing folder is an error, not an empty list.
  EXPECT_FALSE(diagnostics::collectCrashDumps(root / "missing"));
}

TEST_F(CrashTexts, GoldenRequestBody) {
  crashFile("cd1.tmp", "<boom> & \xE2\x80\xA8 \xC0", 0s);  // not UTF-8 as a whole: read as 1251
  crashFile("cd2.tmp", "second\xE2\x80\xA8", 60s);
  auto c = diagnostics::collectCrashDumps(folder);
  ASSERT_TRUE(c);
  auto batches = diagnostics::crashBatches(c->files, "id-7", "beta", "", "0.2.55");
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_EQ(batches[0].body,
            R"({"install_id":"id-7","channel":"beta","launcher_version":"0.2.55","dumps":[)"
            R"({"captured_at":"2026-03-01T12:00:00Z","text":"\u003cboom\u003e \u0026 вЂЁ А"},)"
            R"({"captured_at":"2026-03-01T11:59:00Z","text":"second\u2028"}]})");
}

TEST_F(CrashTexts, FortyNewestGoInBatchesOfTwentyTheRestWait) {
  // A higher number means an older file, so cd00 is the newest and cd40 to cd44 are left out: 45
  // found, two requests of 20, 5 pending.
  for (int i = 0; i < 45; ++i) crashFile(fmt::format("cd{:02}.tmp", i), fmt::format("crash {}", i), std::chrono::seconds(i));
  auto o = diagnostics::sendCrashReportsFrom(folder, fixedNow(), env);
  EXPECT_EQ(o.result, "partial");
  EXPECT_EQ(o.found, 45);
  EXPECT_EQ(o.deleted, 40);
  EXPECT_EQ(o.pending, 5);
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].target, "/api/client/zel27/crashes");
  EXPECT_EQ(reqs[0].headers["content-type"], "application/json");
  for (const auto& r : reqs) {
    auto j = base::json::parse(r.body);
    ASSERT_TRUE(j);
    EXPECT_EQ((*j)["dumps"].size(), 20u);
    EXPECT_EQ((*j)["install_id"], installID());
  }
  // The five oldest stay.
  for (int i = 40; i < 45; ++i) EXPECT_TRUE(base::fs::exists(folder + fmt::format("\\cd{:02}.tmp", i)));
  const auto c = *state().crashes;
  EXPECT_EQ(c.last_result, "partial");
  EXPECT_EQ(c.last_sent, 40);
  EXPECT_EQ(c.pending, 5);
  EXPECT_EQ(c.total_sent, 40);
  EXPECT_EQ(c.last_sent_at, "2026-03-01T12:00:00Z");
}

TEST_F(CrashTexts, ATextTooLargeWhenEncodedIsNeverSentTheOthersGo) {
  // 65,536 control bytes encode as six-character escapes: far above the body limit by itself.
  const auto huge = crashFile("cd-huge.tmp", std::string(65'536, '\x01'));
  crashFile("cd-small.tmp", "small", 5s);
  auto o = diagnostics::sendCrashReportsFrom(folder, fixedNow(), env);
  EXPECT_EQ(o.deleted, 1);
  EXPECT_EQ(o.result, "partial");
  EXPECT_EQ(o.pending, 1);
  EXPECT_TRUE(base::fs::exists(huge));
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_NE(server.requests()[0].body.find("small"), std::string::npos);
}

TEST_F(CrashTexts, BodiesNearTheLimitSplitBatches) {
  // Five texts of 60,000 bytes: four fit in 262,144 bytes, the fifth opens a second request.
  for (int i = 0; i < 5; ++i) crashFile(fmt::format("cd{}.tmp", i), std::string(60'000, 'a' + i), std::chrono::seconds(i));
  auto c = diagnostics::collectCrashDumps(folder);
  ASSERT_TRUE(c);
  auto batches = diagnostics::crashBatches(c->files, "id", "", "", "");
  ASSERT_EQ(batches.size(), 2u);
  EXPECT_EQ(batches[0].files.size(), 4u);
  EXPECT_EQ(batches[1].files.size(), 1u);
  for (const auto& b : batches) EXPECT_LE(b.body.size(), diagnostics::kCrashBodyLimit);
  // The expected body is built separately from four dumps in order of age, which checks the order
  // and the contents as well as the size.
  EXPECT_EQ(batches[0].body, diagnostics::compactJSON([&] {
              diagnostics::crashReportRequest r;
              r.install_id = "id";
              std::vector<diagnostics::crashDump> d;
              for (int i = 0; i < 4; ++i) d.push_back({base::formatRFC3339(fixedNow() - std::chrono::seconds(i)), std::string(60'000, 'a' + i)});
              r.dumps = d;
              return r;
            }()));
}

TEST_F(CrashTexts, SecondBatchRefusedAfterTheFirstWasAccepted) {
  for (int i = 0; i < 25; ++i) crashFile(fmt::format("cd{:02}.tmp", i), "x", std::chrono::seconds(i));
  // The answers are used in order: the first 20 files are accepted and deleted, the other 5 meet
  // the 500 and stay.
  server.script({200, "OK", ""});
  server.script({500, "Internal Server Error", ""});
  auto o = diagnostics::sendCrashReportsFrom(folder, fixedNow(), env);
  EXPECT_EQ(o.result, "partial");
  EXPECT_EQ(o.deleted, 20);
  EXPECT_EQ(o.pending, 5);
  EXPECT_EQ(state().crashes->last_error, "служба отчётов ответила 500 Internal Server Error");
}

TEST_F(CrashTexts, AcceptedButUndeletableIsAFailure) {
  const auto p = crashFile("cd1.tmp", "x");
  // Opened without FILE_SHARE_DELETE, so the file cannot be deleted while this handle is open.
  // Sending therefore has to happen before CloseHandle.
  HANDLE h = CreateFileW(base::wide(p).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  auto o = diagnostics::sendCrashReportsFrom(folder, fixedNow(), env);
  CloseHandle(h);
  EXPECT_EQ(o.result, "failed");
  // The server took the report, so there is no error text although the result is a failure.
  EXPECT_EQ(o.error, "");
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_TRUE(base::fs::exists(p));
  EXPECT_EQ(state().crashes->last_result, "failed");
  EXPECT_TRUE(state().crashes->last_sent_at.empty());
}

TEST_F(CrashTexts, NowhereToSendKeepsEverythingPending) {
  crashFile("cd1.tmp", "x");
  // Changed in a copy, so the fixture's env stays as it was. No request goes out, yet the result
  // is still written to the state.
  model::launcherEnv noURL = env;
  noURL.manifestURL = "";
  auto o = diagnostics::sendCrashReportsFrom(folder, fixedNow(), noURL);
  EXPECT_EQ(o.result, "no_endpoint");
  EXPECT_EQ(o.pending, 1);
  EXPECT_EQ(state().crashes->last_result, "no_endpoint");
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(CrashTexts, OnlyIneligibleFilesLeaveTheStateAlone) {
  crashFile("cd-empty.tmp", "");
  auto o = diagnostics::sendCrashReportsFrom(folder, fixedNow(), env);
  EXPECT_EQ(o.result, "none");
  // The outcome counts the skipped file, while the stored count checked below stays 0.
  EXPECT_EQ(o.skipped, 1);
  const auto c = *state().crashes;
  EXPECT_TRUE(c.last_result.empty());
  EXPECT_EQ(c.skipped, 0);
}

TEST_F(CrashTexts, FoldersComeFromTheRegisteredClientPath) {
  auto dirs = diagnostics::crashDumpsDirs(env);
  // The registered path serves both the current and the previous client: one folder.
  EXPECT_EQ(dirs, (std::vector<std::string>{folder}));
  // Without the registered path the folders are derived from APPDATA, and the current and the
  // previous client now give two different ones.
  ASSERT_TRUE(reg::deleteValue(model::clientRegistryKeyFor(env.environment), "Path"));
  auto appData = base::getEnv("APPDATA");
  ASSERT_TRUE(appData);
  EXPECT_EQ(diagnostics::crashDumpsDirs(env),
            (std::vector<std::string>{*appData + "\\Dunmere\\zel2\\core.tmp", *appData + "\\Tavrin\\zel27\\core.tmp"}));
  model::launcherEnv beta = env;
  beta.environment = "beta";
  // The environment's name is appended to the client's folder.
  EXPECT_EQ(*diagnostics::clientDataDir(beta), *appData + "\\Dunmere\\zel2-beta");
}

TEST_F(CrashTexts, ThrottleLetsOneSendThroughPer900Seconds) {
  crashFile("cd1.tmp", "one");
  diagnostics::sendCrashReports(fixedNow(), env);
  EXPECT_EQ(server.requests().size(), 1u);
  crashFile("cd2.tmp", "two");
  diagnostics::sendCrashReports(fixedNow() + 899s, env);
  diagnostics::sendCrashReports(fixedNow() - 10s, env);  // a clock that went back waits as well
  EXPECT_EQ(server.requests().size(), 1u);
  // Exactly 900 seconds is enough, counted from the first send. Had the held-back call at 899
  // restarted the interval, this one would have to wait too.
  diagnostics::sendCrashReports(fixedNow() + 900s, env);
  EXPECT_EQ(server.requests().size(), 2u);
}

}  // namespace
