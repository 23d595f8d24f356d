// The per-request proxy choice: the environment rule, the user's Windows settings (bypass list, manual
// list, auto-configuration) and the trouble note, over the pure resolver with its sources replaced.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "net/http.h"
#include "net/proxy.h"
#include "diagnostics/report_server.h"

namespace {

using net::proxyResolver;
using net::proxySettings;

enum class PAC { none, answers, fails };

// One row of the table. Rows fill the fields by position, so a new field belongs at the end with a
// default; put in the middle it would shift the values of the existing rows. A row that checks
// pacCalls must also spell out note and systemRead before it.
struct Case {
  const char* name;
  std::map<std::string, std::string> env;
  // The user's settings; PAC::answers returns pacList, PAC::fails an error.
  std::string proxyList, bypassList;
  PAC pac = PAC::none;
  std::string pacList;
  const char* url;
  const char* want;  // "" for a direct connection
  const char* note = "";  // the start of the noted trouble, "" for none
  // Whether the Windows settings must have been read. It stays true for the loopback rows without
  // environment variables: the settings are fetched even though the host then goes direct. Rows
  // where the environment decides set it to false.
  bool systemRead = true;
  // Expected number of script calls: 0 proves that a manual proxy or a bypass entry spared the
  // script, 1 that it was asked once.
  int pacCalls = -1;  // -1: not checked
};

const std::vector<Case>& cases() {
  static const std::vector<Case> all = {
      // Loopback goes direct even with a manual proxy.
      {"localhost", {}, "p1:8080", "", PAC::none, "", "http://LocalHost:8080/x", ""},
      {"127.0.0.1", {}, "p1:8080", "", PAC::none, "", "https://127.0.0.1/x", ""},
      {"127.8.9.10", {}, "p1:8080", "", PAC::none, "", "http://127.8.9.10/", ""},
      {"[::1]", {}, "p1:8080", "", PAC::none, "", "http://[::1]:81/x", ""},
      {"not loopback", {}, "p1:8080", "", PAC::none, "", "http://128.0.0.1/", "http://p1:8080"},
      // Manual list grammar.
      {"bare entries: the first one for every scheme", {}, "p1:8080;p2:8080", "", PAC::none, "", "https://h.test/", "http://p1:8080"},
      {"bare entries, http", {}, " p1:8080 , p2:8080 ", "", PAC::none, "", "http://h.test/", "http://p1:8080"},
      {"scheme entry only covers its scheme", {}, "http=p1:8080", "", PAC::none, "", "https://h.test/", ""},
      {"scheme entry, its scheme", {}, "HTTP=p1:8080", "", PAC::none, "", "http://h.test/", "http://p1:8080"},
      {"scheme entry missing: auto-configuration asked", {}, "http=p1:8080", "", PAC::answers, "pac:3128", "https://h.test/", "http://pac:3128", "", true, 1},
      {"empty https value ignored, bare entry used", {}, "https=;p1:8080", "", PAC::none, "", "https://h.test/", "http://p1:8080"},
      {"first entry of a key wins", {}, "https=a:1 https=b:2", "", PAC::none, "", "https://h.test/", "http://a:1"},
      {"scheme value not a URL: no proxy, bare entry not tried", {}, "https=bad%zz:1;p1:8080", "", PAC::none, "", "https://h.test/", ""},
      {"value with a scheme kept", {}, "https://p1:8443", "", PAC::none, "", "https://h.test/", "https://p1:8443"},
      {"manual list wins over auto-configuration", {}, "p1:8080", "", PAC::answers, "pac:3128", "http://h.test/", "http://p1:8080", "", true, 0},
      // Bypass list.
      {"<local>: a name without a dot", {}, "p1:8080", "<local>", PAC::none, "", "http://intranet/x", ""},
      {"<local>: IPv6 literals have no dot", {}, "p1:8080", "<local>", PAC::none, "", "http://[fe80::1]/", ""},
      {"<local>: dotted names go to the proxy", {}, "p1:8080", "<LOCAL>", PAC::none, "", "http://a.b/", "http://p1:8080"},
      {"*.example.com: not example.com", {}, "p1:8080", "*.example.com", PAC::none, "", "http://example.com/", "http://p1:8080"},
      {"*.example.com: a.example.com", {}, "p1:8080", "*.example.com", PAC::none, "", "http://A.Example.com/", ""},
      {".example.com: not example.com", {}, "p1:8080", ".example.com", PAC::none, "", "http://example.com/", "http://p1:8080"},
      {".example.com: a.example.com", {}, "p1:8080", "x.test; .example.com", PAC::none, "", "http://a.example.com/", ""},
      {".*.example.com is a suffix, not a wildcard", {}, "p1:8080", ".*.example.com", PAC::none, "", "http://a.b.example.com/", "http://p1:8080"},
      {".*.example.com matches its exact text", {}, "p1:8080", ".*.example.com", PAC::none, "", "http://x.*.example.com/", ""},
      {"10.* matches an address", {}, "p1:8080", "10.*", PAC::none, "", "http://10.1.2.3/", ""},
      {"an entry with a port never matches", {}, "p1:8080", "host.test:8080", PAC::none, "", "http://host.test:8080/", "http://p1:8080"},
      {"* sends everything direct", {}, "p1:8080", "*", PAC::answers, "pac:1", "http://h.test/", "", "", true, 0},
      {"wildcard pieces in order", {}, "p1:8080", "a*b*c.test", PAC::none, "", "http://axxbyyc.test/", ""},
      {"wildcard pieces out of order", {}, "p1:8080", "a*b*c.test", PAC::none, "", "http://acb.test/", "http://p1:8080"},
      // Auto-configuration.
      {"auto-configuration answers a list", {}, "", "", PAC::answers, "https=s:1;h:2", "https://h.test/", "http://s:1", "", true, 1},
      {"auto-configuration: no proxy", {}, "", "", PAC::answers, "", "https://h.test/", "", "", true, 1},
      {"auto-configuration fails: direct, trouble noted", {}, "", "", PAC::fails, "", "https://h.test/", "", "сценарий автонастройки прокси не отработал", true, 1},
      {"no settings at all", {}, "", "", PAC::none, "", "https://h.test/", ""},
      // The environment decides alone once any variable is set.
      {"HTTP_PROXY for http", {{"HTTP_PROXY", "proxy.test:3128"}}, "p1:8080", "", PAC::fails, "", "http://h.test/", "http://proxy.test:3128", "", false},
      {"https never falls back to HTTP_PROXY", {{"HTTP_PROXY", "proxy.test:3128"}}, "p1:8080", "", PAC::fails, "", "https://h.test/", "", "", false},
      {"HTTPS_PROXY for https", {{"HTTPS_PROXY", "http://sp.test:8443"}}, "", "", PAC::none, "", "https://h.test/", "http://sp.test:8443", "", false},
      {"lower-case variable", {{"http_proxy", "lp.test:1"}}, "", "", PAC::none, "", "http://h.test/", "http://lp.test:1", "", false},
      {"upper case read first", {{"HTTP_PROXY", "up.test:1"}, {"http_proxy", "lp.test:1"}}, "", "", PAC::none, "", "http://h.test/", "http://up.test:1", "", false},
      {"blank HTTPS_PROXY alone: the system decides", {{"HTTPS_PROXY", "  "}}, "p1:8080", "", PAC::none, "", "https://h.test/", "http://p1:8080"},
      {"NO_PROXY alone: the system is ignored", {{"NO_PROXY", "other.test"}}, "p1:8080", "", PAC::fails, "", "https://h.test/", "", "", false},
      {"environment: localhost direct", {{"HTTP_PROXY", "proxy.test:3128"}}, "", "", PAC::none, "", "http://localhost:8080/", "", "", false},
      {"environment: loopback direct", {{"HTTP_PROXY", "proxy.test:3128"}}, "", "", PAC::none, "", "http://127.0.0.1:8080/", "", "", false},
      {"NO_PROXY *", {{"HTTP_PROXY", "p.test:1"}, {"NO_PROXY", "*"}}, "", "", PAC::none, "", "http://h.test/", "", "", false},
      {"NO_PROXY name: itself", {{"HTTP_PROXY", "p.test:1"}, {"NO_PROXY", "a.test, example.com"}}, "", "", PAC::none, "", "http://example.com/", "", "", false},
      {"NO_PROXY name: subdomains", {{"HTTP_PROXY", "p.test:1"}, {"NO_PROXY", "example.com"}}, "", "", PAC::none, "", "http://www.Example.com/", "", "", false},
      {"NO_PROXY name: not a longer name", {{"HTTP_PROXY", "p.test:1"}, {"NO_PROXY", "example.com"}}, "", "", PAC::none, "", "http://badexample.com/", "http://p.test:1", "", false},
      {"NO_PROXY .name: not itself", {{"HTTP_PROXY", "p.test:1"}, {"NO_PROXY", ".example.com"}}, "", "", PAC::none, "", "http://example.com/", "http://p.test:1", "", false},
      {"NO_PROXY *.name: subdomains", {{"HTTP_PROXY", "p.test:1"}, {"no_proxy", "*.example.com"}}, "", "", PAC::none, "", "http://a.example.com/", "", "", false},
      {"NO_PROXY with a port: that port", {{"HTTP_PROXY", "p.test:1"}, {"NO_PROXY", "example.com:8080"}}, "", "", PAC::none, "", "http://example.com:8080/", "", "", false},
      {"NO_PROXY with a port: default port differs", {{"HTTP_PROXY", "p.test:1"}, {"NO_PROXY", "example.com:8080"}}, "", "", PAC::none, "", "http://example.com/", "http://p.test:1", "", false},
      {"NO_PROXY address range", {{"HTTP_PROXY", "p.test:1"}, {"NO_PROXY", "10.0.0.0/8"}}, "", "", PAC::none, "", "http://10.200.3.4/", "", "", false},
      {"NO_PROXY address range: outside", {{"HTTP_PROXY", "p.test:1"}, {"NO_PROXY", "10.0.0.0/8"}}, "", "", PAC::none, "", "http://11.0.0.1/", "http://p.test:1", "", false},
      {"NO_PROXY address", {{"HTTP_PROXY", "p.test:1"}, {"NO_PROXY", "192.168.1.1,[2001:db8::1]:80"}}, "", "", PAC::none, "", "http://[2001:db8::1]/", "", "", false},
      {"unreadable proxy value: direct, noted", {{"HTTP_PROXY", "http://bad host:1"}}, "", "", PAC::none, "", "http://h.test/", "", "адрес прокси \"http://bad host:1\" не разбирается", false},
      {"unreadable value unused for loopback", {{"HTTP_PROXY", "http://bad host:1"}}, "", "", PAC::none, "", "http://127.0.0.1/", "", "", false},
  };
  return all;
}

// Runs each row through a resolver of its own whose inputs are lambdas over the row, so neither
// the machine's environment nor its Windows settings affect the outcome. Besides the chosen proxy
// it checks which sources were asked, since a right answer can come from the wrong source.
TEST(ProxyResolver, EdgeCases) {
  for (const Case& c : cases()) {
    // These belong to one row and are declared before the resolver, whose lambdas hold references
    // to them.
    bool systemRead = false;
    int pacCalls = 0;
    std::vector<std::string> notes;
    proxyResolver r;
    // Names are looked up exactly, so HTTP_PROXY and http_proxy are two variables here. A variable
    // not in the row gives nullopt, which differs from one set to blanks, yet the row with a blank
    // HTTPS_PROXY expects both to leave the choice to the system.
    r.lookupEnv = [&](std::string_view name) -> std::optional<std::string> {
      auto it = c.env.find(std::string(name));
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    };
    r.systemSettings = [&]() -> base::Result<proxySettings> {
      systemRead = true;
      proxySettings s;
      s.ProxyList = c.proxyList;
      s.BypassList = c.bypassList;
      if (c.pac != PAC::none) {
        s.AutoDetect = true;
        // The settings are returned and outlive this call, so the lambda may refer to the row and
        // the counter, which live on in the loop, but must not refer to s.
        s.ResolvePAC = [&](const std::string& url) -> base::Result<std::string> {
          ++pacCalls;
          EXPECT_EQ(url, c.url) << c.name;  // the full request URL is what the script sees
          // The cause follows the fixed beginning, which is why the row's note is compared only as
          // a prefix.
          if (c.pac == PAC::fails) return base::errorf("сценарий автонастройки прокси не отработал: {}", base::Error("нет сценария"));
          return c.pacList;
        };
      }
      return s;
    };
    // Trouble does not come back from proxyFor, which returns just a proxy or nothing, so the sink
    // is where the test sees it.
    r.sink = [&](const base::Error& e) { notes.push_back(e.message()); };

    const std::optional<std::string> got = r.proxyFor(c.url);
    // No proxy and an empty proxy text both compare equal to "", the table's sign for a direct
    // connection.
    EXPECT_EQ(got.value_or(""), c.want) << c.name;
    // For rows such as "environment: localhost direct", where both ways give a direct connection,
    // this check is what shows that the environment decided.
    EXPECT_EQ(systemRead, c.systemRead) << c.name;
    if (c.pacCalls >= 0) {
      EXPECT_EQ(pacCalls, c.pacCalls) << c.name;
    }
    if (*c.note == '\0') {
      EXPECT_TRUE(notes.empty()) << c.name << ": " << (notes.empty() ? "" : notes[0]);
    } else {
      // Stops the test before notes[0] is read from an empty list; the rows after a failed one are
      // then not run.
      ASSERT_EQ(notes.size(), 1u) << c.name;
      EXPECT_EQ(notes[0].rfind(c.note, 0), 0u) << c.name << ": " << notes[0];
    }
  }
}

TEST(ProxyResolver, SettingsErrorIsNotedAndRequestGoesDirect) {
  std::vector<std::string> notes;
  proxyResolver r;
  r.lookupEnv = [](std::string_view) { return std::optional<std::string>(); };
  r.systemSettings = []() -> base::Result<proxySettings> {
    return base::errorf("не удалось прочитать настройки прокси Windows: {}", base::winError(5, "отказано"));
  };
  r.sink = [&](const base::Error& e) { notes.push_back(e.message()); };
  // Failed settings do not become an error of the request: the caller gets no proxy, and the sink
  // gets the message.
  EXPECT_FALSE(r.proxyFor("https://h.test/").has_value());
  EXPECT_FALSE(r.proxyFor("").has_value());  // no URL: direct, nothing asked
  // Two calls but one note: the empty URL returned before the settings were asked for.
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0], "не удалось прочитать настройки прокси Windows: отказано");
}

