/*
 * Checks how settings of an old installation are taken from the registry and from its profile
 * folders into the launcher state. The fixture points the client key and APPDATA at test locations
 * and fixes the clock, then puts them back afterwards. A test first seeds registry values, folders
 * or stored preferences, then calls run(), which yields the printed JSON or the error text. The
 * document is compared with the state read back from disk, because both have to tell the same
 * story about what was imported, kept and where it came from.
 */
#include "selfmaint/legacy_settings.h"

#include <windows.h>

#include <functional>
#include <optional>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/json.h"
#include "base/text.h"
#include "base/time.h"
#include "model/args.h"
#include "model/state.h"
#include "model/state_legacy_import.h"
#include "model/state_preferences.h"
#include "support/stdout_capture.h"
#include "support/run_env.h"
#include "support/test_clock.h"
#include "support/testing.h"
#include "base/json_tree.h"

namespace {

using testing_support::ScratchHKCU;
using testing_support::TempDir;

// Relative to HKEY_CURRENT_USER, as the registry calls need it. Expected source texts put the hive
// name in front.
const std::string kClient = "SOFTWARE\\Dunmere\\Zel2.live\\client";

// The registry wants the size in bytes with the terminating null included: "ru" is two characters
// plus the null, so 6 bytes. A failed assertion leaves only this helper, and the calling test
// continues.
void setText(const std::string& key, const char* name, const std::string& value) {
  std::wstring v = base::wide(value);
  ASSERT_EQ(RegSetKeyValueW(HKEY_CURRENT_USER, base::wide(key).c_str(), base::wide(name).c_str(), REG_SZ, v.c_str(),
                            static_cast<DWORD>((v.size() + 1) * 2)),
            ERROR_SUCCESS);
}

// Stores a binary number, unlike setText. The import has to accept both kinds, and the tests mix
// them under the same keys.
void setDword(const std::string& key, const char* name, DWORD value) {
  ASSERT_EQ(RegSetKeyValueW(HKEY_CURRENT_USER, base::wide(key).c_str(), base::wide(name).c_str(), REG_DWORD, &value,
                            sizeof value),
            ERROR_SUCCESS);
}

class LegacySettings : public ::testing::Test {
 protected:
  void SetUp() override {
    auto t = base::parseRFC3339("2026-03-14T10:15:00Z");
    ASSERT_TRUE(t);
    clock.emplace(*t);
    // The client key is a setting outside the fixture, so the old value is saved before it is
    // replaced; otherwise later tests in the process would read the key used here.
    savedKey_ = model::clientRegistryKey();
    model::setClientRegistryKey(kClient);
    wchar_t buf[32768];
    DWORD n = GetEnvironmentVariableW(L"APPDATA", buf, 32768);
    // On success the length excludes the null, and the largest possible variable fits the buffer.
    // Zero leaves the optional empty, and TearDown then passes a null pointer, which removes the
    // variable instead of setting it to an empty text.
    if (n > 0 && n < 32768) savedAppData_ = std::wstring(buf, n);
    // Keeps profiles of the user who runs the tests out of the folder search. The directory is not
    // created here, so by default the search finds nothing in it.
    SetEnvironmentVariableW(L"APPDATA", base::wide(dir / "AppData\\Roaming").c_str());
    env = testing_support::runEnv(dir / "root");
  }
  void TearDown() override {
    clock.reset();
    model::setClientRegistryKey(savedKey_);
    SetEnvironmentVariableW(L"APPDATA", savedAppData_ ? savedAppData_->c_str() : nullptr);
  }
  std::optional<testing_support::TestClock> clock;

