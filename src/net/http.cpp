#include "net/http.h"

#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <map>
#include <mutex>

#include "base/console.h"
#include "base/fs.h"
#include "base/test_settings.h"
#include "base/text.h"
#include "base/time.h"
#include "net/proxy.h"
#include "net/url.h"
#include "win/bind.h"

namespace net {

namespace {

using std::chrono::milliseconds;

win::Proc<decltype(::WinHttpOpen)> pOpen{L"winhttp.dll", "WinHttpOpen"};
win::Proc<decltype(::WinHttpConnect)> pConnect{L"winhttp.dll", "WinHttpConnect"};
win::Proc<decltype(::WinHttpOpenRequest)> pOpenRequest{L"winhttp.dll", "WinHttpOpenRequest"};
win::Proc<decltype(::WinHttpSendRequest)> pSendRequest{L"winhttp.dll", "WinHttpSendRequest"};
win::Proc<decltype(::WinHttpReceiveResponse)> pReceiveResponse{L"winhttp.dll", "WinHttpReceiveResponse"};
win::Proc<decltype(::WinHttpQueryHeaders)> pQueryHeaders{L"winhttp.dll", "WinHttpQueryHeaders"};
win::Proc<decltype(::WinHttpReadData)> pReadData{L"winhttp.dll", "WinHttpReadData"};
win::Proc<decltype(::WinHttpQueryDataAvailable)> pQueryDataAvailable{L"winhttp.dll", "WinHttpQueryDataAvailable"};
win::Proc<decltype(::WinHttpSetOption)> pSetOption{L"winhttp.dll", "WinHttpSetOption"};
win::Proc<decltype(::WinHttpSetTimeouts)> pSetTimeouts{L"winhttp.dll", "WinHttpSetTimeouts"};
win::Proc<decltype(::WinHttpCloseHandle)> pCloseHandle{L"winhttp.dll", "WinHttpCloseHandle"};
win::Proc<decltype(::WinHttpSetStatusCallback)> pSetStatusCallback{L"winhttp.dll", "WinHttpSetStatusCallback"};

// The one owner of a WinHTTP handle (session, connection or request).
class internetHandle {
 public:
  internetHandle() = default;
  explicit internetHandle(HINTERNET h) : h_(h) {}
  internetHandle(internetHandle&& o) noexcept : h_(o.h_) { o.h_ = nullptr; }
  internetHandle& operator=(internetHandle&& o) noexcept {
    if (this != &o) {
      reset();
      h_ = o.h_;
      o.h_ = nullptr;
    }
    return *this;
  }
  ~internetHandle() { reset(); }
  void reset() {
    if (h_ != nullptr) pCloseHandle.get()(h_);
    h_ = nullptr;
  }
  HINTERNET get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }

 private:
  HINTERNET h_ = nullptr;
};

// Our texts for the codes WinHTTP reports.
std::string_view fallbackText(uint32_t code) {
  switch (code) {
    case ERROR_WINHTTP_OUT_OF_HANDLES: return "не хватает дескрипторов WinHTTP";
    case ERROR_WINHTTP_TIMEOUT: return "время ожидания истекло";
    case ERROR_WINHTTP_INTERNAL_ERROR: return "внутренняя ошибка WinHTTP";
    case ERROR_WINHTTP_INVALID_URL: return "неверный адрес";
    case ERROR_WINHTTP_UNRECOGNIZED_SCHEME: return "схема адреса не поддерживается";
    case ERROR_WINHTTP_NAME_NOT_RESOLVED: return "имя сервера не найдено";
    case ERROR_WINHTTP_OPERATION_CANCELLED: return "операция отменена";
    case ERROR_WINHTTP_INCORRECT_HANDLE_STATE: return "неверное состояние дескриптора WinHTTP";
    case ERROR_WINHTTP_CANNOT_CONNECT: return "не удалось подключиться к серверу";
    case ERROR_WINHTTP_CONNECTION_ERROR: return "соединение с сервером прервано";
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID: return "сертификат сервера просрочен или ещё не действует";
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID: return "имя в сертификате сервера не совпадает с адресом";
    case ERROR_WINHTTP_CLIENT_AUTH_CERT_NEEDED: return "сервер требует сертификат клиента";
    case ERROR_WINHTTP_SECURE_INVALID_CA: return "сертификат сервера выдан недоверенным центром";
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE: return "сервер прислал неверный ответ";
    case ERROR_WINHTTP_REDIRECT_FAILED: return "перенаправление не удалось";
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR: return "ошибка защищённого канала";
    case ERROR_WINHTTP_BAD_AUTO_PROXY_SCRIPT: return "ошибка в сценарии автонастройки прокси";
    case ERROR_WINHTTP_UNABLE_TO_DOWNLOAD_SCRIPT: return "не удалось загрузить сценарий автонастройки прокси";
    case ERROR_WINHTTP_SECURE_INVALID_CERT: return "сертификат сервера недействителен";
    case ERROR_WINHTTP_SECURE_CERT_REVOKED: return "сертификат сервера отозван";
    case ERROR_WINHTTP_SECURE_FAILURE: return "ошибка защищённого соединения";
    case ERROR_WINHTTP_SECURE_CERT_REV_FAILED: return "не удалось проверить, не отозван ли сертификат сервера";
    case ERROR_WINHTTP_SECURE_CERT_WRONG_USAGE: return "сертификат сервера выдан не для этого";
    case ERROR_WINHTTP_SECURE_FAILURE_PROXY: return "ошибка защищённого соединения с прокси-сервером";
    case ERROR_WINHTTP_AUTO_PROXY_SERVICE_ERROR: return "служба автонастройки прокси не ответила";
    case ERROR_WINHTTP_AUTODETECTION_FAILED: return "автоопределение прокси не нашло сценария";
    // What some WinHTTP builds pass on from the socket.
    case WSAECONNRESET: return "сервер сбросил соединение";
    case WSAECONNABORTED: return "соединение прервано";
    case WSAECONNREFUSED: return "сервер отказал в соединении";
    case WSAETIMEDOUT: return "время ожидания истекло";
    default: return {};
  }
}

// Our own words first, so that the texts of a transfer read alike whatever language the system
// speaks; the system's for the rest.
std::string winhttpText(uint32_t code) {
  if (std::string_view t = fallbackText(code); !t.empty()) return std::string(t);
  if (void* module = win::systemLibrary(L"winhttp.dll")) {
    wchar_t* buf = nullptr;
    DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_IGNORE_INSERTS,
                             module, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
    std::string text;
    if (n != 0 && buf != nullptr) text = base::trimmed(base::narrow(std::wstring_view(buf, n)));
    if (buf != nullptr) LocalFree(buf);
    if (!text.empty()) return text;
  }
  if (code >= WINHTTP_ERROR_BASE && code <= WINHTTP_ERROR_LAST) return fmt::format("ошибка WinHTTP {}", code);
  return base::systemMessage(code);
}

// "Get", "Post", "Head": the operation in error texts.
std::string opName(std::string_view method) {
  if (method.empty()) return "Get";
  return base::asciiUpper(method.substr(0, 1)) + base::asciiLower(method.substr(1));
}

bool isTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

base::Status checkHeader(const httpHeader& h) {
  if (h.name.empty() || !std::all_of(h.name.begin(), h.name.end(), isTokenChar)) {
    return base::errorf("недопустимое имя заголовка {}", base::quote(h.name));
  }
  for (char c : h.value) {
    if (c == '\r' || c == '\n' || c == '\0') return base::errorf("недопустимое значение заголовка {}", base::quote(h.name));
  }
  return {};
}

bool sameOrSubdomain(std::string_view sub, std::string_view parent) {
  if (base::equalFoldASCII(sub, parent)) return true;
  std::string s = base::asciiLower(sub), p = base::asciiLower(parent);
  return s.size() > p.size() && base::endsWith(s, p) && s[s.size() - p.size() - 1] == '.';
}

void dropHeaders(std::vector<httpHeader>& headers, std::initializer_list<std::string_view> names) {
  std::erase_if(headers, [&](const httpHeader& h) {
    for (std::string_view n : names) {
      if (base::equalFoldASCII(h.name, n)) return true;
    }
    return false;
  });
}

// WinHTTP reports a time-out as its own code, and some builds as the socket's (WSAETIMEDOUT).
bool isTimeoutCode(DWORD code) { return code == ERROR_WINHTTP_TIMEOUT || code == WSAETIMEDOUT; }

bool isRedirect(int code) { return code == 301 || code == 302 || code == 303 || code == 307 || code == 308; }

std::wstring queryString(HINTERNET request, DWORD level) {
  DWORD bytes = 0;
  pQueryHeaders.get()(request, level, WINHTTP_HEADER_NAME_BY_INDEX, nullptr, &bytes, WINHTTP_NO_HEADER_INDEX);
  if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || bytes == 0) return {};
  std::wstring buf(bytes / sizeof(wchar_t) + 1, L'\0');
  DWORD size = static_cast<DWORD>(buf.size() * sizeof(wchar_t));
  if (!pQueryHeaders.get()(request, level, WINHTTP_HEADER_NAME_BY_INDEX, buf.data(), &size, WINHTTP_NO_HEADER_INDEX)) return {};
  buf.resize(size / sizeof(wchar_t));
  return buf;
}

DWORD toMs(milliseconds d) {
  int64_t v = d.count();
  if (v < 1) v = 1;  // 0 would mean "no limit" to WinHTTP
  if (v > INT_MAX) v = INT_MAX;
  return static_cast<DWORD>(v);
}

// A step's own time limit cut to what is left until the deadline.
struct stepLimit {
  milliseconds value;
  bool byDeadline = false;  // the deadline, not the step's limit, is what ran out
};

stepLimit limitFor(milliseconds own, const std::optional<steadyTime>& deadline) {
  if (!deadline) return {own, false};
  auto left = std::chrono::duration_cast<milliseconds>(*deadline - std::chrono::steady_clock::now());
  if (left < own) return {std::max(left, milliseconds(0)), true};
  return {own, false};
}

bool deadlinePassed(const std::optional<steadyTime>& deadline) {
  return deadline && std::chrono::steady_clock::now() >= *deadline;
}

constexpr std::string_view kDeadlineText = "время запроса истекло";
constexpr std::string_view kHeadCutText = "соединение закрылось, не дослав заголовки ответа";

// No single read of a body without a declared length asks for, or believes, more than this.
constexpr uint64_t kUndeclaredReadCap = 64u << 20;

// How long one read goes on filling the caller's buffer once its first bytes are there.
constexpr milliseconds kGatherTime{50};

}  // namespace

base::Error winhttpError(uint32_t code) { return base::winError(code, winhttpText(code)); }