// A run's note keeps the first trouble and drops later ones; each run has a note of its own.
TEST(ProxyTrouble, FirstNoteIsKeptAndEachNoteIsItsOwn) {
  net::proxyTroubleNote run, next;
  EXPECT_EQ(run.seen(), "");
  run.note(base::Error("первая"));
  run.note(base::Error("вторая"));
  EXPECT_EQ(run.seen(), "первая");
  EXPECT_EQ(next.seen(), "");
  next.note(base::Error("в следующем запуске"));
  EXPECT_EQ(run.seen(), "первая");
  // Only this note is emptied; the one of the next run keeps its text, as nothing is shared
  // between them.
  run.forget();
  EXPECT_EQ(run.seen(), "");
  EXPECT_EQ(next.seen(), "в следующем запуске");
}

TEST(ProxyGrammar, ListsAndPatterns) {
  using net::parseProxyList;
  // White space separates entries too; empty values and repeated keys are dropped.
  auto entries = parseProxyList(" HTTPS=a:1 ;\tb:2,http=;https=c:3\u3000d:4 ");
  // Traced: https=a:1 is kept with its key in lower case, b:2 is the first entry without a key,
  // http= has no value, https=c:3 repeats a key, and d:4, split off by the wide blank U+3000,
  // repeats the empty key.
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].key, "https");
  EXPECT_EQ(entries[0].value, "a:1");
  EXPECT_EQ(entries[1].key, "");
  EXPECT_EQ(entries[1].value, "b:2");
  // Blanks split even around the equals sign, so "a = b" is not one entry with the key a.
  EXPECT_EQ(net::splitProxyEntries("a = b"), (std::vector<std::string>{"a", "=", "b"}));
  struct W {
    const char* pattern;
    const char* host;
    bool match;
  };
  // Only * is special; ? stands for itself. The text before the first star and after the last must
  // not overlap, so aa*aa needs at least four characters and "aaa" fails. "acbc" fits a*b*c
  // because a star takes up the first c, while "abca" does not end in c.
  const W wild[] = {
      {"*", "anything", true},       {"a*", "a", true},           {"*c", "abc", true},      {"a*c", "ac", true},
      {"a**c", "abc", true},         {"a*b*c", "abc", true},      {"a*b*c", "acbc", true},  {"a*b*c", "abca", false},
      {"a?c", "abc", false},         {"a?c", "a?c", true},        {"ab", "ab", true},       {"*b*", "xbx", true},
      {"aa*aa", "aaa", false},
  };
  for (const W& w : wild) EXPECT_EQ(net::wildcardMatch(w.pattern, w.host), w.match) << w.pattern << " " << w.host;
}

