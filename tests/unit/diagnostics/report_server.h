// A small HTTP server on 127.0.0.1 for the report tests (header only): it answers every request with
// the next scripted reply (or the default one) and records what it received.
#pragma once

#include <winsock2.h>
#include <ws2tcpip.h>

#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/text.h"

namespace testing_support {

class ReportServer {
 public:
  struct Reply {
    int status = 200;
    std::string reason = "OK";
    std::string body;
  };
  struct Request {
    std::string method;
    std::string target;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
  };

  ReportServer() {
    WSADATA wsa;
    WSAStartup(MAKEWORD(2, 2), &wsa);
    listen_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    int len = sizeof a;
    getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    ::listen(listen_, 16);
    thread_ = std::thread([this] { serve(); });
  }
  ~ReportServer() {
    closesocket(listen_);
    thread_.join();
  }
  ReportServer(const ReportServer&) = delete;
  ReportServer& operator=(const ReportServer&) = delete;

  int port() const { return port_; }
  std::string url(const std::string& path) const { return fmt::format("http://127.0.0.1:{}{}", port_, path); }
  void script(Reply r) {
    std::lock_guard lock(mu_);
    script_.push_back(std::move(r));
  }
  void setDefault(Reply r) {
    std::lock_guard lock(mu_);
    default_ = std::move(r);
  }
  // More header lines for every reply, each ending in "\r\n".
  void setHeaders(std::string lines) {
    std::lock_guard lock(mu_);
    headers_ = std::move(lines);
  }
  std::vector<Request> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  void serve() {
    for (;;) {
      SOCKET c = accept(listen_, nullptr, nullptr);
      if (c == INVALID_SOCKET) return;
      handle(c);
      closesocket(c);
    }
  }
  void handle(SOCKET c) {
    std::string data;
    char buf[65536];
    size_t headEnd = std::string::npos;
    while ((headEnd = data.find("\r\n\r\n")) == std::string::npos) {
      int n = recv(c, buf, sizeof buf, 0);
      if (n <= 0) return;
      data.append(buf, n);
    }
    Request req;
    auto lines = base::split(data.substr(0, headEnd), "\r\n");
    auto first = base::split(lines[0], " ");
    req.method = first[0];
    req.target = first.size() > 1 ? first[1] : "";
    size_t length = 0;
    for (size_t i = 1; i < lines.size(); ++i) {
      size_t colon = lines[i].find(':');
      if (colon == std::string::npos) continue;
      std::string name = base::asciiLower(lines[i].substr(0, colon));
      std::string value = base::trimmed(lines[i].substr(colon + 1));
      if (name == "content-length") length = std::stoull(value);
      req.headers[name] = value;
    }
    req.body = data.substr(headEnd + 4);
    while (req.body.size() < length) {
      int n = recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      req.body.append(buf, n);
    }
    Reply r;
    std::string headers;
    {
      std::lock_guard lock(mu_);
      headers = headers_;
      requests_.push_back(req);
      if (!script_.empty()) {
        r = script_.front();
        script_.pop_front();
      } else {
        r = default_;
      }
    }
    std::string out = fmt::format("HTTP/1.1 {} {}\r\nContent-Length: {}\r\n{}Connection: close\r\n\r\n{}", r.status,
                                  r.reason, r.body.size(), headers, r.body);
    send(c, out.data(), static_cast<int>(out.size()), 0);
    shutdown(c, SD_SEND);
  }

  SOCKET listen_ = INVALID_SOCKET;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::deque<Reply> script_;
  Reply default_;
  std::string headers_;
  std::vector<Request> requests_;
};

}  // namespace testing_support
