// Update-run failure codes: the classification over error chains, the recording of failed, successful
// and declined runs, and the recorded failure as "status" shows it.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <windows.h>
#include <winhttp.h>

#include "base/error.h"
#include "base/fs.h"
#include "base/time.h"
#include "i18n/catalog.h"
#include "model/errors.h"
#include "model/failures.h"
#include "model/run.h"
#include "net/http.h"
#include "net/proxy.h"
#include "model/state.h"
#include "model/state_diagnostics.h"
#include "model/state_telemetry.h"
#include "relsign/relsign.h"
#include "support/testing.h"
#include "support/run_env.h"
#include "support/test_clock.h"

namespace {

using base::Error;
using base::Kind;
using testing_support::TempDir;

// The shapes of errors the launcher raises (net/http.h says which marks a transfer error carries).
Error winErr(uint32_t code) { return base::winError(code, fmt::format("операция: код {}", code)); }
// A network error with a code. The wording tests below read code 12029 as a refused connection,
// while the classification needs only the network mark to answer update_no_network.
Error requestFailed() {
  return Error("Get \"https://x/manifest\": соединение отвергнуто").withKind(Kind::network).withWinCode(12029);
}
// A deadline carries two kinds and no Windows code: network decides the failure code, timeout
// picks the "did not answer in time" wording.
Error requestDeadline() {
  return Error("Get \"https://x/manifest\": срок вышел").withKind(Kind::network).withKind(Kind::timeout);
}
// The address has no port and no query, so the wording test expects the server to be named as
// plain "x"; no default port is added to it.
Error bodyTimeout() { return Error("чтение ответа \"https://x/p.zip\": нет данных").withKind(Kind::network).withKind(Kind::timeout); }
// Deliberately without Kind::network. A code alone does not make a transfer error: this one
// classifies as update_failed and keeps its own text for the player, unlike the marked errors with
// codes 12030 and 10054 further down.
Error bodyBrokenOff() { return Error("чтение ответа \"https://x/p.zip\": связь прервана").withWinCode(12030); }
// An address that could not be parsed is not a network failure in itself. The table below expects
// update_failed here, but update_no_network when the same urlParse mark sits on an error that
// wraps a failed request.
Error badURL() { return Error("parse \"ht tp://x\": invalid scheme").withKind(Kind::urlParse).withWinCode(12005); }
// This error and the next come from relsign itself rather than being built by hand, so the
// classification is tried on what that library really returns. Taking error() relies on both calls
// failing.
Error unsignedErr() { return relsign::Missing("пакет core-1", "").error(); }
Error badSignature() { return relsign::Verify({}, "payload", "ed25519:AAAA").error(); }
// Puts two failures into one chain. In the mixed cases that have a winner, the winner is passed
// second, so a classification that simply took the first match in the text or chain would fail
// them.
Error both(const Error& a, const Error& b) { return base::errorf("{}; {}", a, b); }

// An empty err stands for a run that did not fail, and its expected code is the empty string; name
// only labels the row when an expectation fails.
struct classifyCase {
  const char* name;
  std::optional<Error> err;
  const char* code;
};

// The mixed rows fix which rule wins when several match: a signature failure beats the network, a
// full disk beats a body time-out, the network beats a server rejection or a file error, and a
// busy file beats a broken package. Reordering the checks in classifyUpdateFailure changes the
// code recorded for such chains.
TEST(ClassifyUpdateFailure, RuleOrderOverErrorChains) {
  // Two rules are easy to miss here. Codes 5, 32, 33 and 1224 mean busy files only while no
  // not-found code 2 is in the chain; with it the result drops to update_failed, whereas 112 still
  // gives update_disk_full. And a channel failure is only a fallback: over winErr(112) it yields
  // update_disk_full, but over a plain text or alone it yields update_channel_broken.
  const classifyCase cases[] = {
      {"no error", std::nullopt, ""},
      // sentinels, the signature pair in its order
      {"busy", base::errorf("окно: {}", base::Error(model::errLauncherBusy)), "update_busy"},
      {"missing signature", base::errorf("план: {}", unsignedErr()), "update_unsigned"},
      {"failing signature", base::errorf("план: {}", badSignature()), "update_bad_signature"},
      {"signature beats network", both(requestFailed(), badSignature()), "update_bad_signature"},
      {"server rejected", base::errorf("загрузка: {}", Error(model::errServerRejected)), "update_server_rejected"},
      {"network beats rejection", both(Error(model::errServerRejected), requestFailed()), "update_no_network"},
      {"package broken", base::errorf("пакет: {}", Error(archive::errPackageBroken)), "update_package_broken"},
      {"busy file beats broken package", both(Error(archive::errPackageBroken), winErr(32)), "update_files_busy"},
      {"channel broken", Error(model::errChannelBroken), "update_channel_broken"},
      {"module not in release", base::errorf("модуль: {}", Error(model::errModuleNotInRelease)), "update_channel_broken"},
      // Windows codes
      {"disk full 112", base::errorf("запись: {}", winErr(112)), "update_disk_full"},
      {"disk full 39", winErr(39), "update_disk_full"},
      {"no resources 1450", winErr(1450), "update_disk_full"},
      {"disk full even with not-found", both(winErr(2), winErr(112)), "update_disk_full"},
      {"sharing violation 32", winErr(32), "update_files_busy"},
      {"lock violation 33", winErr(33), "update_files_busy"},
      {"user-mapped 1224", winErr(1224), "update_files_busy"},
      {"access denied 5", base::errorf("замена: {}", winErr(5)), "update_files_busy"},
      {"32 with not-found 2", both(winErr(32), winErr(2)), "update_failed"},
      {"33 with not-found 2", both(winErr(33), winErr(2)), "update_failed"},
      {"1224 with not-found 2", both(winErr(2), winErr(1224)), "update_failed"},
      {"5 with not-found 2", both(winErr(2), winErr(5)), "update_failed"},
      // the network test
      {"request failed", base::errorf("манифест: {}", requestFailed()), "update_no_network"},
      {"request deadline", requestDeadline(), "update_no_network"},
      {"request failure wins over a file error", both(winErr(5), requestFailed()), "update_no_network"},
      {"body time-out", bodyTimeout(), "update_no_network"},
      {"body time-out beside a full disk", both(bodyTimeout(), winErr(112)), "update_disk_full"},
      {"body broken off carries only its code", bodyBrokenOff(), "update_failed"},
      {"what a network error wraps belongs to it", base::errorf("{}", winErr(5)).withKind(Kind::network), "update_no_network"},
      {"malformed address", badURL(), "update_failed"},
      {"malformed address counts by what it wraps",
       base::errorf("parse: {}", requestFailed()).withKind(Kind::urlParse), "update_no_network"},
      // channel failures see through to their cause
      {"channel failure over network", model::channelFailure("нет пакетов", requestFailed()), "update_no_network"},
      {"channel failure over full disk", model::channelFailure("нет пакетов", winErr(112)), "update_disk_full"},
      {"channel failure over busy file", model::channelFailure("нет пакетов", winErr(32)), "update_files_busy"},
      {"channel failure over a text", model::channelFailure("нет пакетов", Error("просто текст")), "update_channel_broken"},
      {"channel failure alone", model::channelFailure("нет пакетов"), "update_channel_broken"},
      {"plain text", Error("что-то сломалось"), "update_failed"},
  };
  // The expectation does not stop the loop, so one broken rule shows up as the full list of rows
  // it affects.
  for (const auto& c : cases) EXPECT_EQ(model::classifyUpdateFailure(c.err), c.code) << c.name;
}

// Transfer errors as the net layer marks them: a broken-off body and one cut short are the network's.
TEST(ClassifyUpdateFailure, TransferErrorsOfTheBodyAreNetworkFailures) {
  // One error has a Windows code and the other has none; what they share is Kind::network, and
  // that is what the result must depend on.
  const Error reset = Error("чтение ответа \"http://h:1/p.zip\": reset").withKind(Kind::network).withWinCode(10054);
  const Error shortBody = Error("чтение ответа \"http://h:1/p.zip\": соединение закрылось после 10 байт из 99").withKind(Kind::network);
  for (const Error& e : {reset, shortBody}) {
    // The channel failure around the transfer error must not hide it. Without the cause passed as
    // second argument the same call would classify as update_channel_broken.
    EXPECT_EQ(model::classifyUpdateFailure(model::channelFailure("не удалось поставить версию 1.1.0", e)),
              "update_no_network")
        << e.message();
  }
}

// The server's name is taken from the quoted address inside the message and cut to host and port,
// so the install_id in the query does not reach the player. The kinds and codes then choose the
// sentence.
TEST(RequestFailureForUser, NamesTheServerAndWhatHappenedWithoutTheQuery) {
  // The expected sentences are English, so the language is set first instead of relying on what an
  // earlier test left behind.
  i18n::SetLanguage("en");
  // The quotation marks belong to the value: the errors below embed the address in quotes, the
  // form in which the launcher's messages carry it.
  const std::string url = "\"http://127.0.0.1:8080/manifest.json?channel=stable&install_id=abc\"";
  struct row {
    Error err;
    const char* want;
  };
  // The third row has Kind::network but neither a code nor the timeout mark, and falls back to
  // "broke off". The 503 row has no mark at all and is recognised by its "failed with status"
  // text. The last row matches nothing, so its text stays and only the query is cut out of the
  // address.
  const row rows[] = {
      {Error("Get " + url + ": refused").withKind(Kind::network).withWinCode(12029), "127.0.0.1:8080 refused the connection"},
      {Error("Get " + url + ": reset").withKind(Kind::network).withWinCode(10054), "the connection to 127.0.0.1:8080 broke off"},
      {base::errorf("чтение ответа {}: соединение закрылось", url).withKind(Kind::network),
       "the connection to 127.0.0.1:8080 broke off"},
      {Error("Get " + url + ": время").withKind(Kind::network).withKind(Kind::timeout), "127.0.0.1:8080 did not answer in time"},
      {Error("Get " + url + ": manifest request failed with status 503 Service Unavailable"),
       "127.0.0.1:8080 answered 503 Service Unavailable"},
      {Error("Get \"http://h/x?install_id=abc\": странное"), "Get \"http://h/x\": странное"},
  };
  for (const auto& r : rows) EXPECT_EQ(model::requestFailureForUser(r.err), r.want) << r.err.message();
}

// What the player reads of a failed run: only a network failure of a request is put in the
// interface's words; every other error keeps its own text (the faces strip queries and bodies).
TEST(FailureForUser, OnlyANetworkFailureOfARequestIsReworded) {
  i18n::SetLanguage("en");
  const std::string package = "\"http://127.0.0.1:8080/packages/core.zip?install_id=abc\"";
  // Marked as network and given a code, so unlike bodyBrokenOff it is reworded, although both
  // carry 12030.
  const Error reset =
      base::errorf("чтение ответа {}: Connection reset by peer.", package).withKind(Kind::network).withWinCode(12030);
  // The transfer error goes in twice: its message as part of the text, and the error itself as the
  // cause. That lets failureForUser find the request's words within the longer message and replace
  // just those, leaving "не удалось поставить версию 1.1.0: core: " in front.
  const Error notStarted = model::channelFailure("не удалось поставить версию 1.1.0: core: " + reset.message(), reset);
  // It has an address but no network mark, so failureForUser must return the message unchanged.
  // This shows that the mark, not the presence of an address, triggers the rewording.
  const Error broken = base::errorf("пакет испорчен: size mismatch {}", package);
  struct row {
    const char* name;
    Error err;
    // A string rather than a literal, because some rows expect the error's own message(), which is
    // computed at run time.
    std::string want;
  };
  // When the transfer error has no address of its own, the step around it supplies one. In the
  // second row the inner text names no server, so h:2 comes from the wrapper, and the wrapper's
  // words are replaced along with it. A mark for an unreachable proxy overrides the address in the
  // text: p:8080 is named, not h:1.
  const row rows[] = {
      {"a package broken off: the steps' words stay, the request is reworded", base::errorf("загрузка: {}", notStarted),
       "загрузка: не удалось поставить версию 1.1.0: core: the connection to 127.0.0.1:8080 broke off"},
      {"the server named only by a step around the transfer",
       base::errorf("пакет core из \"http://h:2/p.zip?install_id=abc\": {}",
                    Error("чтение ответа: нет данных").withKind(Kind::network).withKind(Kind::timeout)),
       "h:2 did not answer in time"},
      {"a refusal; the address's user information is not shown",
       Error("Get \"http://user:secret@h:1/manifest.json\": отказ").withKind(Kind::network).withWinCode(12029),
       "h:1 refused the connection"},
      {"a body that stalled", bodyTimeout(), "x did not answer in time"},
      {"a proxy the request never got past is named, not the server behind it",
       Error::withCauses("Get \"http://h:1/m.json\": не удалось подключиться к прокси-серверу \"http://p:8080\"",
                         {net::unreachableProxyMark("p:8080")})
           .withKind(Kind::network)
           .withWinCode(12029),
       "p:8080 (proxy server) refused the connection"},
      {"the first address of the text names the server, whatever its scheme",
       Error("Get \"https://a:443/m\": через \"http://b:80/\": reset").withKind(Kind::network).withWinCode(10054),
       "the connection to a:443 broke off"},
      {"no network failure: its own text, query and all", broken, broken.message()},
      {"a read broken off with only its code is no network failure", bodyBrokenOff(), bodyBrokenOff().message()},
      {"a plain text", Error("что-то сломалось"), "что-то сломалось"},
  };
  for (const auto& r : rows) EXPECT_EQ(model::failureForUser(r.err), r.want) << r.name;
}

// A refused secure connection as WinHTTP reports it: its own code, and one cause per fault its
// secure-failure callback named. The player reads the gravest fault; Wine names none (12157 alone),
// which reads as the refusal itself.
TEST(RequestFailureForUser, ARefusedSecureConnectionSaysWhatWindowsFound) {
  i18n::SetLanguage("en");
  // Builds the error from the outer code plus one cause for each reported fault, with the network
  // kind that the classification relies on. The more argument appends further causes, such as a
  // proxy mark, after the faults.
  auto refused = [](uint32_t code, uint32_t flags, std::vector<Error> more = {}) {
    std::vector<Error> causes;
    for (uint32_t fault : net::secureFailureCodes(flags)) {
      // The outer error already carries this code, so it is not repeated as a cause. With the
      // channel-error flag, for example, the error gets one cause when code is
      // ERROR_WINHTTP_SECURE_FAILURE and none when it is ERROR_WINHTTP_SECURE_CHANNEL_ERROR.
      if (fault != code) causes.push_back(net::winhttpError(fault));
    }
    // The vector was taken by value, so its errors can be moved out without touching the caller's
    // list.
    for (Error& e : more) causes.push_back(std::move(e));
    return Error::withCauses("Get \"https://releases.test:8443/manifest.json?install_id=a\": отказ", std::move(causes))
        .withKind(Kind::network)
        .withWinCode(code);
  };
  const std::string server = "releases.test:8443";
  // With several flags set, one sentence is chosen by gravity and not by the order of the bits:
  // date, revoked and unknown issuer together read as revoked, and issuer with name reads as
  // issuer. An invalid certificate and a wrong usage share one sentence.
  struct {
    const char* name;
    uint32_t flags;
    std::string want;
  } rows[] = {
      {"no fault named (Wine)", 0, "the secure connection to " + server + " was refused: its certificate or protocol is not accepted"},
      {"the channel itself", WINHTTP_CALLBACK_STATUS_FLAG_SECURITY_CHANNEL_ERROR,
       "the secure connection to " + server + " was refused: its certificate or protocol is not accepted"},
      {"unknown issuer", WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA,
       "the certificate of " + server + " comes from an issuer this computer does not trust"},
      {"expired or not yet valid", WINHTTP_CALLBACK_STATUS_FLAG_CERT_DATE_INVALID,
       "the certificate of " + server + " has expired or is not valid yet — check the date and time on this computer"},
      {"another name", WINHTTP_CALLBACK_STATUS_FLAG_CERT_CN_INVALID, "the certificate of " + server + " is made out for another name"},
      {"revoked", WINHTTP_CALLBACK_STATUS_FLAG_CERT_REVOKED, "the certificate of " + server + " has been revoked"},
      {"invalid", WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CERT, "the certificate of " + server + " is not valid"},
      {"wrong usage", WINHTTP_CALLBACK_STATUS_FLAG_CERT_WRONG_USAGE, "the certificate of " + server + " is not valid"},
      {"revocation not checked", WINHTTP_CALLBACK_STATUS_FLAG_CERT_REV_FAILED,
       "whether the certificate of " + server + " was revoked could not be checked"},
      {"the gravest of several: revoked before the issuer before the date",
       WINHTTP_CALLBACK_STATUS_FLAG_CERT_DATE_INVALID | WINHTTP_CALLBACK_STATUS_FLAG_CERT_REVOKED |
           WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA,
       "the certificate of " + server + " has been revoked"},
      {"the issuer before the name", WINHTTP_CALLBACK_STATUS_FLAG_CERT_CN_INVALID | WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA,
       "the certificate of " + server + " comes from an issuer this computer does not trust"},
  };
  for (const auto& r : rows) {
    // The sentence must come from the faults and not from which of the two outer codes arrived, so
    // each row is run with both and expects the same text. With flags 0 there is nothing but the
    // outer code to go by, and both read as the plain refusal.
    for (uint32_t code : {ERROR_WINHTTP_SECURE_FAILURE, ERROR_WINHTTP_SECURE_CHANNEL_ERROR}) {
      const Error err = refused(code, r.flags);
      EXPECT_EQ(model::requestFailureForUser(err), r.want) << r.name << " " << code;
      EXPECT_TRUE(model::secureChannelFailure(err)) << r.name;
      EXPECT_EQ(model::classifyUpdateFailure(err), "update_no_network") << r.name;  // the code stays
      // The step's prefix survives and only the refused request behind it is reworded, so the
      // wanted text is the row's sentence with the prefix in front.
      EXPECT_EQ(model::failureForUser(base::errorf("план загрузки: {}", err)), "план загрузки: " + r.want) << r.name;
    }
  }
  // A connection that went through a proxy still names the server as the one refused and adds the
  // proxy as the route. This differs from the unreachable-proxy mark above, which puts the proxy
  // in the server's place.
  EXPECT_EQ(model::requestFailureForUser(refused(ERROR_WINHTTP_SECURE_FAILURE, 0, {net::throughProxyMark("proxy.lan:3128")})),
            "the secure connection to releases.test:8443 through the proxy server proxy.lan:3128 was refused: its "
            "certificate or protocol is not accepted");

  // Every flag has its code, in the order of the bits; unknown bits give none.
  EXPECT_EQ(net::secureFailureCodes(0xFFFFFFFFu),
            (std::vector<uint32_t>{ERROR_WINHTTP_SECURE_CERT_REV_FAILED, ERROR_WINHTTP_SECURE_INVALID_CERT,
                                   ERROR_WINHTTP_SECURE_CERT_REVOKED, ERROR_WINHTTP_SECURE_INVALID_CA,
                                   ERROR_WINHTTP_SECURE_CERT_CN_INVALID, ERROR_WINHTTP_SECURE_CERT_DATE_INVALID,
                                   ERROR_WINHTTP_SECURE_CERT_WRONG_USAGE, ERROR_WINHTTP_SECURE_CHANNEL_ERROR}));
  EXPECT_TRUE(net::secureFailureCodes(0x40000000u).empty());
}

// A proxy that answered itself, and an answer that was not what was asked for, are told in the
// player's words in place of the request's part; the raw words (statuses, the parser's) stay in the
// state.
TEST(FailureForUser, AProxysOwnAnswerAndAWrongAnswerAreTold) {
  i18n::SetLanguage("en");
  // The text has the same "failed with status" form that elsewhere becomes "answered 503 Service
  // Unavailable". Here the proxy mark must win, so that the proxy and not the server is named.
  const std::string status = "manifest request failed with status 407 Proxy Authentication Required";
  // Neither Kind::network nor a Windows code is set, so the rewording hangs on wrongAnswerMark
  // alone. The JSON parser's error stands beside the mark as a cause, and its words must not
  // appear in the player's text. The page flag selects the web-page sentence with the sign-in
  // hint.
  auto manifest = [](std::string text, bool page) {
    return Error::withCauses(std::move(text), {Error("json: unexpected character '<'"),
                                               model::wrongAnswerMark(model::expectedAnswer::releaseList, "releases.test:80", page)});
  };
  struct row {
    const char* name;
    Error err;
    std::string want;
  };
  // The steps in front of the marked error keep their words; the marked error's own message is
  // replaced as a whole. In the second row that removes "отказ сервера: …403 Forbidden" but leaves
  // "пакет core: ".
  const row rows[] = {
      {"a sign-in the proxy wants",
       base::errorf("план загрузки: {}", Error::withCauses(status + " (ответ прокси-сервера proxy.lan:3128)",
                                                           {net::proxyRefusalMark("proxy.lan:3128", net::proxyAnswer::signIn)})),
       "план загрузки: the proxy server proxy.lan:3128 asks for a sign-in, which the launcher does not support"},
      {"a proxy that refused a package",
       base::errorf("пакет core: {}", Error::withCauses("отказ сервера: ответ прокси-сервера proxy.lan:3128: 403 Forbidden",
                                                        {Error(model::errServerRejected),
                                                         net::proxyRefusalMark("proxy.lan:3128", net::proxyAnswer::refused)})),
       "пакет core: the proxy server proxy.lan:3128 refused the request"},
      {"a sign-in page for the release list",
       base::errorf("план загрузки: {}", manifest("ответ releases.test:80 на запрос манифеста — не список выпусков (веб-страница): json", true)),
       "план загрузки: releases.test:80 answered with a web page instead of the release list — the network may want you "
       "to sign in in a browser"},
      {"something else than a release list",
       manifest("ответ releases.test:80 на запрос манифеста — не список выпусков: json", false),
       "the answer of releases.test:80 is not a release list"},
      {"a web page for a package",
       base::errorf("загрузка: {}",
                    Error::withCauses("ответ на запрос пакета core — не пакет: 200 OK, \"text/html\", 52 байт, а в пакете 16",
                                      {Error(archive::errPackageBroken),
                                       model::wrongAnswerMark(model::expectedAnswer::package, "cdn.test:80", true)})),
       "загрузка: cdn.test:80 answered with a web page instead of the package — the network may want you to sign in in a browser"},
  };
  for (const auto& r : rows) EXPECT_EQ(model::failureForUser(r.err), r.want) << r.name;
  // Index 4 is the web page sent for a package, so a row inserted before it shifts the index. The
  // mark changes only the wording: errPackageBroken among the causes still decides the code.
  EXPECT_EQ(model::classifyUpdateFailure(rows[4].err), "update_package_broken");  // the codes stay as they were
}

// The message is built from the format and its arguments alone; the cause's text is not appended,
// so a caller who wants it shown must pass it as an argument. The cause is kept beside the channel
// sentinel for classification.
TEST(ChannelFailure, TextIsTheWholeMessageAndCausesAreKept) {
  Error cause = winErr(112);
  Error e = model::newChannelFailure(cause, "не удалось поставить требуемую версию {}: {}", "1.2", "нет места");
  EXPECT_EQ(e.message(), "не удалось поставить требуемую версию 1.2: нет места");
  // Asserted rather than expected, because causes()[1] is read below and would be out of range
  // with a shorter list.
  ASSERT_EQ(e.causes().size(), 2u);
  EXPECT_TRUE(base::is(e, model::errChannelBroken));
  EXPECT_TRUE(e.causes()[1].sameAs(cause));
  // With no cause only the sentinel remains; no empty placeholder is added to the list.
  EXPECT_EQ(model::newChannelFailure(std::nullopt, "x").causes().size(), 1u);
}

model::launcherEnv envFor(const std::string& root) { return testing_support::runEnv(root); }

// GoogleTest builds a new fixture for each test, so each one starts with its own directory, run
// and counters. The recording functions are given env and save to disk, and the tests check the
// result by reading it back through state().
class RecordingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The clock is fixed before a test body records anything, which allows the saved timestamps to
    // be compared as exact strings.
    clock.emplace(base::fromUnix(1740821400));  // 2025-03-01T09:30:00Z
  }
  // The clock is the first member and would otherwise be destroyed last, after run, env and dir;
  // the reset ends it before them.
  void TearDown() override { clock.reset(); }
  std::optional<testing_support::TestClock> clock;
  // Reads the saved file afresh on each call, so a copy taken earlier does not follow later
  // recordings. The outer check is for a failed read, the inner one for no saved state; either
  // fails the test and yields a default state, since a fatal ASSERT cannot be used in a function
  // that returns a value.
  model::launcherState state() {
    auto st = model::readStandState(dir.path());
    EXPECT_TRUE(st && st->has_value());
    return st && st->has_value() ? **st : model::launcherState{};
  }
  // Must stay declared before env: members are initialised in the order of declaration, and env
  // takes its root from dir.path().
  TempDir dir;
  model::launcherEnv env = envFor(dir.path());
  std::shared_ptr<model::updateRun> run = std::make_shared<model::updateRun>();
};

