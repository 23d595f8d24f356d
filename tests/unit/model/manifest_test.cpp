// The release manifest: parsing with the signature checks in their order, the cache file, the
// decision's freshness, the request URL, the source order without a server, and the launcher notice.
#include <gtest/gtest.h>


#include <functional>
#include <string>
#include <vector>

#include "base/fs.h"
#include "base/json.h"
#include "base/sha256.h"
#include "base/text.h"
#include "base/time.h"
#include "model/failures.h"
#include "model/manifest.h"
#include "model/run.h"
#include "model/state.h"
#include "model/state_update_policy.h"
#include "i18n/catalog.h"
#include "relsign/relsign.h"
#include "support/signing.h"
#include "support/testing.h"
#include "support/run_env.h"
#include "base/json_tree.h"
#include "diagnostics/report_server.h"
#include "support/test_clock.h"

namespace {

using model::releaseManifest;
using testing_support::TempDir;

// --- signing with the test keys (the launcher itself never signs) ----------------------------------

using testing_support::fixtureKey;

// The key is chosen by its fixture file name, so a test can produce a well-formed signature from
// the wrong signer just by passing the other role's file.
std::string sign(const char* keyFile, std::string_view payload) { return testing_support::signWithFixtureKey(keyFile, payload); }

// Each signature covers the id, module, version, file name, digest and size of one package. The
// url, type and dependencies stay outside the payload. It has to run after the last change to a
// covered field, since the payload is built from the values the record holds at that moment.
void signPackages(releaseManifest& m, const char* keyFile = "release.key") {
  for (auto& p : m.packages) {
    p.signature = sign(keyFile, relsign::PackagePayload(p.package_id, p.module_id, p.version, p.filename, p.sha256, p.size));
  }
}

// Needs m.decision to be set, because it is dereferenced without a check. The payload takes in the
// channel, sequence, expiry, minimum, recommended and default versions, plus a version and status
// pair for each offered version. The package list is not part of it, which is why packages carry
// signatures of their own.
void signDecision(releaseManifest& m, const char* keyFile = "decision.key") {
  std::vector<relsign::ManifestVersionFields> versions;
  // Just these two fields of a version enter the payload, so release notes and package ids can
  // differ without breaking the decision's signature.
  for (const auto& v : m.available_versions) versions.push_back({v.version, v.status});
  m.decision->signature = sign(keyFile, relsign::ManifestPayload(m.channel, m.decision->sequence, m.decision->expires_at,
                                                                 m.minimum_allowed_version, m.recommended_version,
                                                                 m.default_version_choice, versions));
}

// Builds an unsigned record whose id joins module and version: "chess" and "1.1" give "chess-1.1",
// the id that signedManifest lists for version 1.1. Digest and size are made-up constants; these
// tests compare them through signatures and never against a real file.
model::releaseManifestPackage package(std::string module, std::string version) {
  model::releaseManifestPackage p;
  p.package_id = module + "-" + version;
  p.module_id = module;
  p.package_type = "module";
  p.version = version;
  p.filename = module + ".zip";
  p.url = "https://cdn.example/" + p.filename;
  p.size = 1234;
  p.sha256 = std::string(64, 'a');
  p.dependencies = std::vector<std::string>{};
  return p;
}

// A signed manifest of channel "stable": versions 1.0 and 1.1, two packages, decision 3.
releaseManifest signedManifest(std::string expiresAt = "2099-01-01T00:00:00Z", int64_t sequence = 3) {
  releaseManifest m;
  m.schema_version = 1;
  m.product = "zel-27";
  m.channel = "stable";
  m.client_version_status = "recommended_update";
  m.recommended_version = "1.1";
  m.default_version_choice = "1.1";
  m.minimum_allowed_version = "1.0";
  m.notify_interval_hours = 24;
  std::vector<model::releaseManifestVersion> versions(2);
  versions[0].version = "1.0";
  versions[0].status = "available";
  versions[1].version = "1.1";
  versions[1].status = "available";
  versions[1].package_ids = std::vector<std::string>{"core-shell-1.1", "chess-1.1"};
  versions[1].release_notes = base::Map<std::string>{{"ru", "Шахматы"}};
  m.available_versions = versions;
  m.packages = std::vector<model::releaseManifestPackage>{package("core-shell", "1.1"), package("chess", "1.1")};
  // The signature starts out blank and is filled in by signDecision below.
  m.decision = model::releaseDecision{sequence, expiresAt, ""};
  // Signing comes last: both helpers read the finished fields, so an assignment placed after them
  // would leave a manifest that no longer verifies.
  signPackages(m);
  signDecision(m);
  return m;
}

std::string text(const releaseManifest& m) { return base::json::toText(m); }

// --- parsing -----------------------------------------------------------------------------------------

struct parseCase {
  const char* name;
  std::function<void(base::JSON&)> mutate;  // applied to the signed JSON
  std::string error;                        // "" for success
  // Tells a missing or blank signature from one that is present but does not verify. Both kinds
  // count as a bad signature, and just the first also matches ErrUnsigned.
  bool isUnsigned = false;
};

// The common tail of the message for a signature that can be decoded but fits none of the accepted
// keys. Cases put the package id or the channel decision in front of it to pin which check failed.
const std::string kNoKey = "подпись выпуска не сошлась: ни один доверенный ключ не подошёл";

// The mutations are applied to already signed JSON and nothing is signed again afterwards, except
// where a case plants a signature from the wrong key. A passing case therefore shows a field or
// spelling that the signatures tolerate, and a failing one shows which check reports first.
TEST(ParseReleaseManifest, SignatureChecksInTheirOrder) {
  const parseCase cases[] = {
      {"signed", [](base::JSON&) {}, ""},
      {"unsigned fields may change", [](base::JSON& j) {
         // These four fields appear in neither payload, so changing them together must still
         // parse.
         j["packages"][0]["url"] = "https://elsewhere/x.zip";
         j["packages"][0]["optional"] = true;
         j["available_versions"][1]["is_recommended"] = true;
         j["client_version_status"] = "blocked";
       }, ""},
      {"digest in upper case", [](base::JSON& j) { j["packages"][0]["sha256"] = std::string(64, 'A'); }, ""},
      {"blanks around expires_at", [](base::JSON& j) { j["decision"]["expires_at"] = " 2099-01-01T00:00:00Z\t"; }, ""},
      {"no decision", [](base::JSON& j) { j.erase("decision"); }, ""},
      {"keys in another case, unknown keys",
       [](base::JSON& j) {
         // The value is saved before the key is erased and then returns as "Channel". Since the
         // channel belongs to the decision's payload, the signature can hold only if the decoder
         // matches keys without regard to case. The extra object under "unknown" must be ignored.
         base::JSON v = j["channel"];
         j.erase("channel");
         j["Channel"] = v;
         j["unknown"] = {{"x", 1}};
       },
       ""},
      // packages
      {"package signature blank", [](base::JSON& j) { j["packages"][0]["signature"] = " "; },
       "подпись выпуска не сошлась: подписи нет (пакет core-shell-1.1)", true},
      {"package signature left out", [](base::JSON& j) { j["packages"][1].erase("signature"); },
       "подпись выпуска не сошлась: подписи нет (пакет chess-1.1)", true},
      {"package id gained a blank", [](base::JSON& j) { j["packages"][0]["package_id"] = "core-shell-1.1 "; },
       "пакет core-shell-1.1 : " + kNoKey},
      {"package size changed", [](base::JSON& j) { j["packages"][1]["size"] = 1235; }, "пакет chess-1.1: " + kNoKey},
      {"package signed by the decision key",
       [](base::JSON& j) {
         // The payload repeats the exact values of package("core-shell", "1.1"), so the signature
         // itself is correct. The refusal comes from the key's role alone: the decision key is not
         // accepted for packages.
         j["packages"][0]["signature"] = sign("decision.key", relsign::PackagePayload("core-shell-1.1", "core-shell", "1.1",
                                                                                     "core-shell.zip", std::string(64, 'a'), 1234));
       },
       "пакет core-shell-1.1: " + kNoKey},
      {"package signature not base64", [](base::JSON& j) { j["packages"][0]["signature"] = "ed25519:***"; },
       "пакет core-shell-1.1: подпись выпуска не сошлась: подпись не разбирается как base64"},
      // the decision
      {"decision signature blank", [](base::JSON& j) { j["decision"]["signature"] = ""; },
       "подпись выпуска не сошлась: подписи нет (решение канала)", true},
      {"decision signed by the release key",
       [](base::JSON& j) {
         // A second manifest with the same default fields is signed by the release key and only
         // its signature is copied over. Everything else in the JSON stays as it was, which leaves
         // the key as the one difference.
         releaseManifest m = signedManifest();
         signDecision(m, "release.key");
         j["decision"]["signature"] = m.decision->signature;
       },
       "решение канала: " + kNoKey},
      {"available versions shortened after signing", [](base::JSON& j) { j["available_versions"].erase(0); },
       "решение канала: " + kNoKey},
      {"status changed after signing", [](base::JSON& j) { j["available_versions"][0]["status"] = "blocked"; },
       "решение канала: " + kNoKey},
      {"sequence changed after signing", [](base::JSON& j) { j["decision"]["sequence"] = 4; }, "решение канала: " + kNoKey},
      {"package reported before the decision",
       [](base::JSON& j) {
         // Two defects at once settle the order. The blank decision signature would be reported as
         // missing, but the changed digest of the second package must win, so packages are
         // verified before the decision.
         j["decision"]["signature"] = "";
         j["packages"][1]["sha256"] = std::string(64, 'b');
       },
       "пакет chess-1.1: " + kNoKey},
      // decoding
      {"wrong type", [](base::JSON& j) { j["packages"][0]["size"] = "1234"; }, "?decode"},
      {"fraction", [](base::JSON& j) { j["decision"]["sequence"] = 3.5; }, "?decode"},
  };
  // Serialised once and parsed anew for each case, so one case's mutation cannot leak into the
  // next.
  const std::string good = text(signedManifest());
  for (const auto& c : cases) {
    base::JSON j = base::JSON::parse(good);
    c.mutate(j);
    auto m = model::parseReleaseManifest(base::json::dump(j));
    if (c.error.empty()) {
      EXPECT_TRUE(m) << c.name << ": " << (m ? "" : m.error().message());
      continue;
    }
    ASSERT_FALSE(m) << c.name;
    // The marker "?decode" stands for a failure while reading the fields. The wording is left
    // open, and the test just requires that it is not taken for a bad signature.
    if (c.error == "?decode") {
      EXPECT_FALSE(base::is(m.error(), relsign::ErrBadSignature)) << c.name;
      continue;
    }
    EXPECT_EQ(m.error().message(), c.error) << c.name;
    EXPECT_TRUE(base::is(m.error(), relsign::ErrBadSignature)) << c.name;
    // Compared in both directions: a blank or absent signature must match ErrUnsigned as well as
    // ErrBadSignature, while one made with the wrong key must not match ErrUnsigned.
    EXPECT_EQ(base::is(m.error(), relsign::ErrUnsigned), c.isUnsigned) << c.name;
  }
  EXPECT_FALSE(model::parseReleaseManifest("{not json"));
  EXPECT_FALSE(model::parseReleaseManifest(""));
}

// The cache stores the parsed record written out again, not the bytes of the answer. The test
// follows one manifest through parse, save and read back, and compares the text at each end.
TEST(ManifestCache, IsTheParsedRecordAndVerifiesWhenReadBack) {
  TempDir dir;
  base::JSON j = base::JSON::parse(text(signedManifest()));
  j["server_only"] = "dropped";
  // Neither field is signed, so the manifest still parses without them. Their absence here is what
  // the two null checks on the written file are about.
  j["available_versions"][0].erase("release_notes");
  j["available_versions"][0].erase("package_ids");
  auto parsed = model::parseReleaseManifest(base::json::dump(j));
  ASSERT_TRUE(parsed) << parsed.error().message();
  ASSERT_TRUE(model::saveManifestCache(dir.path(), *parsed));

  const std::string path = model::manifestCachePath(dir.path());
  EXPECT_EQ(path, dir / "state\\manifest-cache.json");
  std::string written = *base::fs::readFile(path);
  // The file is exactly the serialised record plus one newline. A change to the serialiser
  // therefore changes the cache format too.
  EXPECT_EQ(written, base::json::toText(*parsed) + "\n");
  EXPECT_EQ(written.find("server_only"), std::string::npos);
  // A list or map that was absent from the input is written as an explicit null. Fields treated as
  // optional, such as the launcher notice, are left out of the file altogether when empty.
  EXPECT_NE(written.find("\"package_ids\": null"), std::string::npos);
  EXPECT_NE(written.find("\"release_notes\": null"), std::string::npos);
  EXPECT_EQ(written.find("starter_game_candidates"), std::string::npos);  // optional, empty
  EXPECT_EQ(written.find("launcher_notice"), std::string::npos);

  auto back = model::readManifestJSON(path);
  ASSERT_TRUE(back) << back.error().message();
  // Equal text after the round trip means that nothing the record holds was lost or altered by
  // saving it.
  EXPECT_EQ(base::json::toText(*back), base::json::toText(*parsed));
}

// --- freshness ---------------------------------------------------------------------------------------

TEST(CheckDecisionFreshness, RefusalsInTheirOrder) {
  // The first case expires at this very second and is accepted, while 09:29:59Z is refused. A
  // decision is therefore still good at the moment of its expiry and ends just after it.
  const base::TimePoint now = base::fromUnix(1740821400);  // 2025-03-01T09:30:00Z
  struct {
    const char* name;
    std::string manifestChannel;
    std::string requested;
    int64_t sequence;
    // The highest sequence already accepted. An equal number passes, so the same decision can be
    // loaded again; 2 against 3 is refused, and so is -5 against 0.
    int64_t highest;
    std::string expires;
    // When false, no decision is attached and the sequence and expiry columns have no effect. That
    // is why sequence 1 against a highest of 9 passes in the second case.
    bool decision;
    std::string refusal;
    bool required = false;  // update_policy.decision_required
  } cases[] = {
      {"accepted", "stable", "stable", 3, 3, "2025-03-01T09:30:00Z", true, ""},
      {"no decision, any channel", "beta", "stable", 1, 9, "2000-01-01T00:00:00Z", false, ""},
      {"channel without regard to case", " Stable ", "stable", 3, 0, "", true, ""},
      {"blank channel in the manifest", " ", "stable", 3, 0, "", true, ""},
      {"blank requested channel", "beta", "", 3, 0, "", true, ""},
      {"other channel", "beta ", " stable", 3, 0, "", true, "решение выдано для канала \"beta\", а запрашивали \"stable\""},
      {"channel before sequence", "beta", "stable", 1, 5, "2000-01-01T00:00:00Z", true,
       "решение выдано для канала \"beta\", а запрашивали \"stable\""},
      {"lower sequence", "stable", "stable", 2, 3, "", true, "решение с номером 2 старше уже виденного 3"},
      {"negative sequence", "stable", "stable", -5, 0, "", true, "решение с номером -5 старше уже виденного 0"},
      {"sequence before expiry", "stable", "stable", 2, 3, "2000-01-01T00:00:00Z", true,
       "решение с номером 2 старше уже виденного 3"},
      {"blank expiry never ends", "stable", "stable", 3, 0, " \t", true, ""},
      {"expired a second ago", "stable", "stable", 3, 0, "2025-03-01T09:29:59Z", true,
       "решение просрочено: годно до 2025-03-01T09:29:59Z"},
      {"expiry in another zone", "stable", "stable", 3, 0, " 2025-03-01T12:29:59.5+03:00 ", true,
       "решение просрочено: годно до 2025-03-01T09:29:59Z"},
      {"unparsable expiry", "stable", "stable", 3, 0, " soon\t", true, "срок годности решения не разбирается: \"soon\""},
      // validities beyond what a nanosecond clock value holds
      {"valid until 9999", "stable", "stable", 3, 0, "9999-12-31T23:59:59Z", true, ""},
      {"valid until after 2262", "stable", "stable", 3, 0, "2262-04-12T00:00:00Z", true, ""},
      {"expired in year one", "stable", "stable", 3, 0, "0001-01-01T00:00:00Z", true,
       "решение просрочено: годно до 0001-01-01T00:00:00Z"},
      {"year 10000 is no RFC 3339", "stable", "stable", 3, 0, "10000-01-01T00:00:00Z", true,
       "срок годности решения не разбирается: \"10000-01-01T00:00:00Z\""},
      // a stand that accepted a decision before
      {"no decision where one is required", "stable", "stable", 0, 3, "", false, std::string(model::kDecisionMissing),
       true},
      {"a decision where one is required", "stable", "stable", 3, 3, "", true, "", true},
  };
  for (const auto& c : cases) {
    releaseManifest m;
    m.channel = c.manifestChannel;
    // The record is built by hand and goes straight to the freshness check without being parsed,
    // so the placeholder signature plays no part in the result.
    if (c.decision) m.decision = model::releaseDecision{c.sequence, c.expires, "sig"};
    model::launcherEnv env;
    env.channel = c.requested;
    model::launcherState st;
    st.update_policy->highest_decision_sequence = c.highest;
    st.update_policy->decision_required = c.required;
    // Refusals quote cleaned-up values: channels lose their surrounding blanks, and times are
    // given in UTC with whole seconds. For example 12:29:59.5+03:00 is 09:29:59.5Z, half a second
    // and more before the clock's 09:30:00Z, and is reported as 09:29:59Z.
    EXPECT_EQ(model::checkDecisionFreshness(now, m, env, st), c.refusal) << c.name;
  }
}

// Versions and module ids that are unfit as one plain folder name are refused even under valid
// signatures. The signature proves who issued a name, not that it can be used in a path.
TEST(ParseReleaseManifest, NamesThatAreNotOnePathComponentAreRefusedSigned) {
  struct {
    const char* name;
    std::function<void(releaseManifest&)> change;  // signed afterwards
    std::string error;
  } cases[] = {
      {"a plain version", [](releaseManifest& m) { m.available_versions[0].version = "1.0.0+build.7"; }, ""},
      {"a blank version is left to the policy", [](releaseManifest& m) { m.available_versions[0].version = " "; }, ""},
      {"traversal in a version", [](releaseManifest& m) { m.available_versions[0].version = "x/../EVIL_nested"; },
       "версия \"x/../EVIL_nested\" не годится как имя папки: нужно одно простое имя"},
      {"a nested version", [](releaseManifest& m) { m.available_versions[1].version = "a\\b"; },
       "версия \"a\\\\b\" не годится как имя папки: нужно одно простое имя"},
      {"a package's version", [](releaseManifest& m) { m.packages[1].version = ".."; },
       "пакет chess-1.1: версия \"..\" не годится как имя папки: нужно одно простое имя"},
      {"a module id", [](releaseManifest& m) { m.packages[0].module_id = "../core"; },
       "пакет core-shell-1.1: модуль \"../core\" не годится как имя: нужно одно простое имя"},
      {"a device name", [](releaseManifest& m) { m.available_versions[0].version = "CON"; },
       "версия \"CON\" не годится как имя папки: нужно одно простое имя"},
  };
  for (const auto& c : cases) {
    releaseManifest m = signedManifest();
    // The change comes before both signing calls because versions and module ids are inside the
    // payloads. Without signing again, the cases would stop at a signature mismatch and never
    // reach the name check.
    c.change(m);
    signPackages(m);
    signDecision(m);
    auto parsed = model::parseReleaseManifest(text(m));
    if (c.error.empty()) {
      EXPECT_TRUE(parsed) << c.name << ": " << (parsed ? "" : parsed.error().message());
    } else {
      ASSERT_FALSE(parsed) << c.name;
      // The name appears quoted and escaped in the message, so the version a\b is shown with its
      // backslash doubled. Package errors still name chess-1.1, since the package id keeps the
      // value it had before the version was changed.
      EXPECT_EQ(parsed.error().message(), c.error) << c.name;
    }
  }
}

// --- the request URL ---------------------------------------------------------------------------------

TEST(ManifestRequestURL, QueryMergedAndSorted) {
  // The request adds channel, install_id, launcher and version to whatever query the URL already
  // has, skipping those without a value. The result is sorted by key. An added key replaces every
  // earlier use of the same key, while foreign keys are kept.
  struct {
    const char* name;
    std::string url;
    // A missing file and a garbled one have the same effect: the request still goes out, without a
    // version or an install id.
    const char* state;  // state.json as it lies, or nullptr for none
    std::string launcherVersion;
    std::string channel;
    // The whole query is decoded and encoded again, so its spelling can change: %41+b comes back
    // as A+b, a bare flag gains an equals sign, and ü becomes %C3%BC. Sorting is by key alone, so
    // x=2 stays ahead of x=1.
    std::string want;
  } cases[] = {
      {"keys merged, replaced and sorted", "https://api.example/api/client/zel27/versions?b=2&channel=old&a=1",
       R"({"launcher": {"install_id": "abc"}, "install": {"active_version": "1.1", "last_successful_version": "1.0"}})",
       "0.2.55", "stable", "https://api.example/api/client/zel27/versions?a=1&b=2&channel=stable&install_id=abc&launcher=0.2.55&version=1.1"},
      {"no state file: no version, no install id", "https://api.example/m", nullptr, "0.2.55", "stable",
       "https://api.example/m?channel=stable&launcher=0.2.55"},
      {"garbled state file", "https://api.example/m", "{garbled", "0.2.55", "stable",
       "https://api.example/m?channel=stable&launcher=0.2.55"},
      {"last successful when nothing is active", "https://api.example/m",
       R"({"install": {"last_successful_version": "1.0"}})", "", "", "https://api.example/m?version=1.0"},
      {"form encoding", "https://api.example/m?q=%41+b&empty=&flag",
       R"({"launcher": {"install_id": "a&b=c/ü"}})", "1.0 beta", "", "https://api.example/m?empty=&flag=&install_id=a%26b%3Dc%2F%C3%BC&launcher=1.0+beta&q=A+b"},
      {"repeated keys kept, an added one replaces them", "http://127.0.0.1:8080/m?x=2&x=1&launcher=a&launcher=b", nullptr,
       "0.3", "", "http://127.0.0.1:8080/m?launcher=0.3&x=2&x=1"},
      {"fragment kept", "https://api.example/m#top", nullptr, "1", "", "https://api.example/m?launcher=1#top"},
      {"unparsable URL used unchanged", "http://[::1/m?a=1", nullptr, "0.2.55", "stable", "http://[::1/m?a=1"},
  };
  for (const auto& c : cases) {
    // A directory for each case keeps one case's state.json from supplying a version or install id
    // to the next.
    TempDir dir;
    if (c.state) dir.write("state/state.json", c.state);
    model::launcherEnv env;
    env.rootDir = dir.path();
    env.manifestURL = c.url;
    env.launcherVersion = c.launcherVersion;
    env.channel = c.channel;
    EXPECT_EQ(model::manifestRequestURL(env), c.want) << c.name;
  }
}

// --- sources without a server ------------------------------------------------------------------------

model::launcherEnv envFor(const std::string& root) { return testing_support::runEnv(root); }

// Gives each test an empty data root, an environment pointing at it and a stopped clock. Tests
// choose the source by setting manifestFile or manifestURL and by deciding whether writeCache is
// called before the load.
class ManifestSourceTest : public ::testing::Test {
 protected:
  // The clock stands at 2025-03-01T09:30:00Z, so the expiry times in the cached manifests can be
  // judged the same way on any day the tests run.
  void SetUp() override { clock.emplace(base::fromUnix(1740821400)); }
  void TearDown() override { clock.reset(); }
  std::optional<testing_support::TestClock> clock;
  // A failed ASSERT in a helper returns from the helper alone; the calling test marks the failure
  // but carries on with its next statement.
  void writeCache(const releaseManifest& m) { ASSERT_TRUE(model::saveManifestCache(dir.path(), m)); }
  // Must stay above env, because members are initialised in the order of their declaration and env
  // is built from this directory's path.
  TempDir dir;
  model::launcherEnv env = envFor(dir.path());
  std::string cache() const { return model::manifestCachePath(dir.path()); }
};

// A named local file wins over both a usable cache and a URL, and its expired decision is
// accepted. When the file is missing, the load fails with the not-found error instead of turning
// to the cache that lies ready.
TEST_F(ManifestSourceTest, LocalFileHasNoFallbackAndNoFreshnessCheck) {
  writeCache(signedManifest());
  env.manifestURL = "http://127.0.0.1:1/manifest.json";
  env.manifestFile = dir.write("local.json", text(signedManifest("2000-01-01T00:00:00Z")));  // expired
  auto load = model::loadManifestFrom(env);
  ASSERT_TRUE(load) << load.error().message();
  EXPECT_EQ(load->source, env.manifestFile);
  EXPECT_FALSE(load->fromServer || load->fromCache || load->fetchNetworkFailure);

  env.manifestFile = dir / "missing.json";
  load = model::loadManifestFrom(env);
  ASSERT_FALSE(load);
  EXPECT_TRUE(base::fs::isNotFound(load.error()));
}

TEST_F(ManifestSourceTest, WithoutURLTheCacheServesOrNothingDoes) {
  auto load = model::loadManifestFrom(env);
  ASSERT_FALSE(load);
  EXPECT_EQ(load.error().message(), "manifest source is not provided and cache is unavailable");
  // The helper takes the whole result, so callers can ask it about a failed load and a successful
  // one alike. With no URL set, the answer is no in both.
  EXPECT_FALSE(model::manifestLoadSawNetworkFailure(load));

  writeCache(signedManifest());
  load = model::loadManifestFrom(env);
  ASSERT_TRUE(load) << load.error().message();
  EXPECT_EQ(load->source, cache());
  EXPECT_TRUE(load->fromCache);
  EXPECT_FALSE(load->fromServer);
  EXPECT_FALSE(model::manifestLoadSawNetworkFailure(load));  // nothing was fetched
}

// Without a cache the fetch error itself comes back. With one, the load succeeds but keeps the
// failure in fetchNetworkFailure, so a caller can still tell that it works from an older copy
// because the server was out of reach.
TEST_F(ManifestSourceTest, UnreachableServerFallsBackToTheCacheAsANetworkFailure) {
  env.manifestURL = "http://127.0.0.1:1/manifest.json";
  auto load = model::loadManifestFrom(env);
  ASSERT_FALSE(load);
  EXPECT_TRUE(model::isNetworkFailure(load.error())) << load.error().message();
  EXPECT_TRUE(model::manifestLoadSawNetworkFailure(load));

  writeCache(signedManifest());
  load = model::loadManifestFrom(env);
  ASSERT_TRUE(load) << load.error().message();
  EXPECT_TRUE(load->fromCache);
  EXPECT_EQ(load->source, cache());
  EXPECT_TRUE(load->fetchNetworkFailure);
  EXPECT_TRUE(model::manifestLoadSawNetworkFailure(load));
}

// An address with an unsupported scheme also falls back to the cache, yet it must not count as a
// network failure: the fault lies in the address, not in the connection. Its error is classified
// as the general update_failed.
TEST_F(ManifestSourceTest, MalformedAddressFallsBackWithoutANetworkFailure) {
  env.manifestURL = "ftp://127.0.0.1/manifest.json";
  auto load = model::loadManifestFrom(env);
  ASSERT_FALSE(load);
  EXPECT_FALSE(model::isNetworkFailure(load.error())) << load.error().message();
  EXPECT_EQ(model::classifyUpdateFailure(load.error()), "update_failed");

  writeCache(signedManifest());
  load = model::loadManifestFrom(env);
  ASSERT_TRUE(load) << load.error().message();
  EXPECT_TRUE(load->fromCache);
  EXPECT_FALSE(load->fetchNetworkFailure);
}

// An answer that is no release list at all (a network's sign-in page, an empty or plain answer) is
// told as such, with the parser's words kept in the text; a document that the list's own checks
// refuse is not.
TEST_F(ManifestSourceTest, AnAnswerThatIsNoReleaseListIsToldAsSuch) {
  struct {
    const char* name;
    std::string body;
    std::string headers;
    // Whether the answer is recognised as no release list at all. The last case is valid JSON with
    // one field of the wrong type: its load fails too, but without this mark.
    bool wrong;
    // Marks an answer known to be a web page, either by its body, even behind a byte order mark
    // and a newline, or by its text/html content type alone.
    bool page;
  } cases[] = {
      {"a sign-in page", "\xEF\xBB\xBF\n<!DOCTYPE html><html>Sign in</html>", "", true, true},
      {"a page by its type", "Sign in, please", "Content-Type: text/html\r\n", true, true},
      {"an empty answer", "", "", true, false},
      {"plain text", "OK", "Content-Type: text/plain\r\n", true, false},
      {"a list with a field it may not have", R"({"schema_version": "one"})", "", false, false},
  };
  for (const auto& c : cases) {
    testing_support::ReportServer server;
    // The status is 200 in each case, so the load can fail only over the body or its headers.
    server.setDefault({200, "OK", c.body});
    server.setHeaders(c.headers);
    env.manifestURL = server.url("/manifest.json");
    auto load = model::loadManifestSource(env, nullptr);
    ASSERT_FALSE(load) << c.name;
    auto wrong = model::wrongAnswerIn(load.error());
    EXPECT_EQ(wrong.has_value(), c.wrong) << c.name << ": " << load.error().message();
    // The remaining checks read the details of a wrong answer, which the ordinary decoding error
    // does not carry.
    if (!wrong) continue;
    EXPECT_EQ(wrong->expected, model::expectedAnswer::releaseList) << c.name;
    EXPECT_EQ(wrong->webPage, c.page) << c.name;
    // The server is named by host and port, without the scheme or path of the address.
    EXPECT_EQ(wrong->server, fmt::format("127.0.0.1:{}", server.port())) << c.name;
    EXPECT_NE(load.error().message().find("json: "), std::string::npos) << c.name << ": " << load.error().message();
  }
}

// A load ahead replaces exactly one load: the next one of the same sources given the run that made
// it. Every other load, and every later one, asks the server itself; a result nobody took is dropped.
TEST_F(ManifestSourceTest, ALoadAheadServesTheNextLoadOfItsRunOnly) {
  testing_support::ReportServer server;
  server.setDefault({200, "OK", text(signedManifest())});
  env.manifestURL = server.url("/manifest.json");
  // Counts over the whole test, because both blocks below share one server. The expected numbers
  // are therefore running totals.
  auto requests = [&] { return server.requests().size(); };
  {
    model::updateRun run;
    run.startManifestFetch(env);
    auto first = model::loadManifestFrom(env, run);
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_TRUE(first->fromServer);
    EXPECT_EQ(requests(), 1u) << "the load ahead made the request";
    // The load ahead was used up by the first call, so the same run now asks the server again and
    // the total rises to 2.
    ASSERT_TRUE(model::loadManifestFrom(env, run));
    EXPECT_EQ(requests(), 2u);
  }
  {
    model::updateRun run;
    run.startManifestFetch(env);
    model::launcherEnv other = envFor(dir / "other");
    // The address is the same and the data root alone differs, which is enough to keep the load
    // ahead from being handed over.
    other.manifestURL = env.manifestURL;
    ASSERT_TRUE(model::loadManifestFrom(other, run));  // another data root: its own request
    ASSERT_TRUE(model::loadManifestFrom(env));         // a load without the run: its own
    // Has to come before the count, so that the request of the load ahead is certain to be
    // included. The total is then 2 from the first block plus three here: the load ahead, the
    // other root and the load without a run.
    run.endManifestFetch();
  }
  EXPECT_EQ(requests(), 5u) << "the untaken load ahead ran to its end";
  ASSERT_TRUE(model::loadManifestFrom(env));
  EXPECT_EQ(requests(), 6u);
}

// The cache is no way round the freshness check. A copy that expired a minute before the fixed
// clock is refused, and so is sequence 2 once 3 has been seen, while an equal sequence 3 still
// serves.
TEST_F(ManifestSourceTest, StaleDecisionInTheCacheIsRefused) {
  struct {
    const char* name;
    releaseManifest cached;
    int64_t highest;
    std::string error;
  } cases[] = {
      {"expired", signedManifest("2025-03-01T09:29:00Z"), 0, "манифест отвергнут: решение просрочено: годно до 2025-03-01T09:29:00Z"},
      {"replayed", signedManifest("", 2), 3, "манифест отвергнут: решение с номером 2 старше уже виденного 3"},
      {"equal sequence", signedManifest("", 3), 3, ""},
  };
  for (const auto& c : cases) {
    auto st = model::ensureState(env);
    ASSERT_TRUE(st);
    st->state.update_policy->highest_decision_sequence = c.highest;
    // The highest sequence has to be on disk, since loadManifestFrom is given the environment
    // alone and not a state.
    ASSERT_TRUE(model::saveState(env.rootDir, st->state));
    writeCache(c.cached);
    auto load = model::loadManifestFrom(env);
    if (c.error.empty()) {
      EXPECT_TRUE(load) << c.name << ": " << load.error().message();
    } else {
      ASSERT_FALSE(load) << c.name;
      EXPECT_EQ(load.error().message(), c.error) << c.name;
      EXPECT_TRUE(model::loadManifestSource(env, nullptr)) << c.name;  // the source alone does not judge freshness
    }
  }
}

// --- the launcher notice -----------------------------------------------------------------------------

TEST(LauncherNotice, TextsAndDownloadAddress) {
  // The headline and detail come from the message catalog, so the language is fixed before any
  // text is compared.
  i18n::SetLanguage("en");
  const std::string headline = "The updater is out of date and cannot update itself";
  const std::string detail =
      "You have version 0.2.55; the current one is 0.3.0. Download a new copy from the site: you can keep playing, but "
      "updates no longer reach you.";
  // Version 0.3.0 is the same in each notice and is the one named as current in the expected
  // detail. The 0.2.55 beside it is the running launcher's version, passed in by the loop.
  auto notice = [](std::string code, std::string url, std::string text) {
    return model::launcherNotice{code, "0.3.0", url, text};
  };
  const std::string url = "https://get.example/{lang}/launcher";
  struct {
    const char* name;
    std::optional<model::launcherNotice> n;
    // The code "outdated", spelled exactly so, gives the catalog headline and appends the server's
    // text to the catalog detail. With another code the server's text becomes the headline and the
    // detail stays empty. Without a usable address both are empty, whatever the code.
    std::string headline;
    std::string detail;
  } cases[] = {
      {"none", std::nullopt, "", ""},
      {"blank address", notice("outdated", "  ", "Обновите загрузчик"), "", ""},
      {"outdated", notice("outdated", url, ""), headline, detail},
      {"outdated with text", notice("outdated", url, " Скачайте с сайта "), headline, detail + " Скачайте с сайта"},
      {"Outdated is another code", notice("Outdated", url, "Обновите"), "Обновите", ""},
      {"other code with text", notice("moved", url, "  Загрузчик переехал  "), "Загрузчик переехал", ""},
      {"other code without text", notice("moved", url, " "), "", ""},
      // the address is unsigned: only https is shown to the user
      {"plain http address", notice("outdated", "http://get.example/launcher", ""), "", ""},
      {"script address", notice("moved", "javascript:alert(1)", "Нажмите"), "", ""},
      {"address without host", notice("moved", "https:///x", "Нажмите"), "", ""},
  };
  for (const auto& c : cases) {
    auto t = model::launcherNoticeTexts(c.n, "0.2.55");
    EXPECT_EQ(t.headline, c.headline) << c.name;
    EXPECT_EQ(t.detail, c.detail) << c.name;
  }

  i18n::SetLanguage("de");
  // Each {lang} is replaced, not just the first, and the blanks around the address are dropped.
  EXPECT_EQ(model::launcherNoticeDownloadURL(notice("x", " https://get.example/{lang}/l?hl={lang} ", "")),
            "https://get.example/de/l?hl=de");
  i18n::SetLanguage("");
  EXPECT_EQ(model::launcherNoticeDownloadURL(notice("x", url, "")), "https://get.example/en/launcher");
  EXPECT_EQ(model::launcherNoticeDownloadURL(notice("x", "http://get.example/", "")), "");
  EXPECT_EQ(model::launcherNoticeDownloadURL(std::nullopt), "");

  model::updateRun run;
  // An address that is not https is emptied when the notice is stored, but the notice and its text
  // remain. Readers of the stored notice thus never receive the refused address.
  run.rememberLauncherNotice(notice("outdated", "http://get.example/", "t"));
  ASSERT_TRUE(run.activeLauncherNotice());
  EXPECT_EQ(run.activeLauncherNotice()->download_url, "");  // not kept
  EXPECT_EQ(run.activeLauncherNotice()->text, "t");
  run.rememberLauncherNotice(notice("outdated", url, ""));
  // The address is stored with its {lang} placeholder still in place; launcherNoticeDownloadURL
  // fills it in when asked, using the language set at that time.
  EXPECT_EQ(run.activeLauncherNotice()->download_url, url);
  // Remembering an absent notice clears the earlier one, so a notice that the server has withdrawn
  // does not linger in the run.
  run.rememberLauncherNotice(std::nullopt);
  EXPECT_FALSE(run.activeLauncherNotice());
}

}  // namespace
