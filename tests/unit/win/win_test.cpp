// The Windows API layer: binding, the text and wait policies, icons, and the kernel objects and
// window messages as two real processes see them.
#include "win/win.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/error.h"
#include "base/fs.h"
#include "base/text.h"
#include "support/peer.h"
#include "support/testing.h"

namespace {

using namespace std::chrono_literals;
using testing_support::Peer;

std::string uniqueName(const std::string& what) {
  static int n = 0;
  return "Local\\zel27-wintest-" + what + "-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(++n);
}

// --- binding ---------------------------------------------------------------------------------------

TEST(Bind, CallsTheSystemFunction) {
  static const win::Proc<decltype(::GetCurrentThreadId)> proc{L"kernel32.dll", "GetCurrentThreadId"};
  EXPECT_TRUE(proc.available());
  EXPECT_EQ(proc(), ::GetCurrentThreadId());
}

TEST(Bind, MissingFunctionOrLibraryPanicsOnCall) {
  static const win::Proc<decltype(::GetCurrentThreadId)> noFunction{L"kernel32.dll", "Zel27NoSuchFunction"};
  static const win::Proc<decltype(::GetCurrentThreadId)> noLibrary{L"zel27-no-such-library.dll", "GetCurrentThreadId"};
  for (const auto* p : {&noFunction, &noLibrary}) {
    EXPECT_FALSE(p->available());
    try {
      (*p)();
      ADD_FAILURE() << "no panic for " << p->name();
    } catch (const base::Panic& panic) {
      EXPECT_NE(panic.message.find(p->name()), std::string::npos) << panic.message;
      EXPECT_NE(panic.message.find(base::narrow(p->library())), std::string::npos) << panic.message;
    }
  }
}

TEST(Bind, FirstBindingKeepsTheCallersLastError) {
  // CreateMutex reads the last error right after its call; binding must not be what set it.
  static const win::Proc<decltype(::GetTickCount64)> fresh{L"kernel32.dll", "GetTickCount64"};
  SetLastError(1234);
  EXPECT_TRUE(fresh.available());
  EXPECT_EQ(GetLastError(), 1234u);
}

TEST(Bind, LoadsLibrariesOnlyFromTheSystemDirectory) {
  // A DLL of that name beside the test binary (the application directory) is not picked up.
  wchar_t sys[MAX_PATH];
  GetSystemDirectoryW(sys, MAX_PATH);
  std::wstring planted = testing_support::binaryDir() + L"\\zel27-planted.dll";
  ASSERT_TRUE(CopyFileW((std::wstring(sys) + L"\\msimg32.dll").c_str(), planted.c_str(), FALSE));
  HMODULE control = LoadLibraryW(L"zel27-planted.dll");  // the ordinary search finds it
  EXPECT_NE(control, nullptr);
  EXPECT_EQ(win::systemLibrary(L"zel27-planted.dll"), nullptr);
  if (control != nullptr) FreeLibrary(control);
  DeleteFileW(planted.c_str());
}

// --- constants the SDK gives as pointers ------------------------------------------------------------

TEST(Constants, MatchTheSdk) {
  EXPECT_EQ(win::broadcastWindow(), HWND_BROADCAST);
  EXPECT_EQ(reinterpret_cast<HWND>(win::kHwndTopmost), HWND_TOPMOST);
  EXPECT_EQ(reinterpret_cast<HWND>(win::kHwndNoTopmost), HWND_NOTOPMOST);
  EXPECT_EQ(MAKEINTRESOURCEW(win::kIdcArrow), IDC_ARROW);
  EXPECT_EQ(MAKEINTRESOURCEW(win::kRtGroupIcon), RT_GROUP_ICON);
  EXPECT_EQ(reinterpret_cast<DPI_AWARENESS_CONTEXT>(win::kDpiAwarenessPerMonitorV2),
            DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);
  static_assert(win::RGB(214, 122, 12) == 0x0C7AD6);
  static_assert(sizeof(win::NOTIFYICONDATA) == 976 && sizeof(win::WNDCLASSEX) == 80 && sizeof(win::TRACKMOUSEEVENT) == 24);
}

// --- copyUTF16, SetTip, SetBalloon --------------------------------------------------------------

std::wstring units(const wchar_t* field, size_t n) { return std::wstring(field, n); }

TEST(CopyUTF16, CutsAtTheLastIndexAndKeepsWhatLiesBehind) {
  struct Case {
    const char* name;
    std::string text;
    size_t expectUnits;  // converted units that arrive (without the terminator)
  };
  const std::string emoji = "\xF0\x9F\x98\x80";  // one code point, two UTF-16 units
  std::string emojis;
  for (int i = 0; i < 70; ++i) emojis += emoji;
  const Case cases[] = {
      {"200 characters", std::string(200, 'a'), 127},
      {"exactly 127", std::string(127, 'b'), 127},
      {"128 is one too many", std::string(128, 'c'), 127},
      {"short", "ab", 2},
      {"empty", "", 0},
      {"Cyrillic counts units, not bytes", "Загрузчик", 9},
      {"140 units of surrogate pairs", emojis, 127},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    win::NOTIFYICONDATA n;
    std::fill(std::begin(n.szTip), std::end(n.szTip), L'x');
    n.SetTip(c.text);
    std::wstring want = base::wide(c.text).substr(0, c.expectUnits);
    EXPECT_EQ(units(n.szTip, c.expectUnits), want);
    EXPECT_EQ(n.szTip[c.expectUnits], L'\0');
    // Behind the terminator the old units stay.
    for (size_t i = c.expectUnits + 1; i < 128; ++i) ASSERT_EQ(n.szTip[i], L'x') << i;
  }
}

TEST(CopyUTF16, TextWithAZeroCharacterLeavesTheFieldAlone) {
  win::NOTIFYICONDATA n;
  n.SetTip("old tip");
  n.SetTip(std::string("new\0tip", 7));
  EXPECT_STREQ(n.szTip, L"old tip");
  n.SetBalloon("title", "text");
  n.SetBalloon(std::string("t\0", 2), std::string("x\0y", 3));
  EXPECT_STREQ(n.szInfoTitle, L"title");
  EXPECT_STREQ(n.szInfo, L"text");
}

TEST(CopyUTF16, BalloonFieldsHave64And256Units) {
  win::NOTIFYICONDATA n;
  n.SetBalloon(std::string(100, 't'), std::string(300, 'b'));
  EXPECT_EQ(std::wcslen(n.szInfoTitle), 63u);
  EXPECT_EQ(std::wcslen(n.szInfo), 255u);
  EXPECT_EQ(n.cbSize, 976u);
}

// --- waits -------------------------------------------------------------------------------------------

TEST(Wait, DurationBecomesWholeMillisecondsCutTowardZero) {
  struct Case {
    std::chrono::nanoseconds in;
    uint32_t ms;
  };
  const Case cases[] = {
      {-5s, 0},
      {0ns, 0},
      {999us, 0},
      {1900us, 1},
      {2s, 2000},
      // Longer than 32 bits of milliseconds: the longest finite wait, never a wrapped short one
      // nor INFINITE.
      {std::chrono::milliseconds(0xFFFFFFFFLL), win::kLongestWait},
      {std::chrono::hours(24 * 60), win::kLongestWait},
  };
  for (const auto& c : cases) EXPECT_EQ(win::detail::waitMilliseconds(c.in), c.ms) << c.in.count();
}

// A negative duration reaches Windows as a wait of 0 ms (the table above), neither the five seconds nor
// a wrapped wait: an event that is not set gives "not signalled" without a wait.
TEST(Wait, NegativeDurationDoesNotWait) {
  win::Handle e = win::CreateEvent(uniqueName("neg"));
  ASSERT_TRUE(e);
  EXPECT_FALSE(win::WaitForSingleObject(e.get(), -5s));
}

// --- wrappers that must call nothing -----------------------------------------------------------

TEST(NoCall, NullHandlesEmptyBytesAndUnconvertibleNames) {
  const std::string bad("a\0b", 3);
  SetLastError(4321);  // any Windows call below would change it
  win::CloseHandle(nullptr);
  win::ForceForeground(nullptr);
  EXPECT_FALSE(win::CreateIconFromResource({}, 16, 16));
  EXPECT_EQ(win::RegisterWindowMessage(bad), 0u);
  win::createdMutex m = win::CreateMutex(bad);
  EXPECT_FALSE(m.handle);
  EXPECT_FALSE(m.alreadyExisted);
  EXPECT_FALSE(win::MutexExists(bad));
  EXPECT_FALSE(win::CreateEvent(bad));
  EXPECT_EQ(GetLastError(), 4321u);
}

// --- icons -------------------------------------------------------------------------------------------

TEST(Icons, ModuleWithoutIconGroupGivesNothing) {
  // The test binary carries no icon group.
  EXPECT_TRUE(win::firstResourceName(win::GetModuleHandle(), RT_GROUP_ICON).empty());
  EXPECT_FALSE(win::LoadAppIcon(32));
}

// The launcher executable, loaded as an image resource (its code does not run).
HMODULE loadAsResource(const std::wstring& path) {
  return LoadLibraryExW(path.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
}

TEST(Icons, FirstIconGroupOfAModuleLoadsAtTheAskedSize) {
  HMODULE m = loadAsResource(testing_support::binaryDir() + L"\\zel27-launcher.exe");
  ASSERT_NE(m, nullptr);
  win::resourceName name = win::firstResourceName(m, RT_GROUP_ICON);
  EXPECT_TRUE(name.isID());
  EXPECT_EQ(name.id(), 1u);
  for (int size : {16, 32, 48}) {
    win::Icon icon = win::LoadModuleIcon(m, size);
    ASSERT_TRUE(icon) << size;
    ICONINFO info{};
    ASSERT_TRUE(GetIconInfo(icon.get(), &info));
    BITMAP bm{};
    GetObjectW(info.hbmColor ? info.hbmColor : info.hbmMask, sizeof(bm), &bm);
    EXPECT_EQ(bm.bmWidth, size);
    if (info.hbmColor) DeleteObject(info.hbmColor);
    if (info.hbmMask) DeleteObject(info.hbmMask);
  }
  FreeLibrary(m);
}

TEST(Icons, StringNamedIconGroupOutlivesTheEnumeration) {
  // The system's string for a named resource lives only during the enumeration callback; the name
  // must be copied out for LoadImage to use it afterwards.
  testing_support::TempDir dir;
  std::wstring copy = base::wide(dir / "named.exe");
  std::wstring launcher = testing_support::binaryDir() + L"\\zel27-launcher.exe";
  ASSERT_TRUE(CopyFileW(launcher.c_str(), copy.c_str(), FALSE));
  // The group directory of icon group 1, added again under a string name (string names come first).
  HMODULE src = loadAsResource(launcher);
  ASSERT_NE(src, nullptr);
  HRSRC group = FindResourceW(src, MAKEINTRESOURCEW(1), RT_GROUP_ICON);
  ASSERT_NE(group, nullptr);
  std::string bytes(static_cast<const char*>(LockResource(LoadResource(src, group))), SizeofResource(src, group));
  FreeLibrary(src);
  HANDLE upd = BeginUpdateResourceW(copy.c_str(), FALSE);
  ASSERT_NE(upd, nullptr);
  ASSERT_TRUE(UpdateResourceW(upd, RT_GROUP_ICON, L"APPICON", MAKELANGID(LANG_NEUTRAL, SUBLANG_NEUTRAL), bytes.data(),
                              static_cast<DWORD>(bytes.size())));
  ASSERT_TRUE(EndUpdateResourceW(upd, FALSE));

  HMODULE m = loadAsResource(copy);
  ASSERT_NE(m, nullptr);
  win::resourceName name = win::firstResourceName(m, RT_GROUP_ICON);
  EXPECT_FALSE(name.isID());
  EXPECT_EQ(name.text(), L"APPICON");
  EXPECT_TRUE(win::LoadModuleIcon(m, 32));
  FreeLibrary(m);
}

TEST(Icons, IconFromImageBytes) {
  // The 16x16 image of the launcher's icon file: bytes 38..38+1128 (see its directory entry).
  auto file = base::fs::readFile(testing_support::sourcePath("src/app/zel27-launcher.ico"));
  ASSERT_TRUE(file) << file.error().message();
  const auto* p = reinterpret_cast<const uint8_t*>(file->data());
  uint32_t size = 0, offset = 0;
  std::memcpy(&size, p + 6 + 8, 4);
  std::memcpy(&offset, p + 6 + 12, 4);
  ASSERT_LE(offset + size, file->size());
  win::Icon icon = win::CreateIconFromResource(std::span<const uint8_t>(p + offset, size), 16, 16);
  EXPECT_TRUE(icon);
}

// --- DPI and text measuring ------------------------------------------------------------------------

TEST(Dpi, FallsBackTo96) {
  static const win::Proc<decltype(::GetDpiForWindow)> missing{L"user32.dll", "Zel27NoGetDpiForWindow"};
  EXPECT_EQ(win::detail::dpiForWindow(missing, nullptr), 96u);
  // The function exists but answers 0 for no window.
  EXPECT_EQ(win::GetDpiForWindow(nullptr), 96u);
}

TEST(Text, MeasuresOneLineAndWrappedText) {
  win::MemoryDC dc = win::CreateCompatibleDC(nullptr);
  ASSERT_TRUE(dc);
  int one = win::MeasureTextWidth(dc.get(), "W");
  int four = win::MeasureTextWidth(dc.get(), "WWWW");
  EXPECT_GT(one, 0);
  EXPECT_GT(four, 3 * one);
  int lineHeight = win::MeasureText(dc.get(), "W", 1000);
  EXPECT_GT(lineHeight, 0);
  // Word-wrapped into a column one word wide, three words take three lines.
  EXPECT_GE(win::MeasureText(dc.get(), "WW WW WW", 2 * one + 1), 3 * lineHeight);
  EXPECT_EQ(win::MeasureTextWidth(dc.get(), std::string("a\0b", 3)), 0);
}

// --- kernel objects and messages across two processes --------------------------------------------

TEST(TwoProcesses, SecondCreateMutexSeesAlreadyExisted) {
  std::string name = uniqueName("mutex");
  Peer first({"mutex", name});
  ASSERT_EQ(first.line(), "created");
  win::createdMutex second = win::CreateMutex(name);
  EXPECT_TRUE(second.handle);
  EXPECT_TRUE(second.alreadyExisted);

  win::createdMutex fresh = win::CreateMutex(uniqueName("fresh"));
  EXPECT_TRUE(fresh.handle);
  EXPECT_FALSE(fresh.alreadyExisted);
}

TEST(TwoProcesses, MutexExistsOnlyWhileAHolderRemains) {
  std::string name = uniqueName("exists");
  Peer holder({"mutex", name});
  ASSERT_EQ(holder.line(), "created");
  EXPECT_TRUE(win::MutexExists(name));
  // MutexExists itself keeps no handle: after the last holder closed, the name is gone.
  EXPECT_EQ(holder.command("close"), "closed");
  EXPECT_FALSE(win::MutexExists(name));
  EXPECT_FALSE(win::MutexExists(uniqueName("never")));
}

TEST(TwoProcesses, ManualResetEventStaysSignalledUntilReset) {
  std::string name = uniqueName("event");
  Peer peer({"event", name});
  ASSERT_EQ(peer.line(), "ready");
  win::Handle mine = win::CreateEvent(name);  // opens the peer's event
  ASSERT_TRUE(mine);
  EXPECT_FALSE(win::WaitForSingleObject(mine.get(), 0ms));
  ASSERT_EQ(peer.command("set"), "set");
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(win::WaitForSingleObject(mine.get(), 100ms)) << i;
  win::ResetEvent(mine.get());
  EXPECT_FALSE(win::WaitForSingleObject(mine.get(), 50ms));
  ASSERT_EQ(peer.command("set"), "set");
  EXPECT_TRUE(win::WaitForSingleObject(mine.get(), 1s));
  ASSERT_EQ(peer.command("reset"), "reset");
  EXPECT_FALSE(win::WaitForSingleObject(mine.get(), 0ms));
}

TEST(TwoProcesses, RegisteredMessageHasOneIdEverywhere) {
  std::string name = "ZelLauncherWinTest." + std::to_string(GetCurrentProcessId());
  Peer peer({"message", name});
  std::string theirs = peer.line();
  UINT mine = win::RegisterWindowMessage(name);
  EXPECT_GE(mine, 0xC000u);
  EXPECT_EQ(theirs, std::to_string(mine));
  EXPECT_NE(win::RegisterWindowMessage(name + ".other"), mine);
}

TEST(TwoProcesses, BroadcastShowRequestReachesHiddenWindow) {
  if (!testing_support::windowsAvailable()) GTEST_SKIP() << "no display: windows cannot be made here";
  std::string show = "ZelLauncherShowWindow.wintest-" + std::to_string(GetCurrentProcessId());
  std::string shownName = uniqueName("shown");
  win::Handle shown = win::CreateEvent(shownName);
  ASSERT_TRUE(shown);
  Peer peer({"window", show, shownName});
  ASSERT_EQ(peer.line(), "ready");
  EXPECT_FALSE(win::WaitForSingleObject(shown.get(), 0ms));
  win::PostMessage(win::broadcastWindow(), win::RegisterWindowMessage(show), 0, 0);
  EXPECT_TRUE(win::WaitForSingleObject(shown.get(), 5s));
  EXPECT_EQ(peer.line(), "shown");
}

}  // namespace
