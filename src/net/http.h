// net: the one HTTP client of the process, on WinHTTP.
//
// Every request of the launcher (manifest, packages, the launcher's own release, reports) goes through
// `sharedHTTPClient()`: one synchronous WinHTTP session with the user agent "zel27-launcher", a proxy
// chosen per request by the resolver of `proxyForRequest` (proxy.h), no cookie store, and redirects
// followed here (at most 10; the request's headers, Range included, go along). Trouble choosing the
// proxy sends a request direct; it is noted in the note the request carries (its run's, net/proxy.h's
// proxyTroubleNote) only when that direct connection fails too, and no more once one such direct
// connection has worked (the run's note is then forgotten as well). A proxy address with a user name
// is used without it (the launcher does not sign in to a proxy), said once per process on standard
// error. Secure connections allow TLS 1.2 and newer only. A response's body is streamed: read it in
// chunks into the caller's buffer, or whole with a size cap.
//
// Time limits: connection set-up 30 s, TLS handshake reads 10 s, response headers 60 s, and 60 s
// without a byte while the body is read. A request may carry a deadline for the whole exchange, body
// included. Tests shorten the header and idle limits with `setTimeouts`, or, for a whole process,
// with the test settings ZEL27_TEST_HTTP_HEADER_TIMEOUT_MS and ZEL27_TEST_HTTP_IDLE_TIMEOUT_MS
// (base/test_settings.h; taken when the client is built).
//
// Errors and their marks (base::Kind), which the update-failure classification reads:
//   - no response (URL unusable, connection, name resolution, TLS, proxy, header time-out, deadline,
//     too many redirects): `Get "<url>": <reason>`, where a proxy that cannot be reached is named
//     as such (the server was never contacted; the error carries net/proxy.h's unreachableProxyMark),
//     a request sent through a proxy carries its throughProxyMark, and a refused secure connection
//     carries, beside its own code, one cause per fault WinHTTP reported (secureFailureCodes), Kind::network
//     (Kind::urlParse instead for a URL that cannot be used), Kind::timeout for time-outs, and the
//     WinHTTP code (ERROR_WINHTTP_*) where WinHTTP gave one. The kinds are what decides: these errors
//     carry a code too.
//   - reading the body: every error there is the transfer's own and carries Kind::network: a time-out
//     (idle or deadline) with Kind::timeout and no code; a connection broken off with its WinHTTP
//     code; a body shorter than its Content-Length without a code; an answer that ended with (or
//     inside) its head, before a byte of a body without a declared length, and a count of available
//     bytes beyond what the exchange can still deliver (its Content-Length's rest, else 64 MiB), with
//     ERROR_WINHTTP_INVALID_SERVER_RESPONSE. The first error ends the exchange: the request is closed
//     and every later read returns that error without asking WinHTTP again.
//
// Threads: any thread may send; a response belongs to the thread that reads it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "net/http_head.h"

namespace net {

struct proxyResolver;
class proxyTroubleNote;

using steadyTime = std::chrono::steady_clock::time_point;

struct httpRequest {
  std::string method = "GET";  // GET, HEAD, POST, ...
  std::string url;
  std::vector<httpHeader> headers;
  std::string body;  // sent as is (a JSON or multipart body the caller built)
  // The whole exchange, reading the body included, must end by then; none: no overall limit.
  std::optional<steadyTime> deadline;
  // Where the run this request belongs to keeps the trouble met choosing its proxy
  // (model::updateRun holds one); none: such trouble is not noted.
  std::shared_ptr<proxyTroubleNote> proxyTrouble;
};

inline constexpr int kMaxRedirects = 10;

class httpResponse {
 public:
  httpResponse();
  httpResponse(httpResponse&&) noexcept;
  httpResponse& operator=(httpResponse&&) noexcept;
  ~httpResponse();

  int statusCode() const;
  // The status line after the version, as the server sent it: "404 Not Found".
  const std::string& status() const;
  // The reason phrase alone: "Not Found".
  const std::string& statusText() const;
  const std::vector<httpHeader>& headers() const;
  // The first header of that name (compared without regard to ASCII case).
  std::optional<std::string> header(std::string_view name) const;
  // Content-Length, or -1 when the server gave none.
  int64_t contentLength() const;
  // The URL that answered (after redirects).
  const std::string& url() const;
  // The proxy server ("host:port") the answer came through; empty for a direct connection.
  const std::string& proxy() const;

  // Reads up to n bytes of the body straight into buf; 0 at its end. It returns as soon as bytes are
  // there, except that a request without a deadline goes on filling buf while more keep arriving,
  // for up to 50 ms (large blocks for the caller); an error met after the first bytes comes with the
  // next call.
  base::Result<size_t> read(char* buf, size_t n);
  // Hands the rest of the body to sink in chunks of up to chunkSize bytes; an error of sink ends it.
  base::Status readChunks(const std::function<base::Status(std::string_view)>& sink, size_t chunkSize = 256 * 1024);
  // The rest of the body; a body longer than limit bytes is an error.
  base::Result<std::string> readAll(uint64_t limit);
  // At most n bytes of the body (the start of an error page, say).
  base::Result<std::string> readPrefix(size_t n);
  // Ends the exchange; the rest of the body is not read. The destructor does the same.
  void close();

  struct State;

 private:
  friend class httpClient;
  std::unique_ptr<State> s_;
};

struct httpTimeouts {
  std::chrono::milliseconds connect{30'000};
  std::chrono::milliseconds tlsHandshake{10'000};
  std::chrono::milliseconds responseHeaders{60'000};
  std::chrono::milliseconds idleRead{60'000};
};

class httpClient {
 public:
  httpClient();
  ~httpClient();
  httpClient(const httpClient&) = delete;
  httpClient& operator=(const httpClient&) = delete;

  // Sends the request and returns once the response headers arrived (redirects followed). Any status
  // is a response; only a failure to get one is an error.
  base::Result<httpResponse> send(const httpRequest& request);

  httpTimeouts timeouts() const;
  // Test hook: replaces the time limits of later requests.
  void setTimeouts(const httpTimeouts& t);
  // Test hook: the proxy chooser of later requests (the process-wide one by default); the client
  // forgets that a direct connection has worked despite proxy trouble.
  void setProxyResolver(const proxyResolver& resolver);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The one client of the process, built on first use.
httpClient& sharedHTTPClient();

// A WinHTTP error code with its text (ours for the codes of a transfer, else the system's).
base::Error winhttpError(uint32_t code);

// The faults a refused secure connection was reported with (the WINHTTP_CALLBACK_STATUS_FLAG_* bits of
// its secure-failure callback), each as the WinHTTP code that names it (ERROR_WINHTTP_SECURE_*), in
// the order of the bits.
std::vector<uint32_t> secureFailureCodes(uint32_t flags);

// The proxy's own answer to a request sent through it (net/http_head.h's proxyOwnAnswer), as its
// proxyRefusalMark (net/proxy.h), for the caller to make the cause of its error; none for an answer
// the proxy passed on or one that came direct.
std::optional<base::Error> proxyRefusal(const httpResponse& response);

// A new WinHTTP session (HINTERNET) under the launcher's agent name: direct, or through the named proxy
// (WinHTTP's own "host:port" form) when one is given. The caller closes it. The one place that binds
// WinHttpOpen, for the requests and the proxy auto-configuration alike.
base::Result<void*> openWinHTTPSession(const std::wstring& namedProxy);

// The percent-escaped request target of a URL's path and query, as sent on the request line.
std::string requestTarget(std::string_view path, std::string_view rawQuery, bool forceQuery);

}  // namespace net