base::Result<void*> openWinHTTPSession(const std::wstring& namedProxy) {
  if (!pOpen.available()) {
    return base::errorf("WinHttpOpen недоступна: {}", base::winError(ERROR_PROC_NOT_FOUND, base::systemMessage(ERROR_PROC_NOT_FOUND)));
  }
  HINTERNET h = namedProxy.empty()
                    ? pOpen.get()(L"zel27-launcher", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0)
                    : pOpen.get()(L"zel27-launcher", WINHTTP_ACCESS_TYPE_NAMED_PROXY, namedProxy.c_str(), WINHTTP_NO_PROXY_BYPASS, 0);
  if (h == nullptr) {
    DWORD code = GetLastError();
    return base::errorf("не удалось открыть сессию WinHTTP: {}", winhttpError(code));
  }
  return static_cast<void*>(h);
}

std::string requestTarget(std::string_view path, std::string_view rawQuery, bool forceQuery) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  auto isHex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); };
  auto escapeInto = [&](std::string& out, std::string_view s, std::string_view keep) {
    for (size_t i = 0; i < s.size(); ++i) {
      unsigned char c = static_cast<unsigned char>(s[i]);
      bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                   (c < 0x80 && keep.find(static_cast<char>(c)) != std::string_view::npos);
      if (c == '%' && i + 2 < s.size() && isHex(s[i + 1]) && isHex(s[i + 2])) plain = true;  // an escape stays
      if (plain) {
        out += static_cast<char>(c);
      } else {
        out += '%';
        out += kHex[c >> 4];
        out += kHex[c & 15];
      }
    }
  };
  std::string out;
  if (path.empty() || path[0] != '/') out += '/';
  escapeInto(out, path, "-._~!$&'()*+,;=:@/");
  if (forceQuery || !rawQuery.empty()) {
    out += '?';
    escapeInto(out, rawQuery, "-._~!$&'()*+,;=:@/?[]");
  }
  return out;
}

// --- the response ---------------------------------------------------------------------------------

