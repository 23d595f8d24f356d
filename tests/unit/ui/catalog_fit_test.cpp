// Every text of the catalog, in every language, fits the element the window draws it in, measured
// with the window's own fonts: a button label in its button of the real rows (without "…"), a
// headline in its two rows, a detail line in the smallest detail area, the caption title, the footer
// with its check box, the language row and the account input box. Every key must be placed in this
// table, so a new text is checked as soon as it is added.
#include <windows.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/text.h"
#include "i18n/catalog.h"
#include "i18n/texts.h"
#include "ui/paint.h"
#include "ui/textfit.h"
#include "ui/window.h"
#include "win/win.h"

namespace {

enum class element {
  button,         // a button of the row: see kRows
  headline,       // the body's headline
  detail,         // a detail line (or a part of one)
  caption,        // the caption's title, with the environment's tags
  languageLabel,  // the label before the language box
  checkbox,       // the footer's check box label
  footer,         // the footer line
  inputPrompt,    // the account input box's prompt (one 372-pixel row, 15-pixel font)
  inputButton,    // a button of the account input box (100 pixels)
  part,           // a piece of other texts, checked inside them
  system,         // drawn and sized by Windows: menus, balloons, message boxes, the box's caption
};

// Every key by the element it is shown in.
const std::map<std::string, element>& elementOf() {
  using enum element;
  static const std::map<std::string, element> table = {
      {"tray.update.available", part}, {"tray.menu.open", system}, {"tray.menu.check", system},
      {"tray.menu.launch", system}, {"tray.menu.exit", system}, {"tray.hideHint", system},
      {"window.title", caption}, {"window.title.dev", part}, {"window.status.initial", headline},
      {"window.footer", footer}, {"window.footer.dev", footer}, {"window.createFailed", system},
      {"button.close", button}, {"button.retry", button}, {"button.launch", button}, {"button.update", button},
      {"button.launchAsIs", button}, {"button.cancel", button}, {"button.updateNow", button},
      {"button.remindLater", button}, {"button.skipVersion", button},
      {"authProfile.title", system}, {"authProfile.prompt", inputPrompt}, {"authProfile.launch", inputButton},
      {"autostart.checkbox", checkbox}, {"autostart.error.title", system}, {"autostart.error.text", system},
      {"language.label", languageLabel}, {"language.status", headline}, {"language.error.title", system},
      {"language.error.remember", system}, {"language.busy", detail}, {"language.installFailed", detail},
      {"language.keepPrevious", detail}, {"language.installed", detail}, {"language.alreadyInstalled", detail},
      {"step.check", headline}, {"step.download", headline}, {"step.staging", headline}, {"step.activate", headline},
      {"step.verify.ok", headline}, {"step.verify.done", headline}, {"step.verify", headline},
      {"step.repair", headline}, {"step.headline", headline},
      {"progress.ofTotal", detail}, {"progress.package", detail},
      {"status.preparing", headline}, {"status.waiting", headline}, {"status.waiting.detail", detail},
      {"status.busyGame", headline}, {"status.busyGame.notStarted", detail}, {"status.busyGame.postponed", detail},
      {"status.updatePostponed", headline}, {"status.updated", headline}, {"status.upToDate", headline},
      {"status.requiredMissing", headline}, {"status.checkFailed", headline}, {"status.checkFailed.detail", detail},
      {"net.refused", part}, {"net.broken", part}, {"net.timeout", part}, {"net.status", part},
      {"net.unreachable", part}, {"net.proxy", part},
      // Told alone as the failure's detail line, or as the reason of status.checkFailed.detail.
      {"net.secure", detail}, {"net.secure.untrusted", detail}, {"net.secure.date", detail}, {"net.secure.name", detail},
      {"net.secure.revoked", detail}, {"net.secure.invalid", detail}, {"net.secure.revocation", detail},
      {"net.viaProxy", part}, {"net.proxy.signIn", detail}, {"net.proxy.refused", detail}, {"net.notList", detail},
      {"net.notList.page", detail}, {"net.notPackage", detail}, {"net.notPackage.page", detail},
      {"status.clientStarted", headline}, {"status.agentIdle", headline},
      {"status.agentChannelFailed", headline}, {"status.agentChannelTaken", detail}, {"status.agentChannelDown", detail}, {"status.lastAttempt", detail},
      {"summary.installed", detail},
      {"selfupdate.wait.headline", headline}, {"selfupdate.wait.detail", detail},
      {"selfupdate.prepareFailed", headline}, {"selfupdate.launcherLost", headline},
      {"install.needed.headline", headline}, {"install.needed.detail", detail}, {"install.button", button},
      {"install.running", headline}, {"install.declined.headline", headline}, {"install.declined.detail", detail},
      {"install.skipped.headline", headline}, {"install.skipped.detail", detail}, {"install.failed.headline", headline},
      {"launcherNotice.outdated.headline", headline}, {"launcherNotice.outdated.detail", detail},
      {"launcherNotice.download", button},
      {"fail.badSignature", headline}, {"fail.minimumNetwork", headline}, {"fail.minimum", headline},
      {"fail.network", headline}, {"fail.secure", headline}, {"fail.unbuildable", headline}, {"fail.update", headline},
      {"fail.launch", headline}, {"fail.checkUpdates", headline}, {"fail.uninstall", headline},
      {"refusal.minimum.detail", detail}, {"refusal.notInstalled", headline}, {"refusal.noVersion.detail", detail},
      {"refusal.installing.detail", detail},
      {"running.headline", headline}, {"running.detail", detail}, {"running.hint", detail},
      {"exit.confirm.title", system}, {"exit.confirm.text", system},
      {"consent.download", detail}, {"consent.alreadyDownloaded", detail}, {"consent.available", headline},
      {"consent.downgrade", headline},
      {"check.busy", headline}, {"check.busy.detail", detail}, {"check.required.headline", headline},
      {"check.required.clientRunning", detail}, {"check.required.ready", detail},
      {"check.optional.clientRunning", detail}, {"check.optional.ready", detail},
      {"prompt.remindLater.headline", headline}, {"prompt.remindLater.detail", detail},
      {"prompt.skip.headline", headline}, {"prompt.skip.detail", detail},
      {"notify.available.title", system}, {"notify.available.text", system},
      {"notice.minimumUnknown", detail}, {"notice.minimumBelow", detail}, {"notice.verify.repaired", detail},
      {"notice.verify.diverged", detail}, {"notice.verify.unrepaired", detail},
      {"notice.verify.unrepairedNet", detail}, {"notice.verify.unrepairedReason", detail},
      {"notice.keptUserData", detail}, {"notice.launch.restored", detail},
      {"notice.cleanup.all", detail}, {"notice.cleanup.versions", detail},
      {"notice.cleanup.packages", detail}, {"notice.cleanup.failed", detail},
      {"uninstall.step.stop", headline}, {"uninstall.step.entryPoints", headline}, {"uninstall.step.files", headline},
      {"uninstall.step.cache", headline}, {"uninstall.step.state", headline},
      {"uninstall.answer.keep", button}, {"uninstall.answer.purge", button}, {"uninstall.answer.cancel", button},
      {"uninstall.question.title", headline}, {"uninstall.question.item", detail},
      {"uninstall.question.prompt", detail}, {"uninstall.outcome.nothing", headline},
      {"uninstall.outcome.done", headline}, {"uninstall.outcome.freed", headline},
      {"uninstall.outcome.root", detail}, {"uninstall.outcome.kept", detail}, {"uninstall.outcome.keptHint", detail},
      {"uninstall.outcome.packages", detail}, {"uninstall.outcome.foreign", detail},
      {"uninstall.outcome.selfDelete", detail}, {"uninstall.outcome.failures", detail},
      {"uninstall.outcome.unfinished", headline}, {"uninstall.outcome.unfinishedHint", detail},
      {"uninstall.title", caption},
      {"bytes.zero", part}, {"bytes.b", part}, {"bytes.kb", part}, {"bytes.mb", part}, {"bytes.decimal", part},
  };
  return table;
}

// The rows of buttons the window shows, the fullest first.
const std::vector<std::vector<std::string>> kRows = {
    {"button.update", "launcherNotice.download", "button.close", "button.launch"},  // final, all there
    {"button.update", "launcherNotice.download", "button.close", "button.retry"},
    {"button.update", "button.launchAsIs", "button.cancel"},                       // consent
    {"button.updateNow", "button.remindLater", "button.skipVersion"},              // update prompt
    {"install.button", "button.close"},                                             // install prompt
    {"uninstall.answer.keep", "uninstall.answer.purge", "uninstall.answer.cancel"},  // uninstall question
};

// The languages' own names, as the language box lists them.
const std::vector<std::string> kLanguageNames = {"English", "Français", "Deutsch", "Português", "Русский", "Español",
                                                 "Türkçe", "Italiano", "Nederlands", "Ελληνικά", "Български"};

// Long but real values for every placeholder, in the current language.
i18n::Args sampleArgs() {
  const std::string size = i18n::T("bytes.mb", {{"size", "1023" + i18n::T("bytes.decimal") + "9"}});
  const std::string path = "C:\\Users\\Player\\AppData\\Local\\Tavrin\\versions\\10.20.300\\profiles";
  return {{"version", "10.20.300"}, {"minimum", "10.20.300"}, {"installed", "10.20.300"}, {"current", "10.20.300"},
          {"name", "Nederlands"},   {"size", size},             {"done", size},           {"total", size},
          {"product", "Tavrin Online Games (beta)"},           {"count", "1000"},        {"item", "12"},
          {"items", "12"},          {"modules", "12"},          {"versions", "3"},        {"packages", "12"},
          {"marker", "profiles"},   {"path", path},             {"paths", path},          {"time", "23:59:59"},
          {"error", "connection refused"}, {"retry", i18n::T("button.retry")}, {"check", i18n::T("tray.menu.check")},
          {"keep", i18n::T("uninstall.answer.keep")}, {"step", i18n::T("step.download")},
          {"server", "updates.tavrin-games.example:8443"}, {"status", "503 Service Unavailable"},
          {"proxy", "proxy.corp.example:8080"},
          {"when", "2026-12-31 23:59"},
          {"reason", i18n::T("net.timeout", {{"server", "updates.tavrin-games.example:8443"}})}};
}

std::wstring wide(const std::string& s) { return base::wide(s); }

class CatalogFit : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    dc_ = win::CreateCompatibleDC(nullptr);
    ASSERT_TRUE(dc_);
  }
  void TearDown() override { i18n::SetLanguage("en"); }
  win::MemoryDC dc_;
};

