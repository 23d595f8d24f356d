// The shared texts of the window flows: step headlines, progress lines and detail lines in two
// languages, the installed summary and the pending-update answer over real state and manifest files.
#include "desktop/texts.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/fs.h"
#include "base/text.h"
#include "model/run.h"
#include "model/state.h"
#include "model/state_install.h"
#include "model/state_modules.h"
#include "i18n/catalog.h"
#include "support/run_env.h"
#include "support/testing.h"

namespace {

class Language : public ::testing::Test {
 protected:
  void TearDown() override { i18n::SetLanguage("en"); }
};

using DesktopTexts = Language;

TEST_F(DesktopTexts, StepTitlesAndHeadlines) {
  struct Case {
    const char* lang;
    std::string title;
    const char* version;
    const char* want;
  };
  i18n::SetLanguage("en");
  std::string downloadEn = desktop::stageStepTitle(model::progressStage::download());
  i18n::SetLanguage("ru");
  std::string stagingRu = desktop::stageStepTitle(model::progressStage::install());
  const Case cases[] = {
      {"en", downloadEn, "2.1.0", "Downloading the update: version 2.1.0"},
      {"ru", stagingRu, " 2.1.0 ", "Установка файлов: версия 2.1.0"},
      {"en", "  Switching version ", "", "Switching version"},  // blank version: the trimmed title
      {"en", "Switching version", "   ", "Switching version"},
      {"ru", "  ", "2.1.0", ""},                                // blank title: nothing
  };
  for (const auto& c : cases) {
    i18n::SetLanguage(c.lang);
    EXPECT_EQ(desktop::stepHeadline(c.title, c.version), c.want) << c.lang << " " << c.title;
  }

  i18n::SetLanguage("ru");
  EXPECT_EQ(desktop::stepTitle(desktop::updateStep::check), "Проверка обновлений");
  EXPECT_EQ(desktop::stepTitle(desktop::updateStep::activate), "Переключение версии");
  i18n::SetLanguage("en");
  EXPECT_EQ(desktop::stepTitle(desktop::updateStep::staging), "Installing files");
  // Stages are compared exactly.
  for (const char* other : {"check", "Download", " install", ""}) EXPECT_EQ(desktop::stageStepTitle(model::progressStage(other)), "") << other;
}

TEST_F(DesktopTexts, ProgressLine) {
  constexpr int64_t kMiB = 1048576;
  struct Case {
    const char* lang;
    const char* stage;
    int64_t done, total;
    const char* module;
    int item, items;
    const char* want;
  };
  const Case cases[] = {
      // every part, in both languages
      {"en", "download", 3 * kMiB + kMiB / 2, 10 * kMiB, "lang-de", 2, 5, "3.5 MB of 10.0 MB · package 2 of 5 · lang-de"},
      // the window writes the language's decimal separator
      {"ru", "download", 3 * kMiB + kMiB / 2, 10 * kMiB, "lang-de", 2, 5, "3,5 МБ из 10,0 МБ · пакет 2 из 5 · lang-de"},
      // sizes below a megabyte, and nothing done yet
      {"en", "download", 0, 512, "", 0, 0, "0 MB of 512 B"},
      {"ru", "download", 2048, 4096, "", 0, 0, "2 КБ из 4 КБ"},
      // no total: no "of" part; the module name is trimmed
      {"en", "download", 100, 0, "  chess  ", 1, 3, "package 1 of 3 · chess"},
      // "install" never has the "of" part, even with a total
      {"en", "install", 5, 10, "", 3, 4, "package 3 of 4"},
      {"ru", "install", 5, 10, "bot-reversi", 0, 4, "bot-reversi"},  // item 0: no package part
      {"en", "install", 5, 10, "", 1, 1, ""},                         // one item: no package part
      // other stages give nothing, whatever they carry
      {"en", "check", 1, 10, "chess", 1, 2, ""},
      {"en", "Download", 1, 10, "chess", 1, 2, ""},
      {"en", "", 1, 10, "chess", 1, 2, ""},
  };
  for (const auto& c : cases) {
    i18n::SetLanguage(c.lang);
    EXPECT_EQ(desktop::progressLine(model::progressStage(c.stage), c.done, c.total, c.module, c.item, c.items), c.want)
        << c.lang << " " << c.stage << " " << c.done << "/" << c.total;
  }
}

TEST(DetailLines, TrimsAndDropsBlankLines) {
  using Lines = std::vector<std::string>;
  EXPECT_EQ(desktop::detailLines({"", "  ", "\t\n"}), Lines{});
  EXPECT_EQ(desktop::detailLines({" b ", "", "a", "  c\t"}), (Lines{"b", "a", "c"}));
  EXPECT_EQ(desktop::detailLines({}), Lines{});
}

// --- over the state and the manifest -------------------------------------------------------------

class StateTexts : public Language {
 protected:
  testing_support::TempDir dir;
  model::launcherEnv env = testing_support::runEnv(dir.path());
  model::updateRun run;

