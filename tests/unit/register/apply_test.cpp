/*
 * Applies registration plans to the current user's registry hive and checks what is there
 * afterwards. The files a test creates in its temporary directory decide what BuildPlan puts into
 * the plan, so they have to exist before plan() is called. reg::Apply then writes the plan, and
 * single reads or whole-tree snapshots show the result. The cases cover repeated writes, sounds
 * the user picked, a failure in the middle of a plan, and removal.
 */
#include <windows.h>

#include <gtest/gtest.h>

#include <map>

#include "base/fs.h"
#include "base/text.h"
#include "register/apply.h"
#include "register/catalog.h"
#include "register/registry.h"
#include "support/testing.h"

namespace {

using testing_support::ScratchHKCU;
using testing_support::TempDir;

const std::string kRoot = "SOFTWARE\\Dunmere\\Zel2.live\\client";

// Every key and value below a key of the current user's hive: "sub\key|value" -> "type:data".
void snapshotInto(const std::wstring& key, const std::wstring& rel, std::map<std::string, std::string>& out) {
  HKEY h = nullptr;
  // An absent key adds nothing to the map, which is what lets hasKey tell it from a key without
  // values.
  if (RegOpenKeyExW(HKEY_CURRENT_USER, key.c_str(), 0, KEY_READ, &h) != ERROR_SUCCESS) return;
  // A marker for the key itself, so that a key with no values still shows up in the snapshot. The
  // top key has an empty rel and gives "|<key>".
  out[base::narrow(rel) + "|<key>"] = "";
  for (DWORD i = 0;; ++i) {
    // A value name has at most 16383 characters, plus the terminator.
    wchar_t name[16384];
    DWORD nameLen = 16384, type = 0, size = 0;
    // The first call passes no data buffer and only learns the size; the second one fetches the
    // bytes.
    if (RegEnumValueW(h, i, name, &nameLen, nullptr, &type, nullptr, &size) != ERROR_SUCCESS) break;
    std::string data(size, '\0');
    // nameLen is both input and output: the first call left the name's length in it, which doesn't
    // count the terminator, so the buffer's capacity must be set again.
    nameLen = 16384;
    RegEnumValueW(h, i, name, &nameLen, nullptr, &type, reinterpret_cast<BYTE*>(data.data()), &size);
    out[base::narrow(rel) + "|" + base::narrow(std::wstring_view(name, nameLen))] = std::to_string(type) + ":" + data;
  }
  std::vector<std::wstring> subs;
  for (DWORD i = 0;; ++i) {
    // A key name has at most 255 characters, plus the terminator.
    wchar_t name[256];
    DWORD nameLen = 256;
    if (RegEnumKeyExW(h, i, name, &nameLen, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    subs.emplace_back(name, nameLen);
  }
  RegCloseKey(h);
  // The names were collected first, so this key's handle is already closed when the recursion
  // starts and open handles don't pile up with depth.
  for (const auto& s : subs) snapshotInto(key + L"\\" + s, rel + L"\\" + s, out);
}
std::map<std::string, std::string> snapshot(const std::string& key) {
  std::map<std::string, std::string> out;
  // An empty string, not L"": GCC 12 reads the one-character literal's copy as out of bounds (-Warray-bounds).
  snapshotInto(base::wide(key), std::wstring(), out);
  return out;
}

// An absent value and an empty one both give "" here; where the difference matters, the tests read
// the second member of readString.
std::string value(const std::string& key, const std::string& name = "") { return reg::readString(key, name).first; }
// True also for a key that holds nothing, because of the marker entry.
bool hasKey(const std::string& key) { return !snapshot(key).empty(); }

// Holds what each test starts from: the catalog, a layout that points into the temporary
// directory, and the scratch hive.
class Apply : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = reg::LoadCatalog();
    ASSERT_TRUE(c);
    catalog = *c;
    layout = reg::Layout{dir / "versions\\2.7.1", dir.path(), "beta", "zel3x-beta", "zel3x-beta"};
  }
  // Built anew on every call, so files added or removed since the last call change the next plan.
  reg::Plan plan() const { return reg::BuildPlan(catalog, layout); }
  ScratchHKCU hive;
  TempDir dir;
  reg::Catalog catalog;
  reg::Layout layout;
};

// Covers a full write, a second write that must change nothing, and the loss of a key once its
// file is gone.
TEST_F(Apply, WritesThePlanAndTwiceGivesTheSameContent) {
  dir.write("versions/2.7.1/ZELChessDll.gm", "x");
  dir.write("versions/2.7.1/CPM/Cardello/cardello.hcpm", "x");
  dir.write("versions/2.7.1/CPM/Cardello/cardellor.hcpm", "x");
  dir.write("versions/2.7.1/zelshell.exe", "x");
  ASSERT_TRUE(base::fs::mkdirAll(dir / "versions/2.7.1/Portal/Dunmere"));
  dir.write("Media/KRVCheck.wav", "x");
  dir.write("Media/dooropen.wav", "x");
  ASSERT_TRUE(reg::setValues(kRoot, {{"ClientOwn", "kept"}}));
  ASSERT_TRUE(reg::setValues(reg::ClientKey(kRoot, "hearts"), {{"Name", "stale"}}));  // its file is gone

  ASSERT_TRUE(reg::Apply(kRoot, plan()));
  std::string vdir = dir / "versions\\2.7.1";
  EXPECT_EQ(value(kRoot, "InstallRoot"), vdir);
  EXPECT_EQ(value(kRoot, "Environment"), "beta");
  EXPECT_EQ(value(kRoot, "Profile"), "zel3x-beta");
  EXPECT_EQ(value(kRoot, "ClientOwn"), "kept");  // the client's own values stay
  EXPECT_EQ(value(kRoot + "\\chess", "GameModule"), "ZELChessDll.gm");
  EXPECT_EQ(value(kRoot + "\\chess", "RoomType"), "8");
  EXPECT_EQ(value(kRoot + "\\chess", "Path"), vdir);
  EXPECT_EQ(value(kRoot + "\\CardelloR", "BotModule"), "cardellor.hcpm");
  EXPECT_EQ(value(kRoot + "\\CardelloR", "ServerBot"), "3");
  EXPECT_EQ(value(kRoot + "\\CardelloR", "Path"), vdir + "\\CPM\\Cardello");
  EXPECT_EQ(value(kRoot + "\\portal_0", "Logo"), "ZELLogo.bmp");
  EXPECT_FALSE(hasKey(kRoot + "\\hearts"));
  EXPECT_EQ(value("Software\\Classes\\zel3x-beta"), "URL:ZEL3X-BETA Protocol");
  // This value is empty, so only the found flag proves it was written.
  EXPECT_TRUE(reg::readString("Software\\Classes\\zel3x-beta", "URL Protocol").second);
  EXPECT_EQ(value("Software\\Classes\\zel3x-beta\\shell\\open\\command"),
            "\"" + vdir + "\\zelshell.exe\" --profile=zel3x-beta \"%1\"");
  EXPECT_EQ(value(reg::SoundSchemeKey("KRVCheck")), dir / "Media\\KRVCheck.wav");
  EXPECT_EQ(value(reg::SoundLabelKey("KRVCheck")), "Шах");
  EXPECT_EQ(value(reg::SoundSchemeKey("KRVEnterChat")), dir / "Media\\dooropen.wav");
  EXPECT_FALSE(hasKey(reg::SoundSchemeKey("KRVMyMove")));  // no file: not written

  // Three trees are compared: the client key, the protocol class and the sound events. Types and
  // raw bytes count too, so a value rewritten with another type would differ.
  auto first = std::make_tuple(snapshot(kRoot), snapshot("Software\\Classes\\zel3x-beta"), snapshot("AppEvents"));
  ASSERT_TRUE(reg::Apply(kRoot, plan()));
  EXPECT_EQ(std::make_tuple(snapshot(kRoot), snapshot("Software\\Classes\\zel3x-beta"), snapshot("AppEvents")), first);

  // a module whose file went away loses its key on the next registration
  ASSERT_TRUE(base::fs::removeFile(dir / "versions/2.7.1/CPM/Cardello/cardellor.hcpm"));
  ASSERT_TRUE(reg::Apply(kRoot, plan()));
  EXPECT_FALSE(hasKey(kRoot + "\\CardelloR"));
  // Both modules share a folder, so losing one file must not take the other module's key along.
  EXPECT_TRUE(hasKey(kRoot + "\\Cardello"));
}

// A current sound is replaced only if it is absent, blank or names a file that doesn't exist. A
// path to an existing file stays exactly as written, even when its case differs or it contains a
// variable.
TEST_F(Apply, SoundsTheUserChoseStay) {
  std::string planned = dir.write("Media/KRVCheck.wav", "x");
  std::string other = dir.write("mine/own.wav", "x");
  std::string deleted = dir / "mine/deleted.wav";
  struct {
    const char* name;
    // nullopt means the key is not created at all, unlike a blank string, which is written.
    std::optional<std::string> current;
    std::string after;
  } cases[] = {
      {"absent", std::nullopt, planned},
      {"blank", std::string("  "), planned},
      {"same path in another case", base::asciiUpper(planned), base::asciiUpper(planned)},
      {"another existing file", other, other},
      {"a file that no longer exists", deleted, planned},
      {"an existing file named through a variable", std::string("%ZEL27_TEST_MEDIA%\\own.wav"), "%ZEL27_TEST_MEDIA%\\own.wav"},
  };
  // With this set, "%ZEL27_TEST_MEDIA%\own.wav" leads to the existing mine/own.wav. Apply has to
  // expand it to find the file, yet leave the unexpanded text in place.
  SetEnvironmentVariableW(L"ZEL27_TEST_MEDIA", base::wide(dir / "mine").c_str());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts without sound keys; otherwise the sound written for the previous case would
    // count as the user's choice.
    ASSERT_TRUE(reg::deleteTree("AppEvents"));
    if (c.current) {
      ASSERT_TRUE(reg::setValues(reg::SoundSchemeKey("KRVCheck"), {{"", *c.current}}));
    }
    ASSERT_TRUE(reg::setValues(reg::SoundLabelKey("KRVCheck"), {{"", "old label"}}));
    ASSERT_TRUE(reg::Apply(kRoot, plan()));
    EXPECT_EQ(value(reg::SoundSchemeKey("KRVCheck")), c.after);
    EXPECT_EQ(value(reg::SoundLabelKey("KRVCheck")), "Шах");  // the label is always written
  }
  SetEnvironmentVariableW(L"ZEL27_TEST_MEDIA", nullptr);
}

