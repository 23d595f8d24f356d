// The head of an HTTP response as the client reads it (net/http_head.h): the header block WinHTTP
// hands over and what is asked of it. Properties: names are never empty and hold no colon or line
// break, names and values come trimmed, a head written back from what was read reads the same, and
// the questions about the headers never fail; a body's leading character is never white space.
#include "net/http_head.h"

#include <string>

#include "base/text.h"
#include "fuzz.h"

namespace {

std::string writtenBack(const std::vector<net::httpHeader>& headers) {
  std::string out = "HTTP/1.1 200 OK\r\n";
  for (const auto& h : headers) out += h.name + ": " + h.value + "\r\n";
  return out + "\r\n";
}

bool trimmed(const std::string& s) { return base::trimmed(s) == s; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::text(data, size);
  const std::vector<net::httpHeader> headers = net::parseHeaderBlock(text);
  for (const auto& h : headers) {
    FUZZ_CHECK(!h.name.empty());
    FUZZ_CHECK(h.name.find_first_of(":\n") == std::string::npos);
    FUZZ_CHECK(h.value.find('\n') == std::string::npos);
    FUZZ_CHECK(trimmed(h.name) && trimmed(h.value));
  }
  const std::vector<net::httpHeader> again = net::parseHeaderBlock(writtenBack(headers));
  FUZZ_CHECK(again.size() == headers.size());
  for (size_t i = 0; i < again.size() && i < headers.size(); ++i) {
    FUZZ_CHECK(again[i].name == headers[i].name && again[i].value == headers[i].value);
  }
  FUZZ_CHECK(net::declaredLength(headers) >= -1);
  (void)net::chunkedTransfer(headers);
  (void)net::webPageType(headers);
  const char lead = net::leadingCharacter(text);
  FUZZ_CHECK(std::string_view(" \t\r\n\f\v").find(lead) == std::string_view::npos);
  (void)net::looksLikeMarkup(text);
  for (int status : {200, 206, 302, 403, 407, 502}) {
    const net::proxyAnswer a = net::proxyOwnAnswer(status, headers);
    FUZZ_CHECK(status != 407 || a == net::proxyAnswer::signIn);
    FUZZ_CHECK(status >= 400 || a == net::proxyAnswer::passedOn);
  }
  return 0;
}
