// http_probe: performs requests with the launcher's HTTP client, for the end-to-end tests.
//
// Standard input: one JSON request, or an array of them (sent one after another in this process):
//   {"method": "GET", "url": "http://...", "headers": [["Range", "bytes=10-"]], "body": "...",
//    "deadline_ms": 5000, "header_timeout_ms": 1000, "idle_timeout_ms": 1000,
//    "read": "all" | "chunks" | "prefix" | "none", "prefix": 512, "limit": 1048576,
//    "reset_proxy_trouble": true}
// (the requests of one input are one run: they share a proxy trouble note, which "reset_proxy_trouble"
// replaces with a fresh one, as the next run would have)
// or an auto-configuration lookup alone:
//   {"pac_url": "http://.../proxy.pac", "auto_detect": false, "url": "http://..."}
//   -> {"pac_list": "...", "pac_error": "..."}
// Standard output: one JSON line per request:
//   {"proxy", "url", "status_code", "status", "status_text", "headers", "content_length", "body_size",
//    "body_sha256", "body_head", "error", "error_phase" ("send" or "body"), "kinds", "win_code",
//    "elapsed_ms", "proxy_trouble"}
#include <windows.h>

#include <chrono>
#include <string>

#include "base/console.h"
#include "base/json.h"
#include "base/sha256.h"
#include "base/text.h"
#include "net/http.h"
#include "net/proxy.h"
#include "win/bind.h"
#include "base/json_tree.h"

#include <winhttp.h>

namespace {

std::string readStdin() {
  std::string data;
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  char buf[65536];
  DWORD got = 0;
  while (ReadFile(in, buf, sizeof buf, &got, nullptr) && got > 0) data.append(buf, got);
  return data;
}

base::JSON kindsOf(const base::Error& e) {
  base::JSON kinds = base::JSON::array();
  if (base::hasKind(e, base::Kind::network)) kinds.push_back("network");
  if (base::hasKind(e, base::Kind::timeout)) kinds.push_back("timeout");
  if (base::hasKind(e, base::Kind::urlParse)) kinds.push_back("urlParse");
  return kinds;
}

void setError(base::JSON& out, const base::Error& e, const char* phase) {
  out["error"] = e.message();
  out["error_phase"] = phase;
  out["kinds"] = kindsOf(e);
  if (auto code = base::winCode(e)) {
    out["win_code"] = *code;
  } else {
    out["win_code"] = nullptr;
  }
}

base::JSON lookupPAC(const nlohmann::json& req) {
  static win::Proc<decltype(::WinHttpOpen)> pOpen{L"winhttp.dll", "WinHttpOpen"};
  static void* session = pOpen.get()(L"zel27-launcher", WINHTTP_ACCESS_TYPE_NO_PROXY, nullptr, nullptr, 0);
  base::JSON out = base::JSON::object();
  auto list = net::proxyForURLViaPAC(session, req.value("pac_url", ""), req.value("auto_detect", false),
                                          req.value("url", ""));
  out["pac_list"] = list ? *list : std::string();
  out["pac_error"] = list ? std::string() : list.error().message();
  return out;
}

base::JSON probe(const nlohmann::json& req, std::shared_ptr<net::proxyTroubleNote>& trouble) {
  if (req.contains("pac_url")) return lookupPAC(req);
  using namespace std::chrono;
  net::httpClient& client = net::sharedHTTPClient();
  net::httpTimeouts t = client.timeouts();
  if (req.contains("header_timeout_ms")) t.responseHeaders = milliseconds(req["header_timeout_ms"].get<int64_t>());
  if (req.contains("idle_timeout_ms")) t.idleRead = milliseconds(req["idle_timeout_ms"].get<int64_t>());
  client.setTimeouts(t);
  if (req.value("reset_proxy_trouble", false)) trouble = std::make_shared<net::proxyTroubleNote>();

  net::httpRequest r;
  r.method = req.value("method", "GET");
  r.url = req.value("url", "");
  r.body = req.value("body", "");
  r.proxyTrouble = trouble;
  if (req.contains("headers")) {
    for (const auto& h : req["headers"]) r.headers.push_back({h[0].get<std::string>(), h[1].get<std::string>()});
  }
  const auto start = steady_clock::now();
  if (req.contains("deadline_ms")) r.deadline = start + milliseconds(req["deadline_ms"].get<int64_t>());
  const std::string mode = req.value("read", "all");

  base::JSON out = base::JSON::object();
  // The proxy choice for the first URL, as the client makes it (none: direct); its trouble is the
  // client's to note.
  if (auto proxy = net::proxyResolver{}.choose(r.url).proxy) {
    out["proxy"] = *proxy;
  } else {
    out["proxy"] = nullptr;
  }
  auto finish = [&] {
    out["elapsed_ms"] = duration_cast<milliseconds>(steady_clock::now() - start).count();
    out["proxy_trouble"] = trouble->seen();
    return out;
  };
  auto sent = client.send(r);
  if (!sent) {
    setError(out, sent.error(), "send");
    return finish();
  }
  net::httpResponse& resp = *sent;
  out["url"] = resp.url();
  out["status_code"] = resp.statusCode();
  out["status"] = resp.status();
  out["status_text"] = resp.statusText();
  base::JSON headers = base::JSON::array();
  for (const auto& h : resp.headers()) headers.push_back(base::JSON::array({h.name, h.value}));
  out["headers"] = headers;
  out["content_length"] = resp.contentLength();

  base::Sha256 hash;
  uint64_t size = 0;
  std::string head;
  auto take = [&](std::string_view data) {
    hash.update(data);
    size += data.size();
    if (head.size() < 256) head.append(data.substr(0, 256 - head.size()));
  };
  base::Status st;
  if (mode == "all") {
    auto body = resp.readAll(req.value("limit", uint64_t{1} << 32));
    if (body) {
      take(*body);
    } else {
      st = body.error();
    }
  } else if (mode == "chunks") {
    st = resp.readChunks([&](std::string_view chunk) -> base::Status {
      take(chunk);
      return {};
    });
  } else if (mode == "prefix") {
    auto body = resp.readPrefix(req.value("prefix", size_t{512}));
    if (body) {
      take(*body);
    } else {
      st = body.error();
    }
  }
  resp.close();
  if (!st) setError(out, st.error(), "body");
  if (mode != "none") {
    out["body_size"] = size;
    out["body_sha256"] = hash.hexDigest();
    out["body_head"] = base::toValidUTF8(head);
  }
  return finish();
}

}  // namespace

int main() {
  auto input = base::json::parse(readStdin());
  if (!input) {
    (void)base::writeStderr("http_probe: " + input.error().message() + "\n");
    return 2;
  }
  nlohmann::json requests = input->is_array() ? *input : nlohmann::json::array({*input});
  auto trouble = std::make_shared<net::proxyTroubleNote>();
  for (const auto& req : requests) {
    (void)base::writeStdout(base::json::dump(probe(req, trouble), base::json::Style::compact) + "\n");
  }
  return 0;
}