struct httpResponse::State {
  // The faults the secure-failure callback reported while the request was sent (it holds a pointer
  // to this, so it outlives the handles below).
  std::atomic<uint32_t> secureFlags{0};
  internetHandle connect;  // closed after the request (members end in reverse order)
  internetHandle request;
  int code = 0;
  std::string status;
  std::string statusText;
  std::string url;
  std::string proxy;  // "host:port" of the proxy the request went through; empty: direct
  std::vector<httpHeader> headers;
  int64_t contentLength = -1;
  bool bodyExpected = true;
  bool eof = false;
  bool chunked = false;  // Transfer-Encoding: chunked (an empty body then has its own end mark)
  uint64_t received = 0;
  // The error that ended the exchange: the request is closed at once and every later read returns
  // it again without calling into WinHTTP (a request that failed once must not be asked on).
  std::optional<base::Error> failure;
  std::optional<steadyTime> deadline;
  milliseconds idle{60'000};
  DWORD receiveTimeout = 0;  // the limit WinHTTP has now
  int setupTimeout = 0;      // name resolution, connection and sending, given again with every change

  // WinHttpSetTimeouts reaches the open connection, where the receive-time-out option alone may not.
  bool setReceiveTimeout(DWORD ms) {
    return pSetTimeouts.get()(request.get(), setupTimeout, setupTimeout, setupTimeout, static_cast<int>(ms)) != FALSE;
  }

  // One query of what has arrived and one read of at most that much (blocking until a byte is there).
  base::Result<size_t> readPiece(char* buf, size_t n);
  // Ends the exchange with this error (network-marked) and returns it.
  base::Error fail(base::Error e) {
    request.reset();
    connect.reset();
    eof = true;
    failure = e;
    return e;
  }
  base::Error readError(DWORD code, bool byDeadline) {
    if (isTimeoutCode(code)) return fail(timeoutError(byDeadline));
    return fail(base::winError(code, fmt::format("чтение ответа {}: {}", base::quote(url), winhttpText(code)))
                    .withKind(base::Kind::network));
  }

  // WinHTTP told of more bytes than the exchange can hold, or gave more than asked for.
  base::Error brokenTransfer() const {
    return base::Error(fmt::format("чтение ответа {}: {}", base::quote(url), winhttpText(ERROR_WINHTTP_INVALID_SERVER_RESPONSE)))
        .withKind(base::Kind::network)
        .withWinCode(ERROR_WINHTTP_INVALID_SERVER_RESPONSE);
  }
  base::Error headCutShort() const {
    return base::Error(fmt::format("чтение ответа {}: {}", base::quote(url), kHeadCutText))
        .withKind(base::Kind::network)
        .withWinCode(ERROR_WINHTTP_INVALID_SERVER_RESPONSE);
  }

  base::Error timeoutError(bool byDeadline) const {
    std::string reason = byDeadline ? std::string(kDeadlineText)
                                    : fmt::format("нет данных от сервера {}", base::formatDuration(idle));
    return base::Error(fmt::format("чтение ответа {}: {}", base::quote(url), reason))
        .withKind(base::Kind::network)
        .withKind(base::Kind::timeout);
  }
};

httpResponse::httpResponse() = default;
httpResponse::httpResponse(httpResponse&&) noexcept = default;
httpResponse& httpResponse::operator=(httpResponse&&) noexcept = default;
httpResponse::~httpResponse() = default;

namespace {
const std::string kEmpty;
const std::vector<httpHeader> kNoHeaders;
}  // namespace

int httpResponse::statusCode() const { return s_ ? s_->code : 0; }
const std::string& httpResponse::status() const { return s_ ? s_->status : kEmpty; }
const std::string& httpResponse::statusText() const { return s_ ? s_->statusText : kEmpty; }
const std::vector<httpHeader>& httpResponse::headers() const { return s_ ? s_->headers : kNoHeaders; }
int64_t httpResponse::contentLength() const { return s_ ? s_->contentLength : -1; }
const std::string& httpResponse::url() const { return s_ ? s_->url : kEmpty; }
const std::string& httpResponse::proxy() const { return s_ ? s_->proxy : kEmpty; }

std::optional<std::string> httpResponse::header(std::string_view name) const { return headerValue(headers(), name); }

base::Result<size_t> httpResponse::read(char* buf, size_t n) {
  if (!s_ || n == 0) return size_t{0};
  State& s = *s_;
  const size_t first = TRY(s.readPiece(buf, n));
  if (first == 0 || s.deadline) return first;
  // WinHTTP hands out its own buffer's worth (8 KiB under Wine) per call: a large buffer is filled
  // from the pieces that keep arriving, so that the caller writes and hashes in large blocks. Only
  // for a short while, so that a slow server's bytes are not held back; an error after the first
  // piece ended the exchange and comes with the next call. A request with a deadline reads piece by
  // piece, so that no wait outlives it.
  size_t got = first;
  const auto began = std::chrono::steady_clock::now();
  while (got < n && !s.eof && std::chrono::steady_clock::now() - began < kGatherTime) {
    auto more = s.readPiece(buf + got, n - got);
    if (!more || *more == 0) break;
    got += *more;
  }
  return got;
}

base::Result<size_t> httpResponse::State::readPiece(char* buf, size_t n) {
  State& s = *this;
  if (s.failure) return *s.failure;
  if (!s.request || s.eof) return size_t{0};
  if (!s.bodyExpected) {
    s.eof = true;
    return size_t{0};
  }
  // What the exchange can still deliver: the rest of the declared length, else a cap. Nothing WinHTTP
  // reports beyond it is believed: a count past it means the transfer is broken, and reading on
  // into such a request has crashed inside WinHTTP.
  const bool declared = s.contentLength >= 0;
  const uint64_t deliverable = declared ? static_cast<uint64_t>(s.contentLength) - std::min<uint64_t>(s.received, s.contentLength)
                                        : kUndeclaredReadCap;
  if (declared && deliverable == 0) {
    s.eof = true;
    return size_t{0};
  }
  stepLimit limit = limitFor(s.idle, s.deadline);
  if (limit.byDeadline && limit.value <= milliseconds(0)) return s.fail(s.timeoutError(true));
  DWORD want = toMs(limit.value);
  if (want != s.receiveTimeout && s.setReceiveTimeout(want)) s.receiveTimeout = want;  // changes near the deadline only
  DWORD got = 0;
  DWORD ask = static_cast<DWORD>(std::min<uint64_t>({n, deliverable, kUndeclaredReadCap}));
  {
    // A read asks for what has arrived, so that it returns as soon as bytes are there: a read that
    // waits to fill the whole buffer from a slow server would outlive the deadline.
    DWORD available = 0;
    if (!pQueryDataAvailable.get()(s.request.get(), &available)) return s.readError(GetLastError(), limit.byDeadline);
    if (available > deliverable) return s.fail(s.brokenTransfer());
    if (available > 0 && available < ask) ask = available;
  }
  if (!pReadData.get()(s.request.get(), buf, ask, &got)) return s.readError(GetLastError(), limit.byDeadline);
  if (got > ask) return s.fail(s.brokenTransfer());
  if (got == 0) {
    s.eof = true;
    if (declared && s.received < static_cast<uint64_t>(s.contentLength)) {
      return s.fail(base::errorf("чтение ответа {}: соединение закрылось после {} байт из {}", base::quote(s.url),
                                 s.received, s.contentLength)
                        .withKind(base::Kind::network));
    }
    if (!declared && s.received == 0 && !s.chunked) {
      // No length, no chunks and not a byte: the connection ended with (or inside) the head.
      return s.fail(s.headCutShort());
    }
    return size_t{0};
  }
  s.received += got;
  return static_cast<size_t>(got);
}

base::Status httpResponse::readChunks(const std::function<base::Status(std::string_view)>& sink, size_t chunkSize) {
  auto buf = std::make_unique<char[]>(chunkSize);
  while (true) {
    size_t n = TRY(read(buf.get(), chunkSize));
    if (n == 0) return {};
    TRY(sink(std::string_view(buf.get(), n)));
  }
}

base::Result<std::string> httpResponse::readAll(uint64_t limit) {
  std::string out;
  int64_t cl = contentLength();
  if (cl > 0 && static_cast<uint64_t>(cl) <= limit) out.reserve(static_cast<size_t>(cl));
  constexpr size_t kStep = 256 * 1024;
  while (true) {
    // One byte beyond the limit is enough to know the body is too long.
    uint64_t room = limit + 1 - out.size();
    size_t ask = static_cast<size_t>(std::min<uint64_t>(kStep, room));
    size_t old = out.size();
    out.resize(old + ask);
    auto n = read(out.data() + old, ask);
    if (!n) return n.error();
    out.resize(old + *n);
    if (*n == 0) return out;
    if (out.size() > limit) return base::errorf("тело ответа {} длиннее {} байт", base::quote(url()), limit);
  }
}

base::Result<std::string> httpResponse::readPrefix(size_t n) {
  std::string out(n, '\0');
  size_t have = 0;
  while (have < n) {
    size_t got = TRY(read(out.data() + have, n - have));
    if (got == 0) break;
    have += got;
  }
  out.resize(have);
  return out;
}

void httpResponse::close() {
  if (s_) {
    s_->request.reset();
    s_->connect.reset();
    s_->eof = true;
  }
}

// --- the client ---------------------------------------------------------------------------------------

struct httpClient::Impl {
  std::atomic<int64_t> connectMs{30'000}, tlsMs{10'000}, headerMs{60'000}, idleMs{60'000};
  // One session per proxy server ("" for direct connections): the proxy is a property of the session
  // (a proxy set on a single request is not honoured everywhere). Each keeps its own connections.
  std::mutex mu;
  struct session {
    internetHandle handle;
    // The secure protocols are limited to TLS 1.2 and newer: without that limit (a system whose
    // WinHTTP knows no TLS 1.2) the session makes no secure connection at all.
    bool tlsLimited = false;
  };
  std::map<std::wstring, session> sessions;
  // The proxy chooser (mu; none: the process-wide one), and whether a request that went direct
  // because of proxy trouble has had an answer: a direct connection works here, so such trouble no
  // longer counts. What the client knows of this computer's network, not a run's result.
  std::optional<proxyResolver> resolver;
  std::atomic<bool> directWorkedDespiteTrouble{false};

