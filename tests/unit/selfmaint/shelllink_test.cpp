/*
 * Checks that shortcuts written by selfmaint read back as intended, and that company and product
 * names are found in an executable's version resource. The shortcut tests work on .lnk files in a
 * TempDir and read them through readLink, which asks the shell's own object for the fields, or
 * through readShortcutTarget, the code under test. The version tests build resource bytes with
 * node, textValue and versionInfo, and exeWithVersion puts them into a copy of the running test
 * program, so readFileProductInfo meets a real executable.
 */
#include "selfmaint/shelllink.h"

#include "selfmaint/paths.h"

#include <windows.h>
#include <objbase.h>
#include <objidl.h>
#include <shobjidl.h>

#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/process.h"
#include "base/text.h"
#include "support/testing.h"
#include "win/bind.h"

namespace {

using testing_support::TempDir;

struct linkFields {
  std::string target, args, workDir, description, icon;
  // Starts at -1 so that an expected index of 0 shows the shell really reported one.
  int iconIndex = -1;
};

// Reads a shortcut back through the shell's own link object, field by field.
base::Result<linkFields> readLink(const std::string& path) {
  linkFields f;
  std::wstring wpath = base::wide(path);
  TRY(selfmaint::withShellLink([&](IShellLinkW* link, IPersistFile* file) -> base::Status {
    if (FAILED(file->Load(wpath.c_str(), STGM_READ))) return base::Error("load");
    wchar_t buf[1024] = {};
    // SLGP_RAWPATH asks for the path as stored, with environment variables left unexpanded.
    link->GetPath(buf, 1024, nullptr, SLGP_RAWPATH);
    f.target = base::narrow(buf);
    // Emptied before each further call: a getter that fails without touching the buffer then gives
    // an empty field instead of the previous field's text.
    buf[0] = 0;
    link->GetArguments(buf, 1024);
    f.args = base::narrow(buf);
    buf[0] = 0;
    link->GetWorkingDirectory(buf, 1024);
    f.workDir = base::narrow(buf);
    buf[0] = 0;
    link->GetDescription(buf, 1024);
    f.description = base::narrow(buf);
    buf[0] = 0;
    link->GetIconLocation(buf, 1024, &f.iconIndex);
    f.icon = base::narrow(buf);
    return {};
  }));
  return f;
}

TEST(Shortcut, WrittenWithArgumentsReadsBack) {
  TempDir dir;
  std::string target = dir.write("Program Files\\Tavrin\\zel27-launcher.exe", "MZ");
  std::string lnk = dir / "Start Menu\\Tavrin\\Tavrin Online Games (beta).lnk";  // folder does not exist yet
  // Of the four arguments just the last holds a space, so it alone is expected in quotes on the
  // stored line.
  ASSERT_TRUE(selfmaint::writeShortcutWithArgs(lnk, target, {"-env", "beta", "--autostart", "a b"},
                                               "Tavrin Online Games (beta)"));
  auto f = readLink(lnk);
  ASSERT_TRUE(f) << f.error().message();
  // samePath instead of string equality, since the shell may spell the same path differently.
  EXPECT_TRUE(selfmaint::samePath(f->target, target)) << f->target;
  EXPECT_EQ(f->args, R"(-env beta --autostart "a b")");
  EXPECT_TRUE(selfmaint::samePath(f->workDir, dir / "Program Files\\Tavrin")) << f->workDir;
  EXPECT_EQ(f->description, "Tavrin Online Games (beta)");
  EXPECT_TRUE(selfmaint::samePath(f->icon, target)) << f->icon;
  EXPECT_EQ(f->iconIndex, 0);

  auto t = selfmaint::readShortcutTarget(lnk);
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_TRUE(selfmaint::samePath(*t, target)) << *t;
}

TEST(Shortcut, RewriteReplacesTargetAndDropsArguments) {
  TempDir dir;
  std::string oldTarget = dir.write("Old\\zelshell.exe", "MZ");
  std::string newTarget = dir.write("Launcher\\zel27-launcher.exe", "MZ");
  std::string lnk = dir / "Tavrin Online Games.lnk";
  ASSERT_TRUE(selfmaint::writeShortcutWithArgs(lnk, oldTarget, {"/min"}, "old"));
  // Written over the first link and without arguments: neither /min nor the old description may
  // survive. The Cyrillic text also checks the way to UTF-16 and back.
  ASSERT_TRUE(selfmaint::writeShortcut(lnk, newTarget, "Игры Таврина"));
  auto f = readLink(lnk);
  ASSERT_TRUE(f) << f.error().message();
  EXPECT_TRUE(selfmaint::samePath(f->workDir, dir / "Launcher")) << f->workDir;
  EXPECT_EQ(f->args, "");
  EXPECT_EQ(f->description, "Игры Таврина");
  auto t = selfmaint::readShortcutTarget(lnk);
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_TRUE(selfmaint::samePath(*t, newTarget)) << *t;
}

TEST(Shortcut, LinkWithoutFilePathReadsAsEmptyTarget) {
  TempDir dir;
  std::string lnk = dir / "empty.lnk";
  std::wstring wlnk = base::wide(lnk);
  // No path is set before saving, so the file is a valid link that points at nothing. That must
  // read as success with an empty target, unlike a file that cannot be loaded.
  ASSERT_TRUE(selfmaint::withShellLink([&](IShellLinkW* link, IPersistFile* file) -> base::Status {
    link->SetDescription(L"no path");
    if (FAILED(file->Save(wlnk.c_str(), TRUE))) return base::Error("save");
    return {};
  }));
  auto t = selfmaint::readShortcutTarget(lnk);
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(*t, "");
}

TEST(Shortcut, UnreadableFileGivesLoadError) {
  TempDir dir;
  std::string junk = dir.write("junk.lnk", "this is not a shell link");
  for (const std::string& p : {junk, dir / "missing.lnk"}) {
    auto t = selfmaint::readShortcutTarget(p);
    ASSERT_FALSE(t) << p;
    EXPECT_TRUE(base::startsWith(t.error().message(), "чтение ярлыка: 0x")) << t.error().message();
    // Exactly eight hex digits follow the prefix, for instance 80070002. Both sizes count UTF-8
    // bytes, so the Cyrillic letters cancel out.
    EXPECT_EQ(t.error().message().size(), std::string("чтение ярлыка: 0x").size() + 8);
  }
}

TEST(Shortcut, WorksOnThreadsOfEitherApartment) {
  static const win::Proc<decltype(::CoInitializeEx)> pCoInitializeEx{L"ole32.dll", "CoInitializeEx"};
  static const win::Proc<decltype(::CoUninitialize)> pCoUninitialize{L"ole32.dll", "CoUninitialize"};
  TempDir dir;
  std::string target = dir.write("app\\x.exe", "MZ");
  for (DWORD model : {DWORD(COINIT_MULTITHREADED), DWORD(COINIT_APARTMENTTHREADED)}) {
    std::string lnk = dir / fmt::format("m{}.lnk", model);
    std::string got, err;
    // A thread cannot switch its apartment model while it is initialised, so each model gets a
    // fresh thread. The join comes before the strings captured by reference are checked or go out
    // of scope.
    std::thread([&] {
      pCoInitializeEx(nullptr, model);
      auto w = selfmaint::writeShortcut(lnk, target, "d");
      if (!w) err = w.error().message();
      auto t = selfmaint::readShortcutTarget(lnk);
      if (t) {
        got = *t;
      } else {
        err = t.error().message();
      }
      pCoUninitialize();
    }).join();
    EXPECT_EQ(err, "") << model;
    EXPECT_TRUE(selfmaint::samePath(got, target)) << model << " " << got;
  }
}

// --- version resources, made by the test on a copy of its own executable ---------------------

// One VS_VERSIONINFO-style node: length, value length, type, key, padding, value, children.
std::string node(const std::wstring& key, const std::string& value, uint16_t valueLength, bool text,
                 const std::string& children = "") {
  // Pads relative to this node's own start. That matches alignment in the whole resource as long
  // as each node itself begins at a multiple of 4.
  auto align = [](std::string& s) {
    while (s.size() % 4) s.push_back('\0');
  };
  std::string out(6, '\0');
  out.append(reinterpret_cast<const char*>(key.c_str()), (key.size() + 1) * 2);
  align(out);
  out += value;
  align(out);
  out += children;
  // The length is known only now, so the six header bytes were reserved as zeros and are filled
  // here. For Translation: 6 + 24 bytes of key, padded to 32, plus a 4-byte value gives 36.
  uint16_t len = static_cast<uint16_t>(out.size()), type = text ? 1 : 0;
  std::memcpy(out.data(), &len, 2);
  std::memcpy(out.data() + 2, &valueLength, 2);
  std::memcpy(out.data() + 4, &type, 2);
  return out;
}

std::string textValue(const std::wstring& key, const std::wstring& value) {
  std::string bytes(reinterpret_cast<const char*>(value.c_str()), (value.size() + 1) * 2);
  // For text the value length counts characters with the closing zero, not bytes: "TAVRIN
  // Interactive" gives 19, while its value takes 38 bytes.
  std::string n = node(key, bytes, static_cast<uint16_t>(value.size() + 1), true);
  while (n.size() % 4) n.push_back('\0');
  return n;
}

std::string versionInfo(bool withTranslation) {
  VS_FIXEDFILEINFO fixed{};
  fixed.dwSignature = 0xFEEF04BD;
  fixed.dwStrucVersion = 0x00010000;
  std::string strings = textValue(L"CompanyName", L"TAVRIN Interactive") + textValue(L"ProductName", L"Зел Клиент");
  // The table's name is the hex form of the language pair stored under Translation below; the two
  // must agree or the strings are not found.
  std::string table = node(L"040904b0", "", 0, true, strings);
  std::string children = node(L"StringFileInfo", "", 0, true, table);
  if (withTranslation) {
    uint16_t tr[2] = {0x0409, 0x04b0};
    std::string var = node(L"Translation", std::string(reinterpret_cast<const char*>(tr), 4), 4, false);
    children += node(L"VarFileInfo", "", 0, true, var);
  }
  return node(L"VS_VERSION_INFO", std::string(reinterpret_cast<const char*>(&fixed), sizeof fixed), sizeof fixed,
              false, children);
}

// A copy of this test program, with the given version resource (none when empty).
std::string exeWithVersion(const TempDir& dir, const std::string& name, const std::string& info) {
  auto self = base::executablePath();
  // EXPECT, not ASSERT, because gtest's ASSERT macros need a function that returns void.
  EXPECT_TRUE(self);
  std::string path = dir / name;
  EXPECT_TRUE(CopyFileW(base::wide(*self).c_str(), base::wide(path).c_str(), FALSE));
  // TRUE drops the resources the copy brought along, so with an empty info the file has no version
  // resource at all.
  HANDLE h = BeginUpdateResourceW(base::wide(path).c_str(), TRUE);
  EXPECT_NE(h, nullptr);
  if (!info.empty()) {
    std::string data = info;
    EXPECT_TRUE(UpdateResourceW(h, RT_VERSION, MAKEINTRESOURCEW(1), MAKELANGID(LANG_NEUTRAL, SUBLANG_NEUTRAL),
                                data.data(), static_cast<DWORD>(data.size())));
  }
  // FALSE commits the queued changes; TRUE would discard them.
  EXPECT_TRUE(EndUpdateResourceW(h, FALSE));
  return path;
}

TEST(FileProductInfo, NamesFromTheFirstTranslation) {
  TempDir dir;
  std::string exe = exeWithVersion(dir, "zelshell.exe", versionInfo(true));
  auto info = selfmaint::readFileProductInfo(exe);
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(info->company, "TAVRIN Interactive");
  EXPECT_EQ(info->product, "Зел Клиент");
}

TEST(FileProductInfo, MissingResourceOrTranslationTable) {
  TempDir dir;
  auto none = selfmaint::readFileProductInfo(exeWithVersion(dir, "plain.exe", ""));
  ASSERT_FALSE(none);
  EXPECT_TRUE(base::startsWith(none.error().message(), "сведений о версии нет: ")) << none.error().message();

  // The strings are present here and just the language pair is missing, which must give its own
  // message instead of a guessed table.
  auto noTable = selfmaint::readFileProductInfo(exeWithVersion(dir, "notable.exe", versionInfo(false)));
  ASSERT_FALSE(noTable);
  EXPECT_EQ(noTable.error().message(), "в файле нет таблицы языков сведений о версии");

  auto missing = selfmaint::readFileProductInfo(dir / "absent.exe");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::startsWith(missing.error().message(), "сведений о версии нет: "));
}

}  // namespace
