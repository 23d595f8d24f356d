/*
 * Checks the launcher's self-update step by step and then as a whole. A release document is
 * fetched, validated and matched against the running version; the file for this launcher is
 * downloaded, compared by size and digest, and renamed into place with the old one kept as ".old".
 * Documents come from the release fixture, signed with test keys, and a local server plays back
 * scripted answers and records requests. Failure cases look at the disk as well as the error,
 * since a refused update must leave the running launcher as it was.
 */
#include "selfmaint/release.h"

#include <gtest/gtest.h>

#include <windows.h>

#include "base/fs.h"
#include "base/sha256.h"
#include "base/text.h"
#include "base/winpath.h"
#include "model/env.h"
#include "diagnostics/report_server.h"
#include "relsign/relsign.h"
#include "selfmaint/release_fixture.h"
#include "support/run_env.h"
#include "support/testing.h"
#include "base/json_tree.h"

namespace {

using selfupdate_fixture::documentText;
using selfupdate_fixture::release;
using selfupdate_fixture::sha256Hex;
using testing_support::ReportServer;
using testing_support::TempDir;

// parseLauncherRelease accepts only https addresses, so documents that go through it carry this
// one. Nothing is downloaded from it; download tests use the local server's address.
constexpr const char* kHTTPS = "https://releases.example/launcher/";

TEST(LauncherFileNames, InstalledIncomingAndSuccessor) {
  struct row {
    const char* name;
    const char* installed;
    const char* incoming;
    const char* successor;  // "" for none
  };
  // The installed name drops copy numbers and ".new", and the incoming name is built from it by
  // putting ".new" before the extension. The successor name turns zel27 into zel2 but keeps the
  // rest, copy number included. Suffixes such as -beta survive in all three.
  const row rows[] = {
      {"zel27-launcher.exe", "zel27-launcher.exe", "zel27-launcher.new.exe", "zel2-launcher.exe"},
      // browser copies and downloaded copies map back to the installed name
      {"zel27-launcher (2).exe", "zel27-launcher.exe", "zel27-launcher.new.exe", "zel2-launcher (2).exe"},
      {"zel27-launcher.new.exe", "zel27-launcher.exe", "zel27-launcher.new.exe", "zel2-launcher.new.exe"},
      {"zel27-launcher.exe.new", "zel27-launcher.exe", "zel27-launcher.new.exe", "zel2-launcher.exe.new"},
      {"zel27-launcher-beta (12).exe", "zel27-launcher-beta.exe", "zel27-launcher-beta.new.exe",
       "zel2-launcher-beta (12).exe"},
      // ".new" is removed in its exact case only; the successor name is lower case
      {"ZEL27-Launcher.NEW.exe", "ZEL27-Launcher.NEW.exe", "ZEL27-Launcher.NEW.new.exe", "zel2-launcher.new.exe"},
      // no extension
      {"zel27-launcher", "zel27-launcher", "zel27-launcher.new", "zel2-launcher"},
      {"other.exe", "other.exe", "other.new.exe", ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(selfmaint::installedLauncherFileName(r.name), r.installed);
    EXPECT_EQ(selfmaint::incomingLauncherFileName(r.name), r.incoming);
    // A name that is not a zel27 launcher has no successor; the missing value is compared as "".
    EXPECT_EQ(selfmaint::successorLauncherName(r.name).value_or(""), r.successor);
  }
}

// Each case changes one thing of a valid, signed document.
TEST(LauncherReleaseDocument, ValidationAndSignature) {
  const std::string bytes = "MZ new launcher";
  struct row {
    const char* what;
    // The rows edit only the JSON, so the signature stays the one made for the untouched release
    // unless a row replaces it.
    std::function<void(selfmaint::launcherRelease&, base::JSON&)> change;
    const char* error;  // "" accepted; else the whole message
    // Whether the error must count as ErrUnsigned. That holds only for a missing or blank
    // signature; a malformed or mismatched one is a different error.
    bool unsigned_ = false;
  };
  // The field checks come before the signature check: a blank version also breaks the signature,
  // yet the message names the version. The signed payload covers the version and each file's name,
  // digest and size, so a changed base_url is judged by its scheme alone.
  const row rows[] = {
      {"valid", [](auto&, auto&) {}, ""},
      {"keys in another letter case",
       [](auto&, base::JSON& j) {
         // Moves the value to a differently spelled key. The old key has to go, or the document
         // would still hold the usual spelling.
         j["Base_URL"] = j["base_url"];
         j.erase("base_url");
       },
       ""},
      {"base_url scheme in capitals", [](auto&, base::JSON& j) { j["base_url"] = "HTTPS://releases.example/l/"; }, ""},
      {"schema 2", [](auto&, base::JSON& j) { j["schema_version"] = 2; },
       "сведения о загрузчике версии формата 2, поддерживается 1"},
      {"blank version", [](auto&, base::JSON& j) { j["version"] = "  "; }, "в сведениях о загрузчике нет версии"},
      {"no files", [](auto&, base::JSON& j) { j["files"] = base::JSON::array(); },
       "в сведениях о загрузчике нет ни одного файла"},
      {"blank base_url", [](auto&, base::JSON& j) { j["base_url"] = " "; }, "в сведениях о загрузчике нет адреса файлов"},
      {"http base_url", [](auto&, base::JSON& j) { j["base_url"] = " http://releases.example/l/ "; },
       "адрес файлов загрузчика должен быть https, получен \"http://releases.example/l/\""},
      {"relative base_url", [](auto&, base::JSON& j) { j["base_url"] = "launcher/"; },
       "адрес файлов загрузчика должен быть https, получен \"launcher/\""},
      // the signature: missing, blank, malformed, from another key, over other fields
      {"no signature", [](auto&, base::JSON& j) { j.erase("signature"); },
       "подпись выпуска не сошлась: подписи нет (сведения о загрузчике)", true},
      {"blank signature", [](auto&, base::JSON& j) { j["signature"] = " \t"; },
       "подпись выпуска не сошлась: подписи нет (сведения о загрузчике)", true},
      {"not base64", [](auto&, base::JSON& j) { j["signature"] = "ed25519:***"; },
       "сведения о загрузчике 9.1.0: подпись выпуска не сошлась: подпись не разбирается как base64"},
      {"signed by the decision key",
       [&](auto&, base::JSON& j) {
         // Signs the same release with another key and borrows only the signature, so the format
         // and payload are right and the key is the single difference.
         j["signature"] = release("9.1.0", "zel27-launcher.exe", bytes, kHTTPS, "decision.key").signature;
       },
       "сведения о загрузчике 9.1.0: подпись выпуска не сошлась: ни один доверенный ключ не подошёл"},
      {"digest changed after signing",
       [](auto&, base::JSON& j) { j["files"][0]["sha256"] = std::string(64, 'a'); },
       "сведения о загрузчике 9.1.0: подпись выпуска не сошлась: ни один доверенный ключ не подошёл"},
      {"version changed after signing", [](auto&, base::JSON& j) { j["version"] = "9.1.1"; },
       "сведения о загрузчике 9.1.1: подпись выпуска не сошлась: ни один доверенный ключ не подошёл"},
      {"digest in capitals (signed in lower case)",
       [](auto&, base::JSON& j) { j["files"][0]["sha256"] = base::asciiUpper(j["files"][0]["sha256"].get<std::string>()); },
       ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    // Each row starts from a newly signed release, so changes do not add up.
    auto rel = release("9.1.0", "zel27-launcher.exe", bytes, kHTTPS);
    base::JSON j = base::json::encode(rel);
    r.change(rel, j);
    auto parsed = selfmaint::parseLauncherRelease(base::json::dump(j));
    if (std::string(r.error).empty()) {
      ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
      EXPECT_EQ(parsed->version, "9.1.0");
      continue;
    }
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error().message(), r.error);
    // The message alone is not enough, since callers can tell an unsigned document by this error's
    // identity.
    EXPECT_EQ(base::is(parsed.error(), relsign::ErrUnsigned), r.unsigned_);
  }
}

TEST(LauncherReleaseDocument, ItemsThatAreNotADocument) {
  EXPECT_FALSE(selfmaint::parseLauncherRelease("").has_value());
  EXPECT_FALSE(selfmaint::parseLauncherRelease("[]").has_value());
  // The version of the format is a string here, not a number. These three inputs check only that
  // parsing refuses them, not with which message.
  EXPECT_FALSE(selfmaint::parseLauncherRelease(R"({"schema_version": "1"})").has_value());
}

TEST(LauncherReleaseDocument, NeedsSelfUpdate) {
  struct row {
    const char* current;
    const char* release;
    bool needed;
  };
  // Only a strictly higher version is an update: from 0.2.55 to 0.3.0 the second part decides,
  // although the third is lower. Blanks around the current version are ignored, and an empty one
  // never leads to an update.
  const row rows[] = {
      {"0.2.55", "0.2.56", true},     {" 0.2.55 ", "0.3.0", true},
      {"0.2.55", "0.2.55", false},  // same version
      {"0.2.55", "0.2.54", false},  // a stale document
      {"0.0.0-dev", "9.9.9", false},  // a development build never updates itself
      {"", "9.9.9", false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.current) + " -> " + r.release);
    selfmaint::launcherRelease rel;
    rel.version = r.release;
    EXPECT_EQ(selfmaint::needsSelfUpdate(r.current, rel), r.needed);
  }
}

TEST(LauncherReleaseDocument, FileForName) {
  selfmaint::launcherRelease rel;
  // The digests are mere labels that show which entry was picked. The successor's entry stands
  // first on purpose: the launcher's own name must win regardless of order.
  rel.files = std::vector<selfmaint::launcherFile>{
      {"zel2-launcher.exe", "a", 1}, {"ZEL27-LAUNCHER.EXE", "b", 2}, {"zel27-launcher.exe", "c", 3}};
  EXPECT_EQ(selfmaint::fileForName("zel27-launcher.exe", rel)->sha256, "b");  // first match, any case
  EXPECT_EQ(selfmaint::fileForName("zel27-launcher-beta.exe", rel).has_value(), false);
  // With no entry under its own name, the beta launcher takes the file named after its successor,
  // and the suffix has to match as well.
  rel.files = std::vector<selfmaint::launcherFile>{{"zel2-launcher-beta.exe", "s", 1}};
  EXPECT_EQ(selfmaint::fileForName("zel27-launcher-beta.exe", rel)->sha256, "s");  // successor name
  EXPECT_FALSE(selfmaint::fileForName("other.exe", rel).has_value());
}

TEST(FetchLauncherRelease, StatusHeadersAndSizeLimit) {
  ReportServer server;
  // Scripts the answer to the next request; it must be set before the call that fetches.
  server.script({404, "Not Found", "gone"});
  auto missing = selfmaint::fetchLauncherRelease(server.url("/launcher.json"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "сведения о загрузчике: ответ 404 Not Found");
  auto req = server.requests().at(0);
  // Both headers ask caches on the way for a fresh copy, so that a new release is not hidden by a
  // stored old document.
  EXPECT_EQ(req.headers["cache-control"], "no-cache");
  EXPECT_EQ(req.headers["pragma"], "no-cache");

  auto rel = release("9.1.0", "zel27-launcher.exe", "x", kHTTPS);
  std::string doc = documentText(rel);
  server.script({200, "OK", doc});
  auto fetched = selfmaint::fetchLauncherRelease(server.url("/launcher.json"));
  ASSERT_TRUE(fetched.has_value()) << fetched.error().message();
  // Fetching also parses and verifies, so success here means the signed document came through
  // intact.
  EXPECT_EQ(fetched->signature, rel.signature);

  // Padding inside the JSON pushes its end past the limit: the cut document does not decode.
  base::JSON j = base::json::encode(rel);
  // For a document of 500 bytes this adds 69500 blanks. The field is not part of the signed
  // payload, so without the cut the document would still verify, and the refusal is due to the
  // size limit. The subtraction is unsigned and relies on the document being shorter than 70000
  // bytes.
  j["released_at"] = std::string(70000 - doc.size(), ' ');
  server.script({200, "OK", base::json::dump(j)});
  EXPECT_FALSE(selfmaint::fetchLauncherRelease(server.url("/launcher.json")).has_value());
}

TEST(DownloadLauncherFile, SizeAndDigestDecide) {
  const std::string bytes = "MZ the new launcher";
  struct row {
    const char* what;
    std::string body;
    // Zero means that the document gives no size; then only the digest is compared.
    int64_t size;
    std::string sha;
    int status;
    // In the loop this only has to occur somewhere in the message, so "хеш" is enough for the
    // digest rows. The full digest message is checked after the loop.
    const char* error;  // "" success
  };
  const std::string good = sha256Hex(bytes);
  const std::string bad = sha256Hex("something else");
  // The expected size of 19 is the length of the test bytes. The short body has 5 and fails on
  // size before its digest matters, while the row with equal length gets past the size and fails
  // on the digest.
  const row rows[] = {
      {"matches", bytes, static_cast<int64_t>(bytes.size()), good, 200, ""},
      {"digest in capitals", bytes, static_cast<int64_t>(bytes.size()), base::asciiUpper(good), 200, ""},
      {"no size given: the digest decides", bytes, 0, good, 200, ""},
      {"short body", bytes.substr(0, 5), static_cast<int64_t>(bytes.size()), good, 200,
       "размер скачанного загрузчика не совпал: ожидался 19, получено 5"},
      {"other bytes of the same size", std::string(bytes.size(), 'x'), static_cast<int64_t>(bytes.size()), good, 200,
       "хеш"},
      {"no size given, wrong digest", bytes, 0, bad, 200, "хеш"},
      {"not found", "", 0, good, 404, "загрузчик zel27-launcher.exe: ответ 404 Not Found"},
  };
  TempDir dir;
  ReportServer server;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    server.script({r.status, r.status == 200 ? "OK" : "Not Found", r.body});
    selfmaint::launcherRelease rel;
    rel.base_url = server.url("/files/");
    selfmaint::launcherFile file{"zel27-launcher.exe", r.sha, r.size};
    // All rows share one target. The successful rows come first and leave a file there, so the
    // first refused download must also clear away what an earlier one left.
    const std::string dest = dir / "zel27-launcher.new.exe";
    auto s = selfmaint::downloadLauncherFile(file, dest, rel);
    // The file's name is appended to the path of base_url.
    EXPECT_EQ(server.requests().back().target, "/files/zel27-launcher.exe");
    if (std::string(r.error).empty()) {
      ASSERT_TRUE(s.has_value()) << s.error().message();
      EXPECT_EQ(base::fs::readFile(dest).value_or(""), bytes);
      continue;
    }
    ASSERT_FALSE(s.has_value());
    EXPECT_NE(s.error().message().find(r.error), std::string::npos) << s.error().message();
    EXPECT_FALSE(base::fs::exists(dest)) << "a refused download must not stay on disk";
  }
  // The digest mismatch names both digests.
  server.script({200, "OK", bytes});
  // Signature and version stay empty: the download uses only base_url, since checking the document
  // is the parser's work.
  selfmaint::launcherRelease rel;
  rel.base_url = server.url("/files/");
  auto s = selfmaint::downloadLauncherFile({"zel27-launcher.exe", bad, 0}, dir / "x.exe", rel);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(), "хеш скачанного загрузчика не совпал: ожидался " + bad + ", получен " + good);
}