  std::pair<base::JSON, std::string> run() {
    testing_support::CaptureStdout out;
    auto s = selfmaint::runImportLegacySettings(env);
    std::string text = out.text();
    if (!s) return {base::JSON(), s.error().message()};
    base::JSON j = base::JSON::parse(text, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << text;
    return {j, ""};
  }
  model::launcherState state() {
    auto st = model::readStandState(env.rootDir);
    EXPECT_TRUE(st && st->has_value());
    return st && st->has_value() ? **st : model::launcherState{};
  }
  // An empty directory below "profiles" is enough to count as a profile; its name is the nickname.
  void profile(const std::string& base, const std::string& nick) {
    ASSERT_TRUE(base::fs::mkdirAll(base::winpath::join({base, "profiles", nick})));
  }

  ScratchHKCU hkcu;
  TempDir dir;
  model::launcherEnv env;
  std::string savedKey_;
  std::optional<std::wstring> savedAppData_;
};

TEST_F(LegacySettings, NothingFoundIsAnErrorAndWritesNothing) {
  auto [doc, err] = run();
  EXPECT_EQ(err,
            "legacy settings sources are not detected; provide -legacy-data-root or run on Windows with legacy HKCU "
            "available");
  // The state must be readable even after a refused import, and the empty time shows that the
  // import was not recorded in it.
  EXPECT_EQ(state().legacy_import->imported_at, "");
}

TEST_F(LegacySettings, RegistryValuesFillOnlyWhatIsUnset) {
  {
    auto loaded = model::ensureState(env);
    ASSERT_TRUE(loaded);
    // Stored before the run, so the registry's LastNick meets a value that is already set. It must
    // lose and appear under kept_keys instead of imported_keys.
    loaded->state.preferences->last_nick = "Stored";
    ASSERT_TRUE(model::saveState(env.rootDir, loaded->state));
  }
  setText(kClient, "LastNick", "FromRegistry");
  setText(kClient, "CurrentLang", "  ru  ");
  setText(selfmaint::kLegacyClientFallbackKey, "LastDomain", "old.example");  // only in the old key
  setText(selfmaint::kLegacyClientFallbackKey, "CurrentLang", "de");          // the client key wins
  // Zero is a real value, not a missing one: it has to arrive as "0" for the number and as "false"
  // for the switch.
  setDword(kClient, "HotKey", 0);
  setDword(kClient, "UseHotKey", 0);
  // the profile settings key follows the stored nick, not the registry's
  setDword(kClient + "\\Profiles\\Stored\\Shell\\Settings", "TimeoutAway", 15);
  // A switch may also be stored as text with blanks around it; " 1 " is trimmed and read as true.
  setText(kClient + "\\Profiles\\Stored\\Shell\\Settings", "UseLeftMouseClick", " 1 ");
  setDword(kClient + "\\Profiles\\FromRegistry\\Shell\\Settings", "TimeoutAway", 99);

  auto [doc, err] = run();
  ASSERT_EQ(err, "");
  EXPECT_EQ(doc["imported_keys"], base::JSON::parse(R"(["current_lang","hot_key","last_domain","timeout_away",
                                                        "use_hot_key","use_left_mouse_click"])"));
  EXPECT_EQ(doc["imported_values"], base::JSON::parse(R"({"current_lang":"ru","hot_key":"0","last_domain":"old.example",
      "timeout_away":"15","use_hot_key":"false","use_left_mouse_click":"true"})"));
  EXPECT_EQ(doc["kept_keys"], base::JSON::parse(R"(["last_nick"])"));
  const std::string hk = "HKEY_CURRENT_USER\\" + kClient;
  // Sources are joined with semicolons in alphabetical order. LastDomain is named under the client
  // key although its value came from the fallback key, and LastNick is absent because its value
  // was not used.
  EXPECT_EQ(doc["registry_source"], hk + "\\CurrentLang;" + hk + "\\HotKey;" + hk + "\\LastDomain;" + hk +
                                        "\\Profiles\\Stored\\Shell\\Settings\\TimeoutAway;" + hk +
                                        "\\Profiles\\Stored\\Shell\\Settings\\UseLeftMouseClick;" + hk + "\\UseHotKey");
  EXPECT_EQ(doc["legacy_data_root"], "");
  EXPECT_EQ(doc["profile_count"], 0);

  model::preferencesState p = *state().preferences;
  EXPECT_EQ(p.last_nick, "Stored");
  EXPECT_EQ(p.current_lang, "ru");
  EXPECT_EQ(p.last_domain, "old.example");
  // Comparing with a filled optional tells a stored zero from a preference that was left unset,
  // which a plain comparison with a default would blur.
  EXPECT_EQ(p.hot_key, std::optional<int64_t>(0));
  EXPECT_EQ(p.use_hot_key, std::optional<bool>(false));
  EXPECT_EQ(p.timeout_away, std::optional<int64_t>(15));
  EXPECT_EQ(p.use_left_mouse_click, std::optional<bool>(true));
  model::legacyImportState li = *state().legacy_import;
  EXPECT_EQ(li.imported_at, "2026-03-14T10:15:00Z");
  EXPECT_EQ(li.registry_source, doc["registry_source"]);

  std::vector<std::string> keys;
  for (auto it = doc.begin(); it != doc.end(); ++it) keys.push_back(it.key());
  // The printed key order is fixed. The kept_keys entry is in the list only because one value was
  // kept in this run.
  EXPECT_EQ(keys, (std::vector<std::string>{"state_path", "legacy_root", "legacy_data_root", "registry_source",
                                            "imported_at", "imported_keys", "imported_values", "kept_keys",
                                            "selected_profile", "profile_count", "profiles", "preferences"}));
}

TEST_F(LegacySettings, FallbackNickIsRecordedUnderTheClientKey) {
  setText(selfmaint::kLegacyClientFallbackKey, "LastNick", "Olga");
  auto [doc, err] = run();
  ASSERT_EQ(err, "");
  EXPECT_EQ(doc["imported_values"]["last_nick"], "Olga");
  EXPECT_EQ(doc["registry_source"], "HKEY_CURRENT_USER\\" + kClient + "\\LastNick");
  // With nothing kept, the key is left out altogether rather than printed as an empty array.
  EXPECT_FALSE(doc.contains("kept_keys"));
}

// With no nick in the state or the registry, the first profile supplies it. Directories are
// ordered without regard to case, so "alice" precedes "Bob", although by character code the
// capital would come first.
TEST_F(LegacySettings, NickFromProfilesWhenNoneIsKnown) {
  std::string data = dir / "OldData";
  profile(data, "Bob");
  profile(data, "alice");
  // The spelling differs between the two files to show that only their presence matters. The text
  // file beside the profiles must not be counted as one.
  dir.write("OldData\\profiles\\alice\\OPTIONS.C", "o");
  dir.write("OldData\\profiles\\alice\\Player.cdb", "p");
  dir.write("OldData\\profiles\\not-a-profile.txt", "x");
  // read only with a nick known before the profiles are looked at
  setDword(kClient + "\\Profiles\\alice\\Shell\\Settings", "TimeoutAway", 5);
  env.args->legacyDataRoot = data;
  auto [doc, err] = run();
  ASSERT_EQ(err, "");
  EXPECT_EQ(doc["legacy_data_root"], data);
  EXPECT_EQ(doc["selected_profile"], "alice");
  // The key differs from the usual last_nick, so a reader can tell a nick taken from a folder from
  // one found in the registry.
  EXPECT_EQ(doc["imported_keys"], base::JSON::parse(R"(["last_nick_from_profiles"])"));
  EXPECT_EQ(doc["imported_values"], base::JSON::parse(R"({"last_nick_from_profiles":"alice"})"));
  EXPECT_EQ(doc["profile_count"], 2);
  // Doubled braces are literal braces to fmt. The paths go through a JSON dump, which adds the
  // quotes and escapes the backslashes; inserted raw they would make the expected text invalid.
  EXPECT_EQ(doc["profiles"], base::JSON::parse(fmt::format(
                                 R"([{{"nickname":"alice","path":{},"has_options":true,"has_nickname_cache":false,"has_player_db":true}},
                                     {{"nickname":"Bob","path":{},"has_options":false,"has_nickname_cache":false,"has_player_db":false}}])",
                                 base::JSON(data + "\\profiles\\alice").dump(), base::JSON(data + "\\profiles\\Bob").dump())));
  EXPECT_EQ(doc["registry_source"], "");
  model::launcherState s = state();
  EXPECT_EQ(s.preferences->last_nick, "alice");
  // The value 5 exists under alice's key, but the nick became known too late for it to be read, so
  // the registry source above is empty too.
  EXPECT_FALSE(s.preferences->timeout_away.has_value());
  EXPECT_EQ(s.legacy_import->selected_profile, "alice");
  EXPECT_EQ(std::vector<std::string>(s.legacy_import->imported_keys),
            std::vector<std::string>{"last_nick_from_profiles"});
}