// Apply works in a fixed order and returns the first error without undoing earlier writes:
// modules, deletion of missing modules, protocol, sounds.
TEST_F(Apply, StopsAtTheFirstFailure) {
  dir.write("versions/2.7.1/ZELChessDll.gm", "x");
  dir.write("versions/2.7.1/zelshell.exe", "x");
  dir.write("Media/KRVCheck.wav", "x");
  ASSERT_TRUE(reg::setValues(reg::ClientKey(kRoot, "hearts"), {{"Name", "stale"}}));
  reg::Plan p = plan();
  std::string tooLong(300, 'k');  // a key name the registry refuses
  // Chess is the only module with a file here, so the refused entry at index 1 comes directly
  // after it: one module is written before the failure.
  p.Modules.insert(p.Modules.begin() + 1, reg::ModuleEntry{tooLong, {{"Name", "x"}}, "x"});
  auto s = reg::Apply(kRoot, p);
  ASSERT_FALSE(s);
  EXPECT_TRUE(base::startsWith(s.error().message(), "запись модуля " + tooLong + ": создание ключа ")) << s.error().message();
  // The Windows code stays reachable through the error even though the message has a prefix put
  // before it.
  EXPECT_EQ(base::winCode(s.error()), std::optional<uint32_t>(ERROR_INVALID_PARAMETER));
  // written before the failure: the root values and the first module; nothing after it
  EXPECT_TRUE(hasKey(kRoot + "\\chess"));
  // The stale key survives because deletions come after the module writes.
  EXPECT_TRUE(hasKey(kRoot + "\\hearts"));
  EXPECT_FALSE(hasKey("Software\\Classes\\zel3x-beta"));
  EXPECT_FALSE(hasKey(reg::SoundSchemeKey("KRVCheck")));

  // Each entry breaks one later stage, and the message prefix shows which stage reported it.
  struct {
    std::function<void(reg::Plan&)> spoil;
    std::string prefix;
  } later[] = {
      {[&](reg::Plan& q) { q.Missing.push_back(tooLong); }, "удаление модуля " + tooLong + ": "},
      {[&](reg::Plan& q) { q.ProtocolScheme = tooLong; }, "протокол " + tooLong + ": "},
      {[&](reg::Plan& q) { q.Sounds.push_back(reg::SoundEntry{tooLong, "", dir / "Media\\KRVCheck.wav"}); }, "звук " + tooLong + ": "},
  };
  for (const auto& c : later) {
    // A fresh plan per case, so that only the stage under test fails and the ones before it
    // succeed.
    reg::Plan q = plan();
    c.spoil(q);
    auto err = reg::Apply(kRoot, q);
    ASSERT_FALSE(err) << c.prefix;
    EXPECT_TRUE(base::startsWith(err.error().message(), c.prefix)) << err.error().message();
  }
}