TEST(ReplaceLauncher, KeepsBackupAndRestoresOnFailure) {
  TempDir dir;
  const std::string current = dir.write("zel27-launcher.exe", "old");
  const std::string next = dir.write("zel27-launcher.new.exe", "new");
  // A backup from an earlier update is in the way and must be overwritten, or the second update on
  // a machine would fail.
  dir.write("zel27-launcher.exe.old", "older");
  // Two renames: the current file becomes ".old", then the new one takes its name. That is why
  // nothing is left under the new file's own path.
  ASSERT_TRUE(selfmaint::replaceLauncher(current, next).has_value());
  EXPECT_EQ(base::fs::readFile(current).value_or(""), "new");
  EXPECT_EQ(base::fs::readFile(current + ".old").value_or(""), "old");
  EXPECT_FALSE(base::fs::exists(next));

  // The new file is not there: the old one comes back.
  auto s = selfmaint::replaceLauncher(current, dir / "missing.exe");
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(base::startsWith(s.error().message(), "новый загрузчик не встал на место: ")) << s.error().message();
  // The old launcher is back under its name, so the error must not be the one for a lost launcher.
  EXPECT_FALSE(base::is(s.error(), selfmaint::errLauncherLost));
  EXPECT_EQ(base::fs::readFile(current).value_or(""), "new");

  // No current file to move away.
  auto none = selfmaint::replaceLauncher(dir / "absent.exe", current);
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(base::startsWith(none.error().message(), "прежний загрузчик не переименовался: "));
  EXPECT_EQ(base::fs::readFile(current).value_or(""), "new");
}