  Impl() {
    static_assert(httpTimeouts{}.responseHeaders == base::kTestHTTPHeaderTimeout.standard);
    static_assert(httpTimeouts{}.idleRead == base::kTestHTTPIdleTimeout.standard);
    const auto settings = base::testSettings();
    headerMs = settings->httpHeaderTimeout.count();
    idleMs = settings->httpIdleTimeout.count();
  }

  base::Result<HINTERNET> sessionFor(const std::wstring& proxy, bool secure) {
    std::lock_guard lock(mu);
    auto it = sessions.find(proxy);
    if (it == sessions.end()) {
      HINTERNET h = TRY(openWinHTTPSession(proxy));
      DWORD policy = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
      pSetOption.get()(h, WINHTTP_OPTION_REDIRECT_POLICY, &policy, sizeof(policy));
      DWORD http2 = WINHTTP_PROTOCOL_FLAG_HTTP2;  // where the system has it; older ones refuse the option
      pSetOption.get()(h, WINHTTP_OPTION_ENABLE_HTTP_PROTOCOL, &http2, sizeof(http2));
      it = sessions.emplace(proxy, session{internetHandle(h), limitSecureProtocols(h)}).first;
    }
    if (secure && !it->second.tlsLimited) {
      return base::Error("WinHTTP этой системы не поддерживает TLS 1.2: защищённое соединение не устанавливается");
    }
    return it->second.handle.get();
  }

  // TLS 1.2 and 1.3; a system that does not know TLS 1.3 refuses that flag, and gets TLS 1.2 alone.
  static bool limitSecureProtocols(HINTERNET session) {
    for (DWORD protocols : {DWORD{WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2 | WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3},
                            DWORD{WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2}}) {
      if (pSetOption.get()(session, WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof(protocols))) return true;
    }
    return false;
  }

  proxyChoice chooseProxy(std::string_view url) {
    proxyResolver r;
    {
      std::lock_guard lock(mu);
      if (resolver) r = *resolver;
    }
    return r.choose(url);
  }

  httpTimeouts timeouts() const {
    return httpTimeouts{milliseconds(connectMs.load()), milliseconds(tlsMs.load()), milliseconds(headerMs.load()),
                        milliseconds(idleMs.load())};
  }

