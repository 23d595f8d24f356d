// What the window shows, written for a test's eyes: with the test setting ZEL27_TEST_VIEW_FILE (a
// file path), the window writes its view to that file after every paint, show, hide, balloon and
// opening of the language list, so that a test or the screenshot tool waits for the view it means
// instead of guessing from pixels. Without the setting nothing is written.
#include <string>

#include "base/fs.h"
#include "base/json.h"
#include "base/json_file.h"
#include "base/test_settings.h"
#include "base/json_tree.h"
#include "base/text.h"
#include "ui/window.h"
#include "win/win.h"

namespace ui {

namespace {

const std::string& viewFilePath() {
  static const std::string path = base::testSettings()->viewFile;
  return path;
}

base::JSON rect(const RECT& r) { return base::JSON::array({r.left, r.top, r.right, r.bottom}); }
bool empty(const RECT& r) { return r.right <= r.left || r.bottom <= r.top; }

base::JSON rows(const std::vector<std::wstring>& rows) {
  base::JSON out = base::JSON::array();
  for (const auto& r : rows) out.push_back(base::narrow(r));
  return out;
}

}  // namespace

void Window::writeViewFile() {
  const std::string& path = viewFilePath();
  if (path.empty()) return;
  base::JSON v;
  v["sequence"] = ++viewSequence_;
  v["dpi"] = dpi_;
  RECT client{};
  if (HWND h = hwnd_.load()) win::GetClientRect(h, &client);
  v["client"] = rect(client);
  {
    std::lock_guard lock(mu_);
    v["hidden"] = hidden_;
    v["failed"] = failed_;
    v["headline"] = status_;
    v["details"] = details_;
    v["progress_value"] = progress_;
    base::JSON buttons = base::JSON::array();
    for (const auto& b : buttons_) {
      buttons.push_back({{"label", b->Label}, {"disabled", b->Disabled}, {"rect", rect(b->rect)}});
    }
    v["buttons"] = buttons;
    v["footer"] = footer_;
    v["checkbox"] = checkbox_ ? base::JSON{{"label", checkbox_->Label}, {"checked", checkboxChecked_},
                                           {"rect", rect(checkbox_->rect)}}
                              : base::JSON();
  }
  // What the last paint drew.
  const paintedView& p = painted_;
  v["headline_rows"] = rows(p.headline);
  v["detail_rows"] = rows(p.details);
  v["scroll"] = {{"offset", p.detailsFit.offset}, {"max", p.detailsFit.maxOffset}, {"page", p.detailsFit.page},
                 {"track", rect(p.scrollTrack)}};
  v["progress"] = p.progressShown ? base::JSON{{"rect", rect(p.progress)}, {"filled", p.progressFilled}} : base::JSON();
  v["language"] = empty(p.languageBox)
                      ? base::JSON()
                      : base::JSON{{"rect", rect(p.languageBox)}, {"shown", base::narrow(p.languageShown)}};
  v["language_list"] = empty(languageList_) ? base::JSON() : base::JSON{{"rect", rect(languageList_)}};
  v["footer_rect"] = rect(p.footerText);
  v["balloon"] = lastBalloon_;
  (void)base::writeJSONFileAtomic(path, v);
}

}  // namespace ui