TEST_F(RecordingTest, FailureIsRecordedAndCounted) {
  // The classification sees through the step's wrapper to code 112, while the saved message is the
  // full text with the prefix "загрузка: ".
  model::noteUpdateRunFailure("download", base::errorf("загрузка: {}", winErr(112)), env, *run);
  auto st = state();
  EXPECT_EQ(st.diagnostics->last_error_code, "update_disk_full");
  EXPECT_EQ(st.diagnostics->last_error_stage, "download");
  EXPECT_EQ(st.diagnostics->last_error_message, "загрузка: операция: код 112");
  EXPECT_EQ(st.diagnostics->last_error_at, "2025-03-01T09:30:00Z");
  EXPECT_EQ(st.telemetry->runs, 1);
  EXPECT_EQ(st.telemetry->failures["update_disk_full"], 1);
  // The first counted run also opens the counting period, so its start equals the time of the
  // failure.
  EXPECT_EQ(st.telemetry->period_start_at, "2025-03-01T09:30:00Z");

  model::noteUpdateRunFailure("plan", std::nullopt, env, *run);  // no error: nothing happens
  EXPECT_EQ(state().telemetry->runs, 1);
}

// The flag lives on the run and not on the error, so it covers a later step whose own error no
// longer mentions the network. It replaces only the two vague outcomes, update_failed and
// update_channel_broken; a full disk or a broken package was identified for certain and keeps its
// code.
TEST_F(RecordingTest, NetworkSeenEarlierInTheRunTurnsVagueCodesIntoNoNetwork) {
  run->setNetworkFailureSeen(true);
  const std::pair<Error, const char*> cases[] = {
      {Error("просто текст"), "update_no_network"},
      {model::channelFailure("нет пакетов"), "update_no_network"},
      {winErr(112), "update_disk_full"},
      {Error(archive::errPackageBroken), "update_package_broken"},
  };
  for (const auto& [err, code] : cases) {
    model::noteUpdateRunFailure("download", err, env, *run);
    // Checked inside the loop because the next recording overwrites the last error.
    EXPECT_EQ(state().diagnostics->last_error_code, code) << err.message();
  }
}