TEST_F(Apply, RemoveDeletesTheClientAndItsSounds) {
  dir.write("versions/2.7.1/ZELChessDll.gm", "x");
  dir.write("Media/KRVCheck.wav", "x");
  ASSERT_TRUE(reg::Apply(kRoot, plan()));
  // Neighbours that belong to another program. Labels of all programs lie side by side under
  // EventLabels, so Remove may delete only those of its own events, not the parent key.
  ASSERT_TRUE(reg::setValues("AppEvents\\Schemes\\Apps\\Other\\Evt\\.current", {{"", "keep"}}));
  ASSERT_TRUE(reg::setValues("AppEvents\\EventLabels\\OtherEvt", {{"", "keep"}}));
  ASSERT_TRUE(reg::Remove(kRoot, catalog));
  EXPECT_FALSE(hasKey(kRoot));
  EXPECT_FALSE(hasKey(reg::kSoundAppKey));
  EXPECT_FALSE(hasKey(reg::SoundLabelKey("KRVCheck")));
  EXPECT_EQ(value("AppEvents\\Schemes\\Apps\\Other\\Evt\\.current"), "keep");
  EXPECT_EQ(value("AppEvents\\EventLabels\\OtherEvt"), "keep");
  EXPECT_TRUE(reg::Remove(kRoot, catalog));  // nothing left: still success
}

}  // namespace
