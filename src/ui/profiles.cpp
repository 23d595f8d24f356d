#include "ui/profiles.h"

#include <mutex>

#include "i18n/catalog.h"
#include "ui/window.h"
#include "win/inputbox.h"
#include "win/win.h"

namespace ui {

bool AuthProfileRequested() { return win::KeyDown(VK_CONTROL) && win::KeyDown(VK_MENU); }

std::pair<std::string, bool> Window::PickAuthProfile() {
  // The box is modal to the window: its loop must be the window's own.
  if (!keepsThreadRule("PickAuthProfile", true)) return {"", false};
  win::GdiObject<HFONT> font;
  {
    std::lock_guard lock(mu_);
    // The box's font is not scaled by the DPI.
    win::LOGFONT lf{};
    lf.lfHeight = -15;
    lf.lfWeight = FW_NORMAL;
    lf.lfCharSet = RUSSIAN_CHARSET;
    lf.lfQuality = CLEARTYPE_QUALITY;
    static_assert(FW_NORMAL == 400 && RUSSIAN_CHARSET == 204 && CLEARTYPE_QUALITY == 5);
    wcscpy_s(lf.lfFaceName, L"Segoe UI");
    font = win::CreateFontIndirect(&lf);
  }
  // The name comes back as typed; it is cleaned on its way to the client's command line.
  return win::InputBox(handle(), i18n::T("authProfile.title"), i18n::T("authProfile.prompt"), "",
                       i18n::T("authProfile.launch"), i18n::T("button.cancel"), font.get());
}

}  // namespace ui