TEST_F(RecordingTest, ProxyTroubleNamesTheProxyAndIsAppendedToEveryMessage) {
  // The note is made on the run before any failure is recorded, and it alone records nothing as an
  // error.
  run->proxyTrouble()->note(Error("сценарий автонастройки прокси не отработал: нет сценария"));
  // The same error gives update_no_network on a run without a proxy note; here the note turns it
  // into update_proxy_unresolved.
  model::noteUpdateRunFailure("plan", requestFailed(), env, *run);
  auto st = state();
  EXPECT_EQ(st.diagnostics->last_error_code, "update_proxy_unresolved");
  EXPECT_EQ(st.diagnostics->last_error_message,
            requestFailed().message() + " (прокси системы не выяснен: сценарий автонастройки прокси не отработал: нет сценария)");

  // Only the network code is changed by the note. A full disk keeps update_disk_full, yet its
  // message still gets the proxy text in brackets, so the saved state shows both troubles.
  model::noteUpdateRunFailure("staging", winErr(112), env, *run);
  st = state();
  EXPECT_EQ(st.diagnostics->last_error_code, "update_disk_full");
  EXPECT_EQ(st.diagnostics->last_error_message,
            "операция: код 112 (прокси системы не выяснен: сценарий автонастройки прокси не отработал: нет сценария)");
}

