/*
 * Checks the PAC file that ProxyPAC::document builds: its curated domain list, host normalisation
 * and JavaScript quoting, the exact byte layout, and then the routing it yields when run in
 * pacparser. build fixes the loopback host with HTTP port 19998 and SOCKS port 19999, and kProxy
 * is the return string those ports must produce. The full variant proxies every public host. The
 * autoSplit variant proxies only the curated domains. Both send bypass hosts and private or local
 * addresses direct.
 */
#include "app/proxy/pac_document.h"

#include <gtest/gtest.h>

#include <set>

#include "common/files.h"
#include "common/process.h"
#include "common/text.h"

namespace ostrel::app {
namespace {

using namespace std::chrono_literals;

// The chain is the HTTP proxy on 19998, then SOCKS5 and SOCKS on 19999, then direct; tests match
// this exact text.
const std::string kProxy = "PROXY 127.0.0.1:19998; SOCKS5 127.0.0.1:19999; SOCKS 127.0.0.1:19999; DIRECT";

std::string build(ProxyPAC::Variant v, std::vector<std::string> bypass = {}) {
  return ProxyPAC::document({"127.0.0.1", 19998, 19999, v, std::move(bypass)});
}

TEST(PacDocument, CuratedListIsLowerCaseAndUnique) {
  std::set<std::string_view> seen;
  for (auto d : ProxyPAC::kCuratedProxyList) {
    EXPECT_EQ(toLower(d), d);
    EXPECT_FALSE(d.empty());
    EXPECT_TRUE(seen.insert(d).second) << d;
  }
  // The curated list has exactly 64 entries. Each must be lower case and non-empty, and a failed
  // set insert prints the duplicate entry.
  EXPECT_EQ(seen.size(), 64u);
}

TEST(PacDocument, NormalizesAndQuotesHostLists) {
  // jsStringArray keeps case, escapes quotes and backslashes, and separates items with ", ".
  EXPECT_EQ(ProxyPAC::jsStringArray({}), "[]");
  EXPECT_EQ(ProxyPAC::jsStringArray({"A", "B"}), "[\"A\", \"B\"]");
  EXPECT_EQ(ProxyPAC::jsStringArray({"a\"b", "c\\d"}), R"(["a\"b", "c\\d"])");
  // normalizedHosts trims whitespace, lowercases, drops blanks, removes duplicates and sorts, so
  // five inputs become two.
  EXPECT_EQ(ProxyPAC::normalizedHosts({"  Corp.Example \n", "corp.example", "", " ", "b.example"}),
            (std::vector<std::string>{"b.example", "corp.example"}));
}

TEST(PacDocument, LayoutIsByteExact) {
  for (auto [variant, title] : {std::pair{ProxyPAC::Variant::full, "// Ostrel routing \xE2\x80\x94 full\n"},
                                std::pair{ProxyPAC::Variant::autoSplit,
                                          "// Ostrel routing \xE2\x80\x94 auto split (curated proxy list)\n"}}) {
    const std::string doc = build(variant);
    // rfind from position 0 only matches at the start, so the title must be the first line.
    EXPECT_EQ(doc.rfind(title, 0), 0u);
    EXPECT_EQ(doc.find('\r'), std::string::npos);
    EXPECT_EQ(doc.back(), '}');
    // With no bypass hosts the bypass check is still emitted, with an empty list.
    EXPECT_NE(doc.find("    if (hostMatchesList(host, [])) return \"DIRECT\";\n"), std::string::npos);
    EXPECT_NE(doc.find("\n}\n\nfunction isLanOrPrivate(host) {\n"), std::string::npos);
    EXPECT_NE(doc.find("\n}\nfunction hostMatchesList(host, list) {\n"), std::string::npos);
    EXPECT_NE(doc.find("    // 100.64.0.0/10 (CGNAT) \xE2\x80\x94 literal host only\n"), std::string::npos);
  }
  const std::string full = build(ProxyPAC::Variant::full);
  EXPECT_NE(full.find("\n    return \"" + kProxy + "\";\n}\n\n"), std::string::npos);
  const std::string split = build(ProxyPAC::Variant::autoSplit);
  EXPECT_NE(split.find("\"google.com\", \"googleapis.com\""), std::string::npos);
  // The split variant proxies only after matching the curated list (the test checks its first two
  // and last entries) and otherwise returns DIRECT.
  EXPECT_NE(split.find("\"atlassian.net\"])) return \"" + kProxy + "\";\n    return \"DIRECT\";\n}\n\n"), std::string::npos);
  // Bypass entries pass through normalisation before being embedded: the two case variants
  // collapse into one and the empty entry is dropped.
  EXPECT_NE(build(ProxyPAC::Variant::full, {"Corp.Example", "corp.example", ""})
                .find("    if (hostMatchesList(host, [\"corp.example\"])) return \"DIRECT\";\n"),
            std::string::npos);
}

// Runs the document in pacparser (a real PAC engine) for each host. Name
// lookups answer nothing, so that isInNet never waits on DNS.
std::vector<std::string> evaluate(const std::string& doc, const std::vector<std::string>& hosts) {
  char dir[] = "/tmp/ostrel-pac-XXXXXX";
  EXPECT_NE(mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/proxy.pac";
  EXPECT_TRUE(writeFileAtomic(path, doc, 0600).ok());
  // Each result is printed on its own line, so output line i belongs to input host i. An empty
  // host is placed in the URL as "x" so the URL stays valid.
  const char* script = R"(
import sys, pacparser
pacparser.init()
pacparser.parse_pac_string('function dnsResolve(h) { return null; }')
pacparser.parse_pac_string(open(sys.argv[1], encoding='utf-8').read())
for host in sys.stdin.read().split('\n'):
    print(pacparser.find_proxy('http://' + (host or 'x') + '/', host))
)";
  std::string input = join(hosts, "\n");
  RunOptions o;
  o.output = OutputMode::Separate;
  o.input = input;
  o.timeout = 20s;
  auto r = runProcess("/usr/bin/python3", {"-c", script, path}, o);
  std::remove(path.c_str());
  rmdir(dir);
  EXPECT_TRUE(r.success()) << r.err;
  auto lines = splitLines(r.out);
  // The final newline leaves an empty last element; dropping it makes the count equal the number
  // of hosts.
  if (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

TEST(PacDocument, RealPacEngineRoutesHosts) {
  const std::string direct = "DIRECT";
  struct {
    const char* host;
    std::string full, split;
  } cases[] = {
      {"example.org", kProxy, direct},
      {"WWW.YouTube.com", kProxy, kProxy},
      {"youtube.com", kProxy, kProxy},
      {"api.github.com", kProxy, kProxy},
      {"notgithub.com", kProxy, direct},
      {"github.com.evil.example", kProxy, direct},
      {"corp.example", direct, direct},
      {"host.corp.example", direct, direct},
      {"localhost", direct, direct},
      {"printer", direct, direct},
      {"::1", direct, direct},
      {"fe80::1", direct, direct},
      {"10.1.2.3", direct, direct},
      {"172.20.0.1", direct, direct},
      {"172.32.0.1", kProxy, direct},
      {"192.168.1.1", direct, direct},
      {"169.254.9.9", direct, direct},
      {"127.0.0.1", direct, direct},
      {"100.100.100.100", direct, direct},
      {"100.63.0.1", kProxy, direct},
      {"100.128.0.1", kProxy, direct},
      {"8.8.8.8", kProxy, direct},
  };
  std::vector<std::string> hosts;
  for (const auto& c : cases) hosts.push_back(c.host);
  // The full variant gets its bypass host padded and capitalised to show that normalisation
  // reaches the engine. host.corp.example also goes direct, so bypass entries cover subdomains.
  auto full = evaluate(build(ProxyPAC::Variant::full, {" Corp.Example "}), hosts);
  auto split = evaluate(build(ProxyPAC::Variant::autoSplit, {"corp.example"}), hosts);
  // Sizes are asserted first so the index loop below cannot read past either result list.
  ASSERT_EQ(full.size(), hosts.size());
  ASSERT_EQ(split.size(), hosts.size());
  for (size_t i = 0; i < hosts.size(); ++i) {
    EXPECT_EQ(full[i], cases[i].full) << "full " << hosts[i];
    EXPECT_EQ(split[i], cases[i].split) << "auto " << hosts[i];
  }
}

}  // namespace
}  // namespace ostrel::app