  void writeState(const std::string& active, const std::vector<std::string>& installed) {
    (void)base::fs::removeFile(model::statePath(dir.path()));
    auto st = model::ensureState(env);
    ASSERT_TRUE(st) << st.error().message();
    st->state.install->active_version = active;
    st->state.modules->installed.clear();
    for (const auto& m : installed) st->state.modules->installed[m] = active;
    // Only the active version's directory: a blank active version is otherwise taken from the others.
    ASSERT_TRUE(base::fs::removeAll(dir / "versions"));
    if (std::string v = base::trimmed(active); !v.empty()) {
      ASSERT_TRUE(base::fs::mkdirAll(dir / ("versions/" + v)));
    }
    ASSERT_TRUE(model::saveState(dir.path(), st->state));
  }
  void unreadableState() { dir.write("state/state.json", R"({"schema_version": 7})"); }
};

TEST_F(StateTexts, InstalledSummary) {
  writeState("2.1.0", {});
  i18n::SetLanguage("en");
  EXPECT_EQ(desktop::installedSummary(env), "Version 2.1.0, modules: 0");

  writeState(" 2.1.0 ", {"chess", "lang-de", "bot-chess"});
  i18n::SetLanguage("ru");
  EXPECT_EQ(desktop::installedSummary(env), "Версия 2.1.0, модулей: 3");
}

TEST_F(StateTexts, InstalledSummaryIsEmptyWithoutAnActiveVersionOrState) {
  writeState("   ", {"chess"});
  EXPECT_EQ(desktop::installedSummary(env), "");
  unreadableState();
  EXPECT_EQ(desktop::installedSummary(env), "");
}

// The manifest offers 1.9.0 and 1.10.0 and recommends 1.10.0; its minimum is given per case.
std::string manifest(const std::string& minimum,
                     const std::string& versions = R"([{"version": "1.9.0", "status": "available"},
                                                       {"version": "1.10.0", "status": ""}])") {
  return R"({"schema_version": 1, "product": "zel-27", "channel": "stable",
  "client_version_status": "recommended_update", "minimum_allowed_version": ")" + minimum + R"(",
  "recommended_version": "1.10.0", "notify_interval_hours": 24,
  "available_versions": )" + versions + R"(, "packages": []})";
}

TEST_F(StateTexts, UpdatePendingByState) {
  struct Case {
    const char* name;
    const char* active;
    const char* minimum;
    bool pending;
  };
  const Case cases[] = {
      {"recommended version active", "1.10.0", "1.0.0", false},
      {"older version active: optional", "1.9.0", "1.0.0", true},
      {"below the minimum: required", "1.9.0", "1.10.0", true},
      {"nothing installed yet", "", "1.0.0", true},
  };
  for (const auto& c : cases) {
    writeState(c.active, {});
    env.manifestFile = dir.write("manifest.json", manifest(c.minimum));
    auto got = desktop::updatePendingByState(env, run);
    EXPECT_TRUE(got.known) << c.name;
    EXPECT_EQ(got.pending, c.pending) << c.name;
  }

  // Nothing active and nothing available: no target, so nothing is pending.
  writeState("", {});
  env.manifestFile = dir.write("manifest.json", manifest("", "[]"));
  auto none = desktop::updatePendingByState(env, run);
  EXPECT_TRUE(none.known);
  EXPECT_FALSE(none.pending);
}

TEST_F(StateTexts, UpdatePendingIsUnknownWithoutManifestOrState) {
  writeState("1.9.0", {});
  // No manifest file, no server address and no cache: nothing to decide from.
  env.manifestFile = dir / "no-such-manifest.json";
  auto noManifest = desktop::updatePendingByState(env, run);
  EXPECT_FALSE(noManifest.known);
  EXPECT_FALSE(noManifest.pending);

  env.manifestFile = dir.write("manifest.json", manifest("1.0.0"));
  unreadableState();
  auto noState = desktop::updatePendingByState(env, run);
  EXPECT_FALSE(noState.known);
  EXPECT_FALSE(noState.pending);
}

}  // namespace