// Each run has its proxy note: what one met choosing a proxy never reaches another's failure, not
// even the next run of the same face.
TEST_F(RecordingTest, TwoRunsNeverShareTheirProxyTrouble) {
  model::runSlot slot;
  // The test holds its own shared_ptr, so the first run and its note stay usable after the slot
  // has moved on to the next run.
  const std::shared_ptr<model::updateRun> first = slot.current();
  first->proxyTrouble()->note(Error("не удалось прочитать настройки прокси Windows: отказано"));
  const std::shared_ptr<model::updateRun> second = slot.next();
  EXPECT_NE(first->proxyTrouble(), second->proxyTrouble());
  EXPECT_EQ(second->proxyTroubleSeen(), "");
  // A run created outside the slot must start without a note too, which rules out a note shared
  // between run objects.
  model::updateRun beside;
  EXPECT_EQ(beside.proxyTroubleSeen(), "");

  // The later run is recorded first, then the earlier one, with equal errors. The codes differ
  // only through each run's own note, and the first run still has its note after next().
  model::noteUpdateRunFailure("plan", requestFailed(), env, *second);
  EXPECT_EQ(state().diagnostics->last_error_code, "update_no_network");
  EXPECT_EQ(state().diagnostics->last_error_message, requestFailed().message());
  model::noteUpdateRunFailure("plan", requestFailed(), env, *first);
  EXPECT_EQ(state().diagnostics->last_error_code, "update_proxy_unresolved");
}

