#include "model/failures.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <initializer_list>
#include <vector>

#include "base/console.h"
#include "base/text.h"
#include "base/time.h"
#include "i18n/catalog.h"
#include "model/env.h"
#include "model/state.h"
#include "net/proxy.h"
#include "model/run.h"
#include "model/telemetry.h"
#include "model/state_diagnostics.h"
#include "model/state_telemetry.h"

namespace model {

namespace {

struct sentence {
  std::string_view key;
  std::string_view text;
};

constexpr sentence kCodeSentences[] = {
    {kUpdateNoNetwork, "нет связи с сервером обновлений"},
    {kUpdateProxyUnresolved, "нет связи с сервером обновлений, а прокси системы выяснить не удалось — связь шла напрямую"},
    {kUpdateServerRejected, "сервер обновлений ответил отказом"},
    {kUpdateBadSignature, "обновление пришло не от нас: подпись не сошлась"},
    {kUpdateUnsigned, "выпуск пришёл без подписи — так мы не выпускаем"},
    {kUpdatePackageBroken, "скачанный пакет не тот, что обещал манифест"},
    {kUpdateDiskFull, "не хватило места на диске"},
    {kUpdateFilesBusy, "файлы заняты или недоступны"},
    {kUpdateChannelBroken, "в канале обновлений нет нужных пакетов"},
    {kUpdateBusy, "загрузчик был занят установкой игры"},
    {kUpdateFailed, "обновление не удалось"},
};

constexpr sentence kStageSentences[] = {
    {kStagePlan, "план загрузки"},
    {kStageDownload, "загрузка пакетов"},
    {kStageStaging, "раскладка файлов"},
    {kStageActivate, "переключение версии"},
    {kStageCheck, "опрос сервера обновлений"},
};

// Visits the error and every error it wraps, depth first, every cause of a multi-cause error in list
// order. The visitor returns false to skip what the error wraps.
void walk(const base::Error& err, const std::function<bool(const base::Error&)>& visit) {
  if (!visit(err)) return;
  for (const auto& c : err.causes()) walk(c, visit);
}

bool chainHoldsCode(const base::Error& err, std::initializer_list<uint32_t> codes) {
  bool found = false;
  walk(err, [&](const base::Error& e) {
    if (found) return false;
    if (auto c = e.ownWinCode()) {
      for (uint32_t want : codes) {
        if (*c == want) found = true;
      }
    }
    return !found;
  });
  return found;
}

bool hasOwnKind(const base::Error& e, base::Kind k) { return (e.ownKinds() & static_cast<unsigned>(k)) != 0; }

}  // namespace

std::string_view failureCodeSentence(std::string_view code) {
  for (const auto& s : kCodeSentences) {
    if (s.key == code) return s.text;
  }
  return {};
}

std::string_view failureStageSentence(std::string_view stage) {
  for (const auto& s : kStageSentences) {
    if (s.key == stage) return s.text;
  }
  return {};
}

base::Error channelFailure(std::string text, std::optional<base::Error> cause) {
  std::vector<base::Error> causes{base::Error(errChannelBroken)};
  if (cause) causes.push_back(std::move(*cause));
  return base::Error::withCauses(std::move(text), std::move(causes));
}

bool diskFullError(const base::Error& err) { return chainHoldsCode(err, {112, 39, 1450}); }

bool fileBusyError(const base::Error& err) {
  if (chainHoldsCode(err, {2})) return false;
  return chainHoldsCode(err, {32, 33, 1224, 5});
}

bool isNetworkFailure(const base::Error& err) {
  // A request that got no response carries the network mark (and usually the WinHTTP code); a time-out
  // while reading a body carries the network and time-out marks and no code. What an error with the
  // network mark wraps belongs to it. A plain Windows code elsewhere (a file write, a body read broken
  // off) means the failure was not the network's, unless a failed request is in the chain too.
  bool requestFailed = false;
  bool networkLayer = false;
  bool osError = false;
  walk(err, [&](const base::Error& e) {
    if (hasOwnKind(e, base::Kind::urlParse)) return true;  // a malformed address: only its causes count
    if (hasOwnKind(e, base::Kind::network)) {
      networkLayer = true;
      if (e.ownWinCode() || !hasOwnKind(e, base::Kind::timeout)) requestFailed = true;
      return false;
    }
    if (e.ownWinCode()) osError = true;
    return true;
  });
  if (requestFailed) return true;
  if (osError) return false;
  return networkLayer;
}

bool isNetworkFailure(const std::optional<base::Error>& err) { return err && isNetworkFailure(*err); }

std::string classifyUpdateFailure(const std::optional<base::Error>& err) {
  if (!err) return "";
  const base::Error& e = *err;
  if (base::is(e, errLauncherBusy)) return std::string(kUpdateBusy);
  // ErrUnsigned wraps ErrBadSignature, so it is asked first.
  if (base::is(e, relsign::ErrUnsigned)) return std::string(kUpdateUnsigned);
  if (base::is(e, relsign::ErrBadSignature)) return std::string(kUpdateBadSignature);
  if (isNetworkFailure(e)) return std::string(kUpdateNoNetwork);
  if (base::is(e, errServerRejected)) return std::string(kUpdateServerRejected);
  if (diskFullError(e)) return std::string(kUpdateDiskFull);
  if (fileBusyError(e)) return std::string(kUpdateFilesBusy);
  // The ZIP reader's errors for a damaged archive and a checksum mismatch wrap errPackageBroken.
  if (base::is(e, archive::errPackageBroken)) return std::string(kUpdatePackageBroken);
  if (base::is(e, errChannelBroken) || base::is(e, errModuleNotInRelease)) return std::string(kUpdateChannelBroken);
  return std::string(kUpdateFailed);
}

std::string serverIn(std::string_view text) {
  size_t at = std::string_view::npos, skip = 0;
  for (std::string_view scheme : {"http://", "https://"}) {
    const size_t found = text.find(scheme);
    if (found < at) {
      at = found;
      skip = scheme.size();
    }
  }
  if (at == std::string_view::npos) return "";
  std::string_view rest = text.substr(at + skip);
  std::string_view server = rest.substr(0, rest.find_first_of("/?#\" \\"));
  if (const size_t user = server.rfind('@'); user != std::string_view::npos) server.remove_prefix(user + 1);
  return std::string(server);
}

bool secureChannelFailure(const base::Error& err) {
  return chainHoldsCode(err, {12037, 12038, 12045, 12057, 12157, 12169, 12170, 12175, 12179, 12188});
}

// --- answers that are not what was asked for ---------------------------------------------------------

namespace {

// One sentinel per kind of mark; the mark's own text is the server.
constexpr base::Sentinel kNotList{"ответ — не список выпусков"};
constexpr base::Sentinel kNotListPage{"ответ — веб-страница, а не список выпусков"};
constexpr base::Sentinel kNotPackage{"ответ — не пакет"};
constexpr base::Sentinel kNotPackagePage{"ответ — веб-страница, а не пакет"};

// The kinds of answer that were not what was asked for, each with its sentinel.
struct wrongAnswerKind {
  const base::Sentinel* sentinel;
  expectedAnswer expected;
  bool webPage;
};
constexpr wrongAnswerKind kWrongAnswers[] = {
    {&kNotList, expectedAnswer::releaseList, false},
    {&kNotListPage, expectedAnswer::releaseList, true},
    {&kNotPackage, expectedAnswer::package, false},
    {&kNotPackagePage, expectedAnswer::package, true},
};

// The kind of the error's first cause that is such a mark; none when it has none.
const wrongAnswerKind* wrongAnswerCause(const base::Error& e) {
  for (const base::Error& c : e.causes()) {
    for (const wrongAnswerKind& k : kWrongAnswers) {
      if (c.sentinel() == k.sentinel) return &k;
    }
  }
  return nullptr;
}

// The errors from err down to the first one (depth first) that the test picks, in that order; false
// when there is none.
bool pathTo(const base::Error& e, const std::function<bool(const base::Error&)>& pick, std::vector<base::Error>& path) {
  path.push_back(e);
  if (pick(e)) return true;
  for (const auto& c : e.causes()) {
    if (pathTo(c, pick, path)) return true;
  }
  path.pop_back();
  return false;
}

// The error that carries, as its own cause, a mark of the player's words: a proxy's own answer, an
// answer that was not what was asked for.
bool carriesMark(const base::Error& e) {
  return std::any_of(e.causes().begin(), e.causes().end(),
                     [](const base::Error& c) { return net::isProxyRefusalMark(c) || wrongAnswerCause(c) != nullptr; });
}

// The player's words for a refused secure connection: what Windows said was wrong with the
// certificate, the gravest first; else the refusal alone.
std::string_view secureFailureKey(const base::Error& err) {
  static constexpr std::pair<uint32_t, std::string_view> kReasons[] = {
      {12170, "net.secure.revoked"},     // ERROR_WINHTTP_SECURE_CERT_REVOKED
      {12045, "net.secure.untrusted"},   // ERROR_WINHTTP_SECURE_INVALID_CA
      {12037, "net.secure.date"},        // ERROR_WINHTTP_SECURE_CERT_DATE_INVALID
      {12038, "net.secure.name"},        // ERROR_WINHTTP_SECURE_CERT_CN_INVALID
      {12169, "net.secure.invalid"},     // ERROR_WINHTTP_SECURE_INVALID_CERT
      {12179, "net.secure.invalid"},     // ERROR_WINHTTP_SECURE_CERT_WRONG_USAGE
      {12057, "net.secure.revocation"},  // ERROR_WINHTTP_SECURE_CERT_REV_FAILED
  };
  for (const auto& [code, key] : kReasons) {
    if (chainHoldsCode(err, {code})) return key;
  }
  return "net.secure";
}

}  // namespace

base::Error wrongAnswerMark(expectedAnswer expected, std::string server, bool webPage) {
  for (const wrongAnswerKind& k : kWrongAnswers) {
    if (k.expected == expected && k.webPage == webPage) return base::Error::withCauses(std::move(server), {base::Error(*k.sentinel)});
  }
  return base::Error(std::move(server));  // every pair is in the table
}

std::optional<wrongAnswer> wrongAnswerIn(const base::Error& err) {
  std::optional<wrongAnswer> out;
  walk(err, [&](const base::Error& e) {
    if (out) return false;
    if (const wrongAnswerKind* k = wrongAnswerCause(e)) out = wrongAnswer{k->expected, e.message(), k->webPage};
    return !out;
  });
  return out;
}

std::string requestFailureForUser(const base::Error& err, std::string_view requestURL) {
  const std::string text = err.message();
  std::string server = serverIn(text);
  if (server.empty()) server = serverIn(requestURL);
  // A proxy that answered itself: the player has to see to the proxy, not to the server.
  if (auto refusal = net::proxyRefusalIn(err)) {
    return i18n::T(refusal->answer == net::proxyAnswer::signIn ? "net.proxy.signIn" : "net.proxy.refused",
                   {{"proxy", refusal->proxy}});
  }
  if (auto wrong = wrongAnswerIn(err)) {
    const bool list = wrong->expected == expectedAnswer::releaseList;
    const std::string_view key = list ? (wrong->webPage ? "net.notList.page" : "net.notList")
                                      : (wrong->webPage ? "net.notPackage.page" : "net.notPackage");
    return i18n::T(key, {{"server", wrong->server.empty() ? server : wrong->server}});
  }
  constexpr std::string_view kStatus = "with status ";
  if (const size_t at = text.find(kStatus); at != std::string::npos && !server.empty()) {
    return i18n::T("net.status", {{"server", server}, {"status", std::string(base::trimSpace(text.substr(at + kStatus.size())))}});
  }
  bool timeout = false, refused = false, unresolved = false, network = false;
  walk(err, [&](const base::Error& e) {
    if (hasOwnKind(e, base::Kind::timeout)) timeout = true;
    if (hasOwnKind(e, base::Kind::network)) network = true;
    if (auto c = e.ownWinCode()) {
      if (*c == 12029 || *c == 10061) refused = true;      // cannot connect; connection refused
      if (*c == 12007 || *c == 11001) unresolved = true;   // name not resolved
      if (*c == 12030 || *c == 10054 || *c == 10053 || *c == 12152) network = true;  // broken off
    }
    return true;
  });
  const bool secure = secureChannelFailure(err);
  if (server.empty() || !(timeout || refused || unresolved || network || secure)) return base::withoutURLQueries(text);
  // A request that never got past its proxy: the proxy is what refused or could not be found. One
  // that went through a proxy names it beside the server.
  if (auto proxy = net::unreachableProxy(err)) {
    server = i18n::T("net.proxy", {{"server", *proxy}});
  } else if (auto through = net::throughProxy(err)) {
    server = i18n::T("net.viaProxy", {{"server", server}, {"proxy", *through}});
  }
  const i18n::Args args{{"server", server}};
  if (secure) return i18n::T(secureFailureKey(err), args);
  if (timeout) return i18n::T("net.timeout", args);
  if (refused) return i18n::T("net.refused", args);
  if (unresolved) return i18n::T("net.unreachable", args);
  return i18n::T("net.broken", args);
}

std::string failureForUser(const base::Error& err) {
  // An answer told by its mark: that request's part of the text, whole, in the player's words; what
  // the steps around it say (which version, which package) stays as it is.
  std::vector<base::Error> path;
  if (pathTo(err, carriesMark, path)) {
    std::string text = err.message();
    const std::string& own = path.back().message();
    if (const size_t at = text.find(own); at != std::string::npos) {
      return text.replace(at, own.size(), requestFailureForUser(path.back()));
    }
    return requestFailureForUser(err);
  }
  if (!isNetworkFailure(err)) return err.message();
  // Only the request is put in the user's words: the innermost error on the way to it (the outermost
  // one with its own network mark: the failed request or its transfer) that names its server.
  path.clear();
  if (pathTo(err, [](const base::Error& e) { return hasOwnKind(e, base::Kind::network); }, path)) {
    for (auto it = path.rbegin(); it != path.rend(); ++it) {
      if (serverIn(it->message()).empty()) continue;
      std::string text = err.message();
      const std::string& own = it->message();
      const size_t at = text.find(own);
      if (at == std::string::npos) break;
      return text.replace(at, own.size(), requestFailureForUser(*it));
    }
  }
  return requestFailureForUser(err);
}

namespace {

void noteFailure(std::string_view stage, const std::optional<base::Error>& err, const launcherEnv& env,
                 bool networkFailureSeen, const std::string& proxy) {
  if (!err) return;
  std::string code = classifyUpdateFailure(err);
  if (networkFailureSeen && (code == kUpdateFailed || code == kUpdateChannelBroken)) code = kUpdateNoNetwork;
  if (!proxy.empty() && code == kUpdateNoNetwork) code = kUpdateProxyUnresolved;
  std::string message = err->message();
  if (!proxy.empty()) message += " (прокси системы не выяснен: " + proxy + ")";

  auto st = ensureState(env);
  if (!st) {
    (void)base::writeStderr(fmt::format("не удалось записать причину отказа ({}): {}\n", code, st.error().message()));
    return;
  }
  setDiagnostic(st->state, code, std::string(stage), message);
  if (stage != kStageCheck) noteTelemetryRunResult(*st->state.telemetry, code, base::now());
  if (auto s = saveState(env.rootDir, st->state); !s) {
    (void)base::writeStderr(fmt::format("не удалось сохранить причину отказа ({}): {}\n", code, s.error().message()));
  }
}

}  // namespace

void noteUpdateRunFailure(std::string_view stage, const std::optional<base::Error>& err, const launcherEnv& env,
                          const updateRun& run) {
  noteFailure(stage, err, env, run.networkFailureSeen(), run.proxyTroubleSeen());
}

void noteUpdateRunFailure(std::string_view stage, const std::optional<base::Error>& err, const launcherEnv& env) {
  noteFailure(stage, err, env, false, "");
}

void clearUpdateRunFailure(const launcherEnv& env) {
  auto st = ensureState(env);
  if (!st) return;
  clearDiagnostic(st->state);
  noteTelemetryRunResult(*st->state.telemetry, "", base::now());
  (void)saveState(env.rootDir, st->state);
}

void noteCachedListRun(const base::Error& err, const launcherEnv& env, const updateRun& run) {
  std::string code = classifyUpdateFailure(err);
  if (code != kUpdateBadSignature && code != kUpdateUnsigned) code = kUpdateNoNetwork;
  const std::string proxy = run.proxyTroubleSeen();
  std::string message = err.message();
  if (!proxy.empty()) {
    code = kUpdateProxyUnresolved;
    message += " (прокси системы не выяснен: " + proxy + ")";
  }
  auto st = ensureState(env);
  if (!st) return;
  setDiagnostic(st->state, code, std::string(kStageCheck), message);
  noteTelemetryRunResult(*st->state.telemetry, code, base::now());
  (void)saveState(env.rootDir, st->state);
}

void noteUpdateRunDeclined(const launcherEnv& env) {
  noteTelemetry([](telemetryState& t) { noteTelemetryDecline(t, base::now()); }, env);
}

std::optional<statusFailure> statusFailureFrom(const launcherState& state) {
  const diagnosticsState& d = *state.diagnostics;
  if (d.last_error_code.empty()) return std::nullopt;
  std::string_view codeText = failureCodeSentence(d.last_error_code);
  if (codeText.empty()) codeText = d.last_error_code;  // codes of other parts show as they are
  statusFailure f;
  f.code = d.last_error_code;
  f.stage = d.last_error_stage;
  std::string_view stageText = failureStageSentence(d.last_error_stage);
  f.text = stageText.empty() ? std::string(codeText) : fmt::format("{}: {}", stageText, codeText);
  f.message = d.last_error_message;
  f.at = d.last_error_at;
  return f;
}

}  // namespace model