TEST(ReplaceLauncher, DownloadedFileRemovedBeforeReplacement) {
  TempDir dir;
  const std::string current = dir.write("zel27-launcher.exe", "old");
  auto env = testing_support::runEnv(dir.path());
  // This file is never created and stands for one that disappeared between the download and the
  // replacement.
  const std::string gone = dir / "data\\zel27-launcher.new.exe";
  // The size and digest are right for the content "new", so the file's absence is the only reason
  // left to refuse.
  auto s = selfmaint::replaceLauncherPossiblyElevated(current, gone, {"zel27-launcher.exe", base::sha256Hex("new"), 3},
                                                      selfmaint::launcherRelease{}, env);
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(base::is(s.error(), selfmaint::errUpdateFileRemoved));
  // The message names the folder, not the file.
  EXPECT_EQ(s.error().message(), "файл обновления удалён защитным ПО: " + (dir / "data"));
  EXPECT_EQ(base::fs::readFile(current).value_or(""), "old");
  // Without a backup on disk, the running launcher was not left moved aside.
  EXPECT_FALSE(base::fs::exists(current + ".old"));
}

// A copy of a launcher in a temp dir, a release served by a local server.
class ApplyRelease : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip raised in SetUp also keeps the test body from running.
    if (model::isDevelopmentBuild()) GTEST_SKIP() << "a development build never updates itself";
    env_ = testing_support::runEnv(dir_ / "data");
    // The download is stored in the root folder under the incoming name, so the folder has to
    // exist first.
    ASSERT_TRUE(base::fs::mkdirAll(env_.rootDir).has_value());
    // The running file has a browser's copy number. Lookup in the release uses the installed name
    // without it, while the replacement happens at this very path.
    current_ = dir_.write("bin\\zel27-launcher (1).exe", "MZ running launcher");
  }
  TempDir dir_;
  ReportServer server_;
  model::launcherEnv env_;
  std::string current_;
  const std::string newBytes_ = "MZ launcher 99";
};