// A poll for updates is not an update run: its failure is shown in the diagnostics, but neither
// runs nor the failure counts move, so frequent checks cannot distort the share of failed runs.
TEST_F(RecordingTest, CheckStageIsRecordedButNotCountedAsARun) {
  model::noteUpdateRunFailure("check", requestFailed(), env, *run);
  auto st = state();
  EXPECT_EQ(st.diagnostics->last_error_code, "update_no_network");
  EXPECT_EQ(st.diagnostics->last_error_stage, "check");
  EXPECT_EQ(st.telemetry->runs, 0);
  EXPECT_TRUE(st.telemetry->failures.empty());
}

TEST_F(RecordingTest, SuccessClearsTheFailureButKeepsTheSelfUpdateOne) {
  model::noteUpdateRunFailure("activate", Error("сломалось"), env, *run);
  {
    // The self-update error is put in by loading, changing and saving the state, because
    // clearUpdateRunFailure gets only env and works from what is saved there. The inner scope ends
    // this copy before the state is read again.
    auto st = model::ensureState(env);
    ASSERT_TRUE(st);
    model::setSelfUpdateDiagnostic(st->state, "self_update_failed", "нет места");
    ASSERT_TRUE(model::saveState(env.rootDir, st->state));
  }
  model::clearUpdateRunFailure(env);
  auto st = state();
  EXPECT_EQ(st.diagnostics->last_error_code, "");
  EXPECT_EQ(st.diagnostics->last_error_stage, "");
  EXPECT_EQ(st.diagnostics->last_error_message, "");
  EXPECT_EQ(st.diagnostics->last_error_at, "");
  EXPECT_EQ(st.diagnostics->last_self_update_error_code, "self_update_failed");
  // Two runs: the failed activation above and the successful one that clearUpdateRunFailure
  // counts. Clearing the last error does not take back the earlier count.
  EXPECT_EQ(st.telemetry->runs, 2);
  EXPECT_EQ(st.telemetry->succeeded, 1);
  // The remaining self-update error does not count as a failed update run, so status has nothing
  // to show.
  EXPECT_FALSE(model::statusFailureFrom(st).has_value());
}

