/*
 * Reads and writes .lnk files through the shell's COM link object, and reads product names from a
 * file's version resource. Both shortcut directions pass a lambda to withShellLink, which prepares
 * COM, creates the object, lends out its two interfaces and cleans up in reverse order. Writing
 * goes to a temporary file that is flushed, closed and then renamed over the shortcut. The version
 * reader uses no COM: it loads the resource into a buffer and looks the strings up in it.
 */
#include "selfmaint/shelllink.h"

#include <windows.h>
#include <objbase.h>
#include <objidl.h>
#include <shobjidl.h>
#include <winver.h>

#include <cstring>

#include "base/fs.h"
#include "base/text.h"
#include "base/winpath.h"
#include "selfmaint/paths.h"
#include "win/bind.h"

namespace selfmaint {

namespace {

const win::Proc<decltype(::CoInitializeEx)> pCoInitializeEx{L"ole32.dll", "CoInitializeEx"};
const win::Proc<decltype(::CoUninitialize)> pCoUninitialize{L"ole32.dll", "CoUninitialize"};
const win::Proc<decltype(::CoCreateInstance)> pCoCreateInstance{L"ole32.dll", "CoCreateInstance"};
const win::Proc<decltype(::GetFileVersionInfoSizeW)> pGetFileVersionInfoSizeW{L"version.dll", "GetFileVersionInfoSizeW"};
const win::Proc<decltype(::GetFileVersionInfoW)> pGetFileVersionInfoW{L"version.dll", "GetFileVersionInfoW"};
const win::Proc<decltype(::VerQueryValueW)> pVerQueryValueW{L"version.dll", "VerQueryValueW"};

// The SDK's identifiers, spelled out so that no GUID library is linked.
constexpr GUID kCLSIDShellLink = {0x00021401, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
// Each identifier must match the pointer type it is used with: the casts to void** below switch
// off the compiler's check.
constexpr GUID kIIDShellLinkW = {0x000214F9, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
constexpr GUID kIIDPersistFile = {0x0000010B, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

constexpr HRESULT kChangedMode = static_cast<HRESULT>(0x80010106);  // RPC_E_CHANGED_MODE

// The cast matters because failure codes are negative as signed numbers: -2147024891 prints as
// 0x80070005.
std::string hr(HRESULT h) { return fmt::format("0x{:08X}", static_cast<uint32_t>(h)); }

// Releases one interface pointer when the scope ends.
template <class I>
struct released {
  I* p = nullptr;
  ~released() {
    if (p != nullptr) p->Release();
  }
};

// The flag stays false until initialisation has succeeded, so the early error return does not
// uninitialise what was never initialised.
struct comScope {
  bool uninitialize = false;
  ~comScope() {
    if (uninitialize) pCoUninitialize();
  }
};

}  // namespace

base::Status withShellLink(const shellLinkOperation& operation) {
  // A std::thread is an operating-system thread already: the apartment stays with the caller's
  // thread for the whole scope.
  comScope com;
  HRESULT h = pCoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  // S_FALSE means COM was already initialised on this thread in the same mode; the call still
  // counts and needs its own CoUninitialize. With kChangedMode the thread keeps its other mode and
  // nothing was counted, so the work goes on without a matching call.
  if (h == S_OK || h == S_FALSE) {
    com.uninitialize = true;
  } else if (h != kChangedMode) {
    return base::errorf("CoInitializeEx: {}", hr(h));
  }
  // Declared after the COM scope so that they are released before it ends.
  released<IShellLinkW> link;
  h = pCoCreateInstance(kCLSIDShellLink, nullptr, CLSCTX_INPROC_SERVER, kIIDShellLinkW, reinterpret_cast<void**>(&link.p));
  if (FAILED(h) || link.p == nullptr) {
    // Cleared so that the destructor does not call Release on whatever a failed call may have left
    // there.
    link.p = nullptr;
    return base::errorf("создание объекта ярлыка: {}", hr(h));
  }
  // QueryInterface hands out a reference of its own, so this pointer is released separately,
  // before the link and before COM ends.
  released<IPersistFile> file;
  h = link.p->QueryInterface(kIIDPersistFile, reinterpret_cast<void**>(&file.p));
  if (FAILED(h) || file.p == nullptr) {
    file.p = nullptr;
    return base::errorf("интерфейс сохранения ярлыка: {}", hr(h));
  }
  // The pointers are only lent: both are released as soon as this returns, so the operation must
  // not keep them.
  return operation(link.p, file.p);
}

base::Result<std::string> readShortcutTarget(const std::string& shortcutPath) {
  std::wstring path = TRY(base::wideZ(shortcutPath));
  std::string target;
  // The lambda runs before withShellLink returns, so capturing the local variables by reference is
  // valid.
  TRY(withShellLink([&](IShellLinkW* link, IPersistFile* file) -> base::Status {
    HRESULT h = file->Load(path.c_str(), STGM_READ);
    if (FAILED(h)) return base::errorf("чтение ярлыка: {}", hr(h));
    wchar_t buf[MAX_PATH] = {};
    WIN32_FIND_DATAW found{};
    h = link->GetPath(buf, MAX_PATH, &found, SLGP_RAWPATH);
    // S_FALSE is the answer for a link without a file path; the zeroed buffer then yields "".
    if (h != S_OK && h != S_FALSE) return base::errorf("путь ярлыка: {}", hr(h));
    buf[MAX_PATH - 1] = L'\0';
    target = base::narrow(buf);
    return {};
  }));
  return target;
}

base::Status writeShortcut(const std::string& shortcutPath, const std::string& target, const std::string& description) {
  return writeShortcutWithArgs(shortcutPath, target, {}, description);
}

base::Status writeShortcutWithArgs(const std::string& shortcutPath, const std::string& target,
                                   const std::vector<std::string>& args, const std::string& description) {
  const std::string dir = base::winpath::dir(shortcutPath);
  TRY(base::fs::mkdirAll(dir));
  // The link is saved beside the shortcut and renamed over it: a shortcut the user starts the launcher
  // from is never left half-written. Temporaries of an earlier, interrupted save go first.
  (void)base::fs::removeStaleTemporaries(dir, {base::winpath::base(shortcutPath)});
  const std::string tmp = base::fs::uniqueTempPath(shortcutPath);
  std::wstring path = TRY(base::wideZ(tmp));
  std::wstring wtarget = TRY(base::wideZ(target));
  // The program starts in its own folder: for C:\Apps\a.exe this is C:\Apps.
  std::wstring workDir = TRY(base::wideZ(base::winpath::dir(target)));
  std::wstring wdescription = TRY(base::wideZ(description));
  std::wstring wargs = TRY(base::wideZ(quoteArgs(args)));
  return withShellLink([&](IShellLinkW* link, IPersistFile* file) -> base::Status {
    // The number only labels the error text: a failing SetPath is reported as method 20.
    auto step = [](int method, HRESULT h) -> base::Status {
      if (FAILED(h)) return base::errorf("настройка ярлыка (метод {}): {}", method, hr(h));
      return {};
    };
    // Until Save the settings live only in the link object, so a failure in these steps can return
    // without removing a file.
    TRY(step(kShellLinkSetPath, link->SetPath(wtarget.c_str())));
    TRY(step(kShellLinkSetWorkingDirectory, link->SetWorkingDirectory(workDir.c_str())));
    TRY(step(kShellLinkSetDescription, link->SetDescription(wdescription.c_str())));
    // The link object is new and has no arguments, so an empty list needs no call.
    if (!args.empty()) TRY(step(kShellLinkSetArguments, link->SetArguments(wargs.c_str())));
    HRESULT h = link->SetIconLocation(wtarget.c_str(), 0);
    if (FAILED(h)) return base::errorf("значок ярлыка: {}", hr(h));
    h = file->Save(path.c_str(), TRUE);
    // A failed save may leave a partial file behind, hence the removal.
    if (FAILED(h)) {
      (void)base::fs::removeFile(tmp);
      return base::errorf("сохранение ярлыка: {}", hr(h));
    }
    // On the disk before it takes the shortcut's name: the state records the shortcut as made.
    base::Status flushed = [&]() -> base::Status {
      // Inside this lambda TRY returns into flushed and not out of the writer, so that a failed
      // open, flush or close still reaches the removal of the temporary below.
      base::fs::File saved = TRY(base::fs::File::appendExclusive(tmp));
      TRY(saved.flush());
      // Closed before the rename, which an open handle on the file could block.
      return saved.close();
    }();
    if (!flushed) {
      (void)base::fs::removeFile(tmp);
      return base::errorf("сохранение ярлыка: {}", flushed.error());
    }
    // Up to this point only the temporary was written; the rename puts the finished link in the
    // place of the old one in a single step.
    if (auto placed = base::fs::rename(tmp, shortcutPath, base::fs::Replace::yes); !placed) {
      (void)base::fs::removeFile(tmp);
      return base::errorf("сохранение ярлыка: {}", placed.error());
    }
    return {};
  });
}

base::Result<fileProductInfo> readFileProductInfo(const std::string& path) {
  std::wstring wpath = TRY(base::wideZ(path));
  DWORD handle = 0;
  DWORD size = pGetFileVersionInfoSizeW(wpath.c_str(), &handle);
  if (size == 0) {
    // Read at once, before another call can overwrite the thread's last error.
    DWORD code = GetLastError();
    return base::winError(code, "сведений о версии нет: " + base::systemMessage(code));
  }
  // VerQueryValueW returns pointers into this buffer, not copies, so it has to stay alive and
  // unchanged until the last lookup.
  std::string buffer(size, '\0');
  if (!pGetFileVersionInfoW(wpath.c_str(), 0, size, buffer.data())) {
    DWORD code = GetLastError();
    return base::winError(code, "чтение сведений о версии: " + base::systemMessage(code));
  }
  void* data = nullptr;
  UINT len = 0;
  // One translation entry takes four bytes, a 16-bit language and a 16-bit code page. Only the
  // first entry is used; a shorter table is an error.
  if (!pVerQueryValueW(buffer.data(), L"\\VarFileInfo\\Translation", &data, &len) || data == nullptr || len < 4) {
    return base::Error("в файле нет таблицы языков сведений о версии");
  }
  uint16_t lang = 0, codePage = 0;
  std::memcpy(&lang, data, 2);
  std::memcpy(&codePage, static_cast<const char*>(data) + 2, 2);
  // The strings are filed under language and code page as four hexadecimal digits each: 0x0409 and
  // 0x04B0 give \StringFileInfo\040904b0\.
  const std::string prefix = fmt::format("\\StringFileInfo\\{:04x}{:04x}\\", lang, codePage);
  auto value = [&](const char* name) -> std::string {
    std::wstring key = base::wide(prefix + name);
    void* text = nullptr;
    UINT units = 0;
    // A missing value becomes "" and not an error, so a successful result may have empty fields.
    if (!pVerQueryValueW(buffer.data(), key.c_str(), &text, &units) || text == nullptr || units == 0) return "";
    const wchar_t* w = static_cast<const wchar_t*>(text);
    // The count can include the terminator, so the scan stops at the first zero and never passes
    // units: "1.2" stored in four units gives n = 3.
    size_t n = 0;
    while (n < units && w[n] != L'\0') ++n;
    return base::narrow(std::wstring_view(w, n));
  };
  return fileProductInfo{value("CompanyName"), value("ProductName"), value("ProductVersion")};
}

}  // namespace selfmaint
