#include <regex>

#include "diagnostics/fixture.h"

namespace {

class Journal : public testing_support::ReportFixture {
 protected:
  void SetUp() override {
    ReportFixture::SetUp();
    path = clientData + "\\logs\\launcher.log";
  }
  std::string read(const std::string& p) {
    auto t = base::fs::readFile(p);
    return t ? *t : std::string("<missing>");
  }
  // A message whose whole line is exactly n bytes.
  std::string messageForLine(size_t n) {
    const size_t frame = diagnostics::journalText(base::now(), GetCurrentProcessId(), "info", "").size();
    return std::string(n - frame, 'm');
  }
  std::string path;
};

TEST_F(Journal, LineFormatAndTrimming) {
  diagnostics::openJournal(path);  // the "logs" folder does not exist yet
  diagnostics::journalf("info", "минидампы: найдено {}, \n", 3);
  diagnostics::journalf("warn", "  second\r\n");
  const std::string text = read(path);
  const std::string pid = std::to_string(GetCurrentProcessId());
  std::regex line(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] \[launcher\] \[pid )" + pid +
                  R"(\] \[info\] минидампы: найдено 3,\n\[[^\]]+\] \[launcher\] \[pid )" + pid + R"(\] \[warn\] second\n)");
  EXPECT_TRUE(std::regex_match(text, line)) << text;
}

TEST_F(Journal, LocalTimeWithMilliseconds) {
  clock->set(testing_support::fixedNow() + std::chrono::milliseconds(7));
  SYSTEMTIME utc{2026, 3, 0, 1, 12, 0, 0, 7}, local{};
  ASSERT_TRUE(SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local));
  const std::string want = fmt::format("[{:04}-{:02}-{:02} {:02}:{:02}:{:02}.007] [launcher] [pid 42] [error] x\n", local.wYear,
                                       local.wMonth, local.wDay, local.wHour, local.wMinute, local.wSecond);
  EXPECT_EQ(diagnostics::journalText(base::now(), 42, "error", "x"), want);
}

TEST_F(Journal, NothingBeforeOpeningOrForABlankEnvironment) {
  diagnostics::journalf("info", "lost");
  EXPECT_FALSE(base::fs::exists(clientData + "\\logs"));
  model::launcherEnv blank = env;
  blank.environment = " ";
  auto p = diagnostics::launcherLogPath(blank);
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, "");
  EXPECT_EQ(*diagnostics::launcherLogPath(env), path);
  diagnostics::openJournal(path);
  diagnostics::openJournal("");  // switched off again
  diagnostics::journalf("info", "lost too");
  EXPECT_FALSE(base::fs::exists(path));
}

TEST_F(Journal, RotatesOnlyWhenTheLimitWouldBeExceeded) {
  struct Case {
    size_t existing;
    bool rotated;
  } cases[] = {{1'048'500, true}, {1'048'476, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.existing);
    (void)base::fs::removeFile(path);
    root.write("client-data\\logs\\launcher.log.bak", "older backup");
    root.write("client-data\\logs\\launcher.log", std::string(c.existing, 'o'));
    diagnostics::openJournal(path);
    const std::string msg = messageForLine(100);
    diagnostics::journalf("info", "{}", msg);
    const std::string now = read(path);
    if (c.rotated) {
      EXPECT_EQ(now.size(), 100u);
      EXPECT_EQ(read(path + ".bak"), std::string(c.existing, 'o'));
    } else {
      EXPECT_EQ(now.size(), c.existing + 100);
      EXPECT_EQ(read(path + ".bak"), "older backup");
    }
  }
}

TEST_F(Journal, ALineLongerThanTheLimitIsStillWrittenWhole) {
  diagnostics::openJournal(path);
  const std::string big(diagnostics::kJournalLimit + 10, 'b');
  diagnostics::journalf("info", "{}", big);
  EXPECT_NE(read(path).find(big + "\n"), std::string::npos);
}

}  // namespace