TEST_F(ApplyRelease, ReplacesTheCopyWithTheSuccessorFile) {
  // The release offers only the successor's name, so the fallback of fileForName is used.
  auto rel = release("99.0.0", "zel2-launcher.exe", newBytes_, server_.url("/files/"));
  server_.script({200, "OK", newBytes_});
  auto r = selfmaint::applyLauncherRelease(current_, rel, env_);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_TRUE(r->replaced);
  EXPECT_EQ(r->newVersion, "99.0.0");
  EXPECT_EQ(server_.requests().at(0).target, "/files/zel2-launcher.exe");
  // The new content lands under the old path; the file is not renamed to the successor's name.
  EXPECT_EQ(base::fs::readFile(current_).value_or(""), newBytes_);
  EXPECT_EQ(base::fs::readFile(current_ + ".old").value_or(""), "MZ running launcher");
  // The incoming name has no "(1)" because it is derived from the installed name. The file is gone
  // because it was moved into place.
  EXPECT_FALSE(base::fs::exists(base::winpath::join({env_.rootDir, "zel27-launcher.new.exe"})));
}

TEST_F(ApplyRelease, CorruptDownloadReplacesNothing) {
  auto rel = release("99.0.0", "zel27-launcher.exe", newBytes_, server_.url("/files/"));
  // Both texts have 14 characters, so the size check passes and the digest has to catch the
  // difference.
  server_.script({200, "OK", "MZ launcher 98"});  // same size, other bytes
  auto r = selfmaint::applyLauncherRelease(current_, rel, env_);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(base::startsWith(r.error().message(), "хеш скачанного загрузчика не совпал"));
  EXPECT_EQ(base::fs::readFile(current_).value_or(""), "MZ running launcher");
  // The digest is compared before the first rename, so no backup appears.
  EXPECT_FALSE(base::fs::exists(current_ + ".old"));
  EXPECT_FALSE(base::fs::exists(base::winpath::join({env_.rootDir, "zel27-launcher.new.exe"})));
}