// Trouble choosing the proxy sends a request direct. The HTTP client notes it only when that direct
// connection fails too, and no more once one has worked despite it: with "detect settings
// automatically" on a network without a proxy, every lookup fails and every direct request works.
TEST(ProxyTrouble, CountsOnlyUntilADirectConnectionWorksDespiteIt) {
  const std::string detectionFailed = "сценарий автонастройки прокси не отработал: автоопределение прокси не нашло сценария";
  // The failure comes from reading the settings, which happens for loopback hosts too. A bad proxy
  // variable would not do here, since it is not noted for loopback, and the failing requests below
  // go to 127.0.0.1.
  proxyResolver failingDetection;
  failingDetection.lookupEnv = [](std::string_view) { return std::optional<std::string>(); };
  // Refers to detectionFailed, which is declared before the client and so outlives it.
  failingDetection.systemSettings = [&]() -> base::Result<proxySettings> { return base::Error(detectionFailed); };
  net::httpClient client;
  client.setProxyResolver(failingDetection);
  testing_support::ReportServer server;
  auto run = std::make_shared<net::proxyTroubleNote>();
  // The note is passed by value: moving it into the request uses up only this copy, and the test
  // can still read through its own pointer afterwards.
  auto get = [&](const std::string& url, std::shared_ptr<net::proxyTroubleNote> note) {
    net::httpRequest r;
    r.url = url;
    r.proxyTrouble = std::move(note);
    return client.send(r);
  };
  // The test relies on nothing listening on port 1, so that the connection fails.
  const std::string nobody = "http://127.0.0.1:1/manifest.json";

  // Nothing answers the direct connection either: the proxy may be what is missing. A request
  // without a note (outside any run) drops what it met.
  EXPECT_FALSE(get(nobody, nullptr));
  // The request before this one failed without a note; trouble is still recorded here, so a
  // failure alone does not make the client stop noting it.
  EXPECT_FALSE(get(nobody, run));
  EXPECT_EQ(run->seen(), detectionFailed);

  // A direct answer: there is no proxy to miss, and the run's note goes too.
  auto answered = get(server.url("/manifest.json"), run);
  // The steps below need this success, since it is what makes the client stop noting the trouble.
  ASSERT_TRUE(answered) << answered.error().message();
  EXPECT_EQ(run->seen(), "");
  // Same address and same failing lookup as before, but a direct connection has worked by now, so
  // the failure is reported as a plain network error and the note stays empty.
  auto refused = get(nobody, run);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::hasKind(refused.error(), base::Kind::network));
  EXPECT_EQ(run->seen(), "");

  // Another chooser starts over; what the next run's requests meet is that run's alone.
  client.setProxyResolver(failingDetection);
  // The client is still the same one, so the trouble noted below shows that setProxyResolver
  // discards the memory of the earlier direct answer.
  auto next = std::make_shared<net::proxyTroubleNote>();
  EXPECT_FALSE(get(nobody, next));
  EXPECT_EQ(next->seen(), detectionFailed);
  EXPECT_EQ(run->seen(), "");
}

}  // namespace