// Declining adds to runs and declined but says nothing about whether the earlier trouble is gone,
// so the last error stays. The total of 2 is the failed plan plus the declined run.
TEST_F(RecordingTest, DeclinedRunIsCountedAndLeavesTheDiagnostics) {
  model::noteUpdateRunFailure("plan", Error("сломалось"), env, *run);
  model::noteUpdateRunDeclined(env);
  auto st = state();
  EXPECT_EQ(st.diagnostics->last_error_code, "update_failed");
  EXPECT_EQ(st.telemetry->runs, 2);
  EXPECT_EQ(st.telemetry->declined, 1);
}

TEST_F(RecordingTest, UnloadableStateIsLeftAlone) {
  // The recording functions must not replace a state they cannot load, since saving a default one
  // over it would lose its contents. All three are called in turn, and the file must still match
  // this text byte for byte.
  const std::string body = "{\"schema_version\": 2}";
  dir.write("state/state.json", body);
  model::noteUpdateRunFailure("plan", Error("сломалось"), env, *run);
  model::clearUpdateRunFailure(env);
  model::noteUpdateRunDeclined(env);
  EXPECT_EQ(*base::fs::readFile(model::statePath(dir.path())), body);
}

// The text is the stage's words, a colon, then the code's words: "plan" with update_no_network
// gives "план загрузки: нет связи с сервером обновлений". An unlisted stage is left out together
// with its colon, and a code without words of its own is shown as it is.
TEST(StatusFailureFrom, CodeAndStageSentences) {
  struct {
    const char* code;
    const char* stage;
    const char* text;
  } cases[] = {
      {"update_no_network", "plan", "план загрузки: нет связи с сервером обновлений"},
      {"update_proxy_unresolved", "check",
       "опрос сервера обновлений: нет связи с сервером обновлений, а прокси системы выяснить не удалось — связь шла напрямую"},
      {"update_server_rejected", "download", "загрузка пакетов: сервер обновлений ответил отказом"},
      {"update_bad_signature", "plan", "план загрузки: обновление пришло не от нас: подпись не сошлась"},
      {"update_unsigned", "plan", "план загрузки: выпуск пришёл без подписи — так мы не выпускаем"},
      {"update_package_broken", "staging", "раскладка файлов: скачанный пакет не тот, что обещал манифест"},
      {"update_disk_full", "download", "загрузка пакетов: не хватило места на диске"},
      {"update_files_busy", "activate", "переключение версии: файлы заняты или недоступны"},
      {"update_channel_broken", "download", "загрузка пакетов: в канале обновлений нет нужных пакетов"},
      {"update_busy", "check", "опрос сервера обновлений: загрузчик был занят установкой игры"},
      {"update_failed", "activate", "переключение версии: обновление не удалось"},
      // codes of other parts and stages outside the five
      {"single_instance_unavailable", "", "single_instance_unavailable"},
      {"update_failed", "elsewhere", "обновление не удалось"},
  };
  for (const auto& c : cases) {
    model::launcherState st;
    st.diagnostics->last_error_code = c.code;
    st.diagnostics->last_error_stage = c.stage;
    st.diagnostics->last_error_message = "причина";
    st.diagnostics->last_error_at = "2025-03-01T09:30:00Z";
    auto f = model::statusFailureFrom(st);
    // Asserted because the lines below dereference f. The raw code, stage, message and time are
    // passed through unchanged beside the composed text.
    ASSERT_TRUE(f) << c.code;
    EXPECT_EQ(f->text, c.text) << c.code;
    EXPECT_EQ(f->code, c.code);
    EXPECT_EQ(f->stage, c.stage);
    EXPECT_EQ(f->message, "причина");
    EXPECT_EQ(f->at, "2025-03-01T09:30:00Z");
  }
  // Only the code is set here. The output must still hold all five keys in this order, with empty
  // strings for unset values, so a reader of the JSON need not handle missing keys.
  EXPECT_EQ(base::json::toText(*model::statusFailureFrom([] {
              model::launcherState st;
              st.diagnostics->last_error_code = "update_failed";
              return st;
            }()),
                               base::json::Style::compact),
            R"({"code":"update_failed","stage":"","text":"обновление не удалось","message":"","at":""})");
  // An empty error code means there is no failure, which is how a fresh state reads.
  EXPECT_FALSE(model::statusFailureFrom(model::launcherState{}).has_value());
}

}  // namespace