TEST(CatalogFitTable, EveryKeyIsPlaced) {
  std::set<std::string> keys;
  for (const auto& e : i18n::textsEn()) {
    keys.emplace(e.key);
    EXPECT_TRUE(elementOf().count(std::string(e.key))) << "place the new key in this table: " << e.key;
  }
  for (const auto& [key, kind] : elementOf()) EXPECT_TRUE(keys.count(key)) << "no such key any more: " << key;
  std::set<std::string> inRows;
  for (const auto& row : kRows) inRows.insert(row.begin(), row.end());
  for (const auto& [key, kind] : elementOf()) {
    if (kind == element::button) {
      EXPECT_TRUE(inRows.count(key)) << "a button outside every row: " << key;
    }
  }
}

TEST_P(CatalogFit, EveryTextFitsItsElementInEveryLanguage) {
  const int dpi = GetParam();
  const int width = ui::scale(dpi, 520), height = ui::scale(dpi, 320), m = ui::scale(dpi, 20);
  ui::fontMeasure fonts(dc_.get(), dpi);
  for (const auto& lang : i18n::builtinLanguages()) {
    i18n::SetLanguage(lang.code);
    const i18n::Args args = sampleArgs();
    auto text = [&](const std::string& key) { return wide(i18n::T(key, args)); };
    for (const auto& [key, kind] : elementOf()) {
      SCOPED_TRACE(std::string(lang.code) + " " + key + ": " + i18n::T(key, args));
      switch (kind) {
        case element::headline: {
          EXPECT_FALSE(ui::fitHeadline(dpi, width, text(key), fonts).cut);
          if (key == "step.headline") {
            for (const char* step : {"step.check", "step.download", "step.staging", "step.activate"}) {
              i18n::Args withStep = args;
              withStep["step"] = i18n::T(step);
              EXPECT_FALSE(ui::fitHeadline(dpi, width, wide(i18n::T(key, withStep)), fonts).cut) << step;
            }
          }
          break;
        }
        case element::detail: {
          // The smallest detail area: below a two-row headline, above the bar, the language row and
          // the buttons.
          const int top = ui::headlineRect(dpi, width).top + 2 * fonts.pitch(ui::kHeadlineSize, ui::kNormalWeight) +
                          ui::scale(dpi, 4);
          const int bottom = ui::layoutBody(dpi, width, height, true, true).detailsBottom;
          EXPECT_FALSE(ui::fitDetails(dpi, width, top, bottom, {text(key)}, fonts).cut);
          if (key.starts_with("net.")) {
            // A request that went through a proxy names both, and a failed check is told as the reason
            // of status.checkFailed.detail.
            i18n::Args via = args;
            via["server"] = i18n::T("net.viaProxy", args);
            i18n::Args check = args;
            check["reason"] = i18n::T(key, via);
            for (const std::string& told : {check["reason"], i18n::T("status.checkFailed.detail", check)}) {
              EXPECT_FALSE(ui::fitDetails(dpi, width, top, bottom, {wide(told)}, fonts).cut) << told;
            }
          }
          break;
        }
        case element::caption: {
          // With the tags of the beta environment or of a development build.
          for (const std::string& tags :
               std::vector<std::string>{"", " [beta]", " [" + i18n::T("window.title.dev") + "]"}) {
            const std::string title = i18n::T(key) + tags;
            EXPECT_FALSE(ui::fitCaptionTitle(dpi, width, /*icon=*/true, wide(title), fonts).cut) << title;
          }
          break;
        }
        case element::languageLabel: {
          int widest = 0;
          for (const auto& n : kLanguageNames) widest = std::max(widest, fonts.width(ui::kButtonSize, 400, wide(n)));
          const int row = fonts.width(ui::kButtonSize, 400, text(key)) + ui::scale(dpi, 7) + widest +
                          ui::scale(dpi, 18) + 2 * ui::scale(dpi, 8);
          EXPECT_LE(row, width - 2 * m);
          break;
        }
        case element::checkbox:
        case element::footer: {
          // The footer holds both: the check box with its label, then the footer text.
          const int q = ui::scale(dpi, 13), gap = ui::scale(dpi, 7);
          const int label = fonts.width(ui::kFooterSize, 400, wide(i18n::T("autostart.checkbox")));
          for (const char* footer : {"window.footer", "window.footer.dev"}) {
            const int line = q + gap + label + gap + fonts.width(ui::kFooterSize, 400, text(footer));
            EXPECT_LE(line, width - 2 * m) << footer;
          }
          break;
        }
        case element::inputPrompt:
        case element::inputButton: {
          // The box is not scaled: its 15-pixel font, a 372-pixel prompt, 100-pixel buttons.
          ui::fontMeasure boxFont(dc_.get(), 96);
          const int room = kind == element::inputPrompt ? 372 : 100 - 12;
          EXPECT_LE(boxFont.width(15, 400, text(key)), room);
          if (kind == element::inputButton) {
            EXPECT_LE(boxFont.width(15, 400, text("button.cancel")), room);
          }
          break;
        }
        case element::button:
        case element::part:
        case element::system:
          break;
      }
    }
    for (const auto& keys : kRows) {
      std::vector<std::wstring> labels;
      for (const auto& k : keys) labels.push_back(text(k));
      auto row = ui::fitButtonRow(dpi, width, height, labels, fonts);
      ASSERT_EQ(row.size(), keys.size());
      EXPECT_GE(row.front().rect.left, m) << lang.code << " row of " << keys.front() << ": inside the window";
      for (size_t i = 0; i < keys.size(); ++i) {
        EXPECT_FALSE(row[i].label.cut) << lang.code << " " << keys[i] << ": " << i18n::T(keys[i]) << " in a row of "
                                       << keys.size();
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Dpi, CatalogFit, ::testing::Values(96, 144));

}  // namespace