// The rows pin which candidate wins when several exist: a legacy root or a registry Path that
// holds profiles is taken before the application-data folder, and a Path without profiles gives
// way to it.
TEST_F(LegacySettings, DataFolderSearchOrder) {
  struct row {
    const char* name;
    std::function<void()> setup;
    std::string wantFolder;
    std::string wantSource;  // registry_source of the run
  };
  const std::string hk = "HKEY_CURRENT_USER\\" + kClient;
  const std::string appData = dir / "AppData\\Roaming\\Tavrin\\zel27";
  const row rows[] = {
      {"registry Path without profiles: the application-data folder",
       [&] {
         dir.write("RegPath\\readme.txt", "x");
         setText(kClient, "Path", dir / "RegPath");
         profile(appData, "p1");
       },
       appData, ""},
      {"registry Path with profiles",
       [&] {
         profile(dir / "RegPath2", "p1");
         // Blanks and a trailing backslash surround the value, yet the reported folder is the bare
         // path, so the import has to tidy it first.
         setText(kClient, "Path", "  " + (dir / "RegPath2") + "\\  ");
         profile(appData, "p2");
       },
       dir / "RegPath2", hk + "\\Path"},
      {"registry Path and no folder anywhere: the value is still named",
       [&] {
         setText(kClient, "Path", dir / "Gone");
         // Gives the run something to import, since no folder can be found. The expected source
         // still names only Path.
         setText(kClient, "LastDomain", "x.example");
       },
       "", hk + "\\Path"},
      {"legacy root with profiles comes first",
       [&] {
         profile(dir / "OldRoot", "p");
         profile(appData, "p2");
         env.args->legacyRoot = dir / "OldRoot";
       },
       dir / "OldRoot", ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // Registry values and application data from one row would change the next: the profile "p2"
    // left by the second row would give the third a folder where none is expected. The new env
    // drops the folders given as arguments.
    RegDeleteTreeW(HKEY_CURRENT_USER, base::wide(kClient).c_str());
    (void)base::fs::removeAll(dir / "AppData");
    env = testing_support::runEnv(dir / "root");
    r.setup();
    auto [doc, err] = run();
    ASSERT_EQ(err, "");
    EXPECT_EQ(doc["legacy_data_root"], r.wantFolder);
    EXPECT_EQ(doc["registry_source"], r.wantSource);
  }
}

TEST_F(LegacySettings, GivenFoldersMustBeDirectories) {
  dir.write("file.txt", "x");
  env.args->legacyDataRoot = dir / "file.txt";
  EXPECT_EQ(run().second, "legacy-data-root is not a directory: " + (dir / "file.txt"));
  // Clears the first argument so that the next refusal is about the legacy root alone.
  env.args->legacyDataRoot = "";
  env.args->legacyRoot = dir / "file.txt";
  EXPECT_EQ(run().second, "legacy-root is not a directory: " + (dir / "file.txt"));
  env.args->legacyRoot = dir / "missing";
  // A missing folder is a different failure from a file in its place. The command is called
  // directly because run() keeps only the message, and the kind of error is what matters here.
  EXPECT_TRUE(base::fs::isNotFound(selfmaint::runImportLegacySettings(env).error()));
  // Covers all three refused runs at once: none of them may leave an import time behind.
  EXPECT_EQ(state().legacy_import->imported_at, "");
}

TEST(LegacyProfilePick, ByNickElseFirst) {
  std::vector<model::legacyProfileInfo> ps(2);
  ps[0].nickname = "alice";
  ps[1].nickname = "Bob";
  // The nick is trimmed and compared without regard to case, but the answer has the profile's own
  // spelling: " bob " gives "Bob". An unknown or empty nick falls back to the first entry, and an
  // empty list gives an empty name.
  EXPECT_EQ(selfmaint::selectLegacyProfile(ps, " bob "), "Bob");
  EXPECT_EQ(selfmaint::selectLegacyProfile(ps, "carol"), "alice");
  EXPECT_EQ(selfmaint::selectLegacyProfile(ps, ""), "alice");
  EXPECT_EQ(selfmaint::selectLegacyProfile({}, "bob"), "");
}

}  // namespace