TEST_F(ApplyRelease, StaleOrMissingFileDownloadsNothing) {
  auto stale = release("0.0.1", "zel27-launcher.exe", newBytes_, server_.url("/files/"));
  auto r = selfmaint::applyLauncherRelease(current_, stale, env_);
  ASSERT_TRUE(r.has_value());
  // An older release is no error: the call succeeds and reports that nothing was replaced.
  EXPECT_FALSE(r->replaced);

  auto other = release("99.0.0", "zel27-launcher-beta.exe", newBytes_, server_.url("/files/"));
  auto missing = selfmaint::applyLauncherRelease(current_, other, env_);
  ASSERT_FALSE(missing.has_value());
  // The message gives the installed name that was searched for, not the "(1)" name of the running
  // file.
  EXPECT_EQ(missing.error().message(), "в выпуске 99.0.0 нет файла zel27-launcher.exe");
  // Covers both calls above: version and file name are settled before anything is requested.
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_EQ(base::fs::readFile(current_).value_or(""), "MZ running launcher");
}

TEST(RunSelfUpdate, DoesNothingWithoutAddressOrInARestartChild) {
  TempDir dir;
  ReportServer server;
  auto env = testing_support::runEnv(dir.path());
  // No document address has been set yet, which counts as nothing to do and not as a failure.
  auto none = selfmaint::runSelfUpdate(dir / "zel27-launcher.exe", env);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->replaced);

  env.launcherInfoURL = server.url("/launcher.json");
  // This variable marks a process started by an update, which must not update again or restarts
  // could go on without end. It belongs to the whole test process, so it is removed right after
  // the call; otherwise the fetch below would be skipped too.
  SetEnvironmentVariableW(L"ZEL27_SELFUPDATE_DONE", L"1");
  auto child = selfmaint::runSelfUpdate(dir / "zel27-launcher.exe", env);
  SetEnvironmentVariableW(L"ZEL27_SELFUPDATE_DONE", nullptr);
  ASSERT_TRUE(child.has_value());
  EXPECT_FALSE(child->replaced);
  EXPECT_TRUE(server.requests().empty());

  // An ordinary process fetches; an unsigned document's error comes back unchanged.
  auto rel = release("99.0.0", "zel27-launcher.exe", "x", kHTTPS);
  // Only the signature is missing; version, file and address would pass, so the refusal has one
  // possible cause.
  rel.signature.clear();
  server.script({200, "OK", documentText(rel)});
  auto refused = selfmaint::runSelfUpdate(dir / "zel27-launcher.exe", env);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(base::is(refused.error(), relsign::ErrUnsigned));
  // One request in total: the two calls before sent none, and the refused document led to no file
  // download.
  EXPECT_EQ(server.requests().size(), 1u);
}

}  // namespace