  base::Result<httpResponse> sendOnce(const std::string& op, const std::string& method, const parsedURL& u,
                                      const std::vector<httpHeader>& headers, const std::string& body,
                                      const httpRequest& request);
};

namespace {

// A proxy address that names a user is told once per process: the launcher does not sign in to a
// proxy, and uses it without the name and password.
void tellUserInfoDropped(const std::string& server) {
  static std::once_flag told;
  std::call_once(told, [&] {
    (void)base::writeStderr(fmt::format("адрес прокси-сервера {} содержит имя пользователя: входить на прокси-сервер "
                                        "загрузчик не умеет, запросы идут через него без имени и пароля\n",
                                        server));
  });
}

// WinHTTP speaks to HTTP proxies only: "host:port" of an http:// proxy URL.
base::Result<std::wstring> winhttpProxyServer(const std::string& proxy) {
  auto u = parseURL(proxy);
  if (!u) return base::errorf("адрес прокси {} не разбирается", base::quote(withoutUserInfo(proxy)));
  if (u->scheme != "http") {
    return base::errorf("прокси {} не годится: WinHTTP работает только с прокси http://", base::quote(withoutUserInfo(proxy)));
  }
  std::string host = u->hostname();
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  std::string port = u->port();
  if (port.empty()) port = "80";
  if (u->hasUser) tellUserInfoDropped(host + ":" + port);
  return base::wide(host + ":" + port);
}

// WinHTTP connects to the proxy alone: these failures are the proxy's, not the server's, which was
// never contacted.
std::optional<std::string> proxyUnreachable(DWORD code, const std::string& proxy) {
  const std::string shown = base::quote(withoutUserInfo(proxy));
  if (code == ERROR_WINHTTP_CANNOT_CONNECT) return fmt::format("не удалось подключиться к прокси-серверу {}", shown);
  if (code == ERROR_WINHTTP_NAME_NOT_RESOLVED) return fmt::format("имя прокси-сервера {} не найдено", shown);
  return std::nullopt;
}

// WinHTTP says why it refused a server's certificate only to a status callback, which a synchronous
// request gets on the sending thread, from inside the send; the context is the response's fault bits.
void CALLBACK secureFailureCallback(HINTERNET, DWORD_PTR context, DWORD status, LPVOID info, DWORD length) {
  if (status != WINHTTP_CALLBACK_STATUS_SECURE_FAILURE || context == 0 || info == nullptr || length < sizeof(DWORD)) return;
  reinterpret_cast<std::atomic<uint32_t>*>(context)->fetch_or(*static_cast<const DWORD*>(info));
}

}  // namespace

std::vector<uint32_t> secureFailureCodes(uint32_t flags) {
  static constexpr std::pair<uint32_t, uint32_t> kFaults[] = {
      {WINHTTP_CALLBACK_STATUS_FLAG_CERT_REV_FAILED, ERROR_WINHTTP_SECURE_CERT_REV_FAILED},
      {WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CERT, ERROR_WINHTTP_SECURE_INVALID_CERT},
      {WINHTTP_CALLBACK_STATUS_FLAG_CERT_REVOKED, ERROR_WINHTTP_SECURE_CERT_REVOKED},
      {WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA, ERROR_WINHTTP_SECURE_INVALID_CA},
      {WINHTTP_CALLBACK_STATUS_FLAG_CERT_CN_INVALID, ERROR_WINHTTP_SECURE_CERT_CN_INVALID},
      {WINHTTP_CALLBACK_STATUS_FLAG_CERT_DATE_INVALID, ERROR_WINHTTP_SECURE_CERT_DATE_INVALID},
      {WINHTTP_CALLBACK_STATUS_FLAG_CERT_WRONG_USAGE, ERROR_WINHTTP_SECURE_CERT_WRONG_USAGE},
      {WINHTTP_CALLBACK_STATUS_FLAG_SECURITY_CHANNEL_ERROR, ERROR_WINHTTP_SECURE_CHANNEL_ERROR},
  };
  std::vector<uint32_t> out;
  for (const auto& [flag, code] : kFaults) {
    if ((flags & flag) != 0) out.push_back(code);
  }
  return out;
}

std::optional<base::Error> proxyRefusal(const httpResponse& response) {
  if (response.proxy().empty()) return std::nullopt;
  const proxyAnswer answer = proxyOwnAnswer(response.statusCode(), response.headers());
  if (answer == proxyAnswer::passedOn) return std::nullopt;
  return proxyRefusalMark(response.proxy(), answer);
}

base::Result<httpResponse> httpClient::Impl::sendOnce(const std::string& op, const std::string& method, const parsedURL& u,
                                                      const std::vector<httpHeader>& headers, const std::string& body,
                                                      const httpRequest& request) {
  const std::optional<steadyTime>& deadline = request.deadline;
  const std::string urlText = u.text();
  const httpTimeouts t = timeouts();
  proxyChoice choice;
  std::optional<std::wstring> proxyServer;
  const std::atomic<uint32_t>* secureFlags = nullptr;  // once the response's state exists
  // Trouble choosing the proxy sent the request direct: it counts when that connection failed too.
  auto noteTrouble = [&] {
    if (choice.trouble && request.proxyTrouble && !directWorkedDespiteTrouble.load()) request.proxyTrouble->note(*choice.trouble);
  };
  auto fail = [&](DWORD code, std::string reason, bool timeout, std::vector<base::Error> causes = {}) {
    noteTrouble();
    // A request that went through the proxy names it (one that never got past it names it already).
    const bool proxyNamed = std::any_of(causes.begin(), causes.end(), [](const base::Error& c) { return unreachableProxy(c).has_value(); });
    if (proxyServer && !proxyNamed) causes.push_back(throughProxyMark(base::narrow(*proxyServer)));
    base::Error e = base::Error::withCauses(fmt::format("{} {}: {}", op, base::quote(urlText), reason), std::move(causes))
                        .withKind(base::Kind::network);
    if (code != 0) e = e.withWinCode(code);
    if (timeout) e = e.withKind(base::Kind::timeout);
    return e;
  };
  auto failCode = [&](DWORD code, bool byDeadline, std::string_view timeoutText) {
    if (isTimeoutCode(code)) {
      return fail(code, byDeadline ? std::string(kDeadlineText) : std::string(timeoutText), true);
    }
    if (proxyServer) {
      if (auto reason = proxyUnreachable(code, *choice.proxy)) {
        return fail(code, std::move(*reason), false, {unreachableProxyMark(base::narrow(*proxyServer))});
      }
    }
    if (secureFlags != nullptr && secureFlags->load() != 0) {
      // The secure channel was refused, and the callback said why: each fault a cause with its own
      // code, and in the text.
      std::vector<base::Error> faults;
      std::vector<std::string> texts;
      for (uint32_t fault : secureFailureCodes(secureFlags->load())) {
        if (fault == code) continue;
        faults.push_back(winhttpError(fault));
        texts.push_back(winhttpText(fault));
      }
      if (!faults.empty()) {
        return fail(code, winhttpText(code) + ": " + base::join(texts, "; "), false, std::move(faults));
      }
    }
    return fail(code, winhttpText(code), false);
  };
  if (deadlinePassed(deadline)) return fail(0, std::string(kDeadlineText), true);

  // The proxy of this request; one that WinHTTP cannot use is trouble, and the request goes direct.
  choice = chooseProxy(urlText);
  if (choice.proxy) {
    auto server = winhttpProxyServer(*choice.proxy);
    if (server) {
      proxyServer = std::move(*server);
    } else {
      choice.proxy.reset();
      if (!choice.trouble) choice.trouble = server.error();
    }
  }

  const bool secure = u.scheme == "https";
  INTERNET_PORT port = secure ? INTERNET_DEFAULT_HTTPS_PORT : INTERNET_DEFAULT_HTTP_PORT;
  if (std::string p = u.port(); !p.empty()) {
    auto v = base::parseDecimal(p);
    if (!v || *v <= 0 || *v > 65535) {
      return base::Error(fmt::format("{} {}: неверный порт {}", op, base::quote(urlText), base::quote(p)))
          .withKind(base::Kind::urlParse)
          .withWinCode(ERROR_WINHTTP_INVALID_URL);
    }
    port = static_cast<INTERNET_PORT>(*v);
  }
  auto host = base::wideZ(u.hostname());
  auto target = base::wideZ(requestTarget(u.path, u.rawQuery, u.forceQuery));
  auto verb = base::wideZ(method);
  if (!host || !target || !verb) {
    return base::Error(fmt::format("{} {}: неверный адрес", op, base::quote(urlText))).withKind(base::Kind::urlParse);
  }

  httpResponse response;
  response.s_ = std::make_unique<httpResponse::State>();
  httpResponse::State& s = *response.s_;
  s.url = urlText;
  s.deadline = deadline;
  s.idle = t.idleRead;
  if (proxyServer) s.proxy = base::narrow(*proxyServer);
  secureFlags = &s.secureFlags;

  auto session = sessionFor(proxyServer.value_or(std::wstring()), secure);
  if (!session) {
    noteTrouble();
    return base::errorf("{} {}: {}", op, base::quote(urlText), session.error()).withKind(base::Kind::network);
  }
  HINTERNET c = pConnect.get()(*session, host->c_str(), port, 0);
  if (c == nullptr) return failCode(GetLastError(), false, winhttpText(ERROR_WINHTTP_TIMEOUT));
  s.connect = internetHandle(c);
  DWORD flags = WINHTTP_FLAG_ESCAPE_DISABLE | WINHTTP_FLAG_ESCAPE_DISABLE_QUERY | (secure ? WINHTTP_FLAG_SECURE : 0);
  HINTERNET r = pOpenRequest.get()(c, verb->c_str(), target->c_str(), nullptr, WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES, flags);
  if (r == nullptr) return failCode(GetLastError(), false, winhttpText(ERROR_WINHTTP_TIMEOUT));
  s.request = internetHandle(r);
  if (secure && pSetStatusCallback.available()) {
    DWORD_PTR context = reinterpret_cast<DWORD_PTR>(&s.secureFlags);
    pSetOption.get()(r, WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof(context));
    pSetStatusCallback.get()(r, secureFailureCallback, WINHTTP_CALLBACK_FLAG_SECURE_FAILURE, 0);
  }

  DWORD features = WINHTTP_DISABLE_REDIRECTS | WINHTTP_DISABLE_COOKIES;
  pSetOption.get()(r, WINHTTP_OPTION_DISABLE_FEATURE, &features, sizeof(features));

  // Connection set-up and sending: the connection limit; the reads of the TLS handshake: its own.
  stepLimit connectLimit = limitFor(t.connect, deadline);
  stepLimit tlsLimit = limitFor(t.tlsHandshake, deadline);
  s.setupTimeout = static_cast<int>(toMs(connectLimit.value));
  if (!s.setReceiveTimeout(toMs(tlsLimit.value))) return failCode(GetLastError(), false, "");

  std::wstring headerText;
  for (const auto& h : headers) headerText += base::wide(h.name + ": " + h.value + "\r\n");
  const DWORD bodySize = static_cast<DWORD>(body.size());
  // Some WinHTTP builds start waiting for the answer inside the send already: the header limit
  // holds from here.
  stepLimit headerAtSend = limitFor(t.responseHeaders, deadline);
  DWORD headerMsAtSend = toMs(headerAtSend.value);
  pSetOption.get()(r, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &headerMsAtSend, sizeof(headerMsAtSend));
  if (!pSendRequest.get()(r, headerText.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : headerText.c_str(),
                    headerText.empty() ? 0 : static_cast<DWORD>(headerText.size()),
                    body.empty() ? WINHTTP_NO_REQUEST_DATA : const_cast<char*>(body.data()), bodySize, bodySize, 0)) {
    DWORD code = GetLastError();
    return failCode(code, connectLimit.byDeadline || tlsLimit.byDeadline || headerAtSend.byDeadline,
                    winhttpText(ERROR_WINHTTP_TIMEOUT));
  }

  stepLimit headerLimit = limitFor(t.responseHeaders, deadline);
  if (headerLimit.byDeadline && headerLimit.value <= milliseconds(0)) return fail(0, std::string(kDeadlineText), true);
  DWORD headerMsNow = toMs(headerLimit.value);
  s.setReceiveTimeout(headerMsNow);
  pSetOption.get()(r, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &headerMsNow, sizeof(headerMsNow));
  if (!pReceiveResponse.get()(r, nullptr)) {
    DWORD code = GetLastError();
    return failCode(code, headerLimit.byDeadline,
                    fmt::format("сервер не прислал заголовки ответа за {}", base::formatDuration(t.responseHeaders)));
  }

  DWORD code = 0, size = sizeof(code);
  if (!pQueryHeaders.get()(r, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, WINHTTP_HEADER_NAME_BY_INDEX, &code, &size,
                     WINHTTP_NO_HEADER_INDEX)) {
    return failCode(GetLastError(), false, "");
  }
  s.code = static_cast<int>(code);
  s.statusText = base::narrow(queryString(r, WINHTTP_QUERY_STATUS_TEXT));
  s.status = s.statusText.empty() ? std::to_string(code) : fmt::format("{} {}", code, s.statusText);
  s.headers = parseHeaderBlock(base::narrow(queryString(r, WINHTTP_QUERY_RAW_HEADERS_CRLF)));
  s.contentLength = declaredLength(s.headers);
  s.bodyExpected = !base::equalFoldASCII(method, "HEAD") && code != 204 && code != 304 && code >= 200;
  s.chunked = chunkedTransfer(s.headers);

  // From here on the limit is the idle time between bytes of the body.
  stepLimit idleLimit = limitFor(t.idleRead, deadline);
  s.receiveTimeout = s.setReceiveTimeout(toMs(idleLimit.value)) ? toMs(idleLimit.value) : headerMsNow;
  if (choice.trouble) {
    // A direct connection answered although the proxy could not be determined: there is no proxy to
    // miss here, and an earlier note of this run was no proxy's fault either.
    directWorkedDespiteTrouble.store(true);
    if (request.proxyTrouble) request.proxyTrouble->forget();
  }
  return response;
}

httpClient::httpClient() : impl_(std::make_unique<Impl>()) {}
httpClient::~httpClient() = default;

httpTimeouts httpClient::timeouts() const { return impl_->timeouts(); }

void httpClient::setProxyResolver(const proxyResolver& resolver) {
  std::lock_guard lock(impl_->mu);
  impl_->resolver = resolver;
  impl_->directWorkedDespiteTrouble.store(false);
}

void httpClient::setTimeouts(const httpTimeouts& t) {
  impl_->connectMs = t.connect.count();
  impl_->tlsMs = t.tlsHandshake.count();
  impl_->headerMs = t.responseHeaders.count();
  impl_->idleMs = t.idleRead.count();
}

base::Result<httpResponse> httpClient::send(const httpRequest& request) {
  std::string method = request.method.empty() ? "GET" : request.method;
  const std::string op = opName(method);
  auto urlFail = [&](std::string_view url, std::string reason, DWORD code) {
    return base::Error(fmt::format("{} {}: {}", op, base::quote(url), reason))
        .withKind(base::Kind::urlParse)
        .withWinCode(code);
  };
  for (const auto& h : request.headers) TRY(checkHeader(h));

  auto first = parseURL(request.url);
  if (!first) return first.error().withKind(base::Kind::urlParse).withWinCode(ERROR_WINHTTP_INVALID_URL);
  parsedURL u = *first;
  std::vector<httpHeader> headers = request.headers;
  std::string body = request.body;
  for (int redirects = 0;;) {
    const std::string urlText = u.text();
    if (u.scheme != "http" && u.scheme != "https") {
      return urlFail(urlText, fmt::format("схема адреса {} не поддерживается", base::quote(u.scheme)), ERROR_WINHTTP_UNRECOGNIZED_SCHEME);
    }
    if (u.hostname().empty()) return urlFail(urlText, "в адресе нет сервера", ERROR_WINHTTP_INVALID_URL);

    httpResponse response = TRY(impl_->sendOnce(op, method, u, headers, body, request));
    const int code = response.statusCode();
    if (!isRedirect(code)) return response;
    auto location = response.header("Location");
    if (!location || location->empty()) return response;  // a 3xx without a target is an answer of its own

    auto ref = parseURL(*location);
    if (!ref) {
      return base::errorf("{} {}: перенаправление по адресу {}, который не разбирается: {}", op, base::quote(urlText),
                          base::quote(*location), ref.error().message())
          .withKind(base::Kind::network);
    }
    parsedURL next = resolveReference(u, *ref);
    next.fragment.clear();
    if (redirects >= kMaxRedirects) {
      return base::Error(fmt::format("{} {}: остановлено после {} перенаправлений", op, base::quote(next.text()), kMaxRedirects))
          .withKind(base::Kind::network);
    }
    ++redirects;
    if (code == 301 || code == 302 || code == 303) {
      // As browsers do: anything but GET and HEAD goes on as a GET without its body.
      if (method != "GET" && method != "HEAD") {
        method = "GET";
        body.clear();
        dropHeaders(headers, {"Content-Type", "Content-Length"});
      }
    }
    // Credentials go only to the first host and its subdomains.
    if (!sameOrSubdomain(next.hostname(), first->hostname())) {
      dropHeaders(headers, {"Authorization", "Www-Authenticate", "Cookie", "Cookie2"});
    }
    response.close();
    u = std::move(next);
  }
}

httpClient& sharedHTTPClient() {
  static httpClient client;
  return client;
}

}  // namespace net
