/*
 * Builds the proxy auto-config text as one string. document() writes a FindProxyForURL function
 * whose checks run in a fixed order: LAN and private hosts go direct, then the caller's bypass
 * list goes direct, then either every host (full) or only names under the curated list (auto
 * split) get the proxy chain. The two JavaScript helpers it calls are appended after it.
 * normalizedHosts() and jsStringArray() turn the bypass list into a sorted, repeat-free array
 * literal. No state is kept between calls.
 */
#include "app/proxy/pac_document.h"

#include <fmt/format.h>

#include <algorithm>

#include "common/text.h"

namespace ostrel::app::ProxyPAC {

namespace {

// Both variants carry these two functions unchanged.
constexpr std::string_view kHelpers = R"(function isLanOrPrivate(host) {
    if (!host || isPlainHostName(host) || host === "localhost") return true;
    if (host === "::1" || host.indexOf("fe80:") === 0) return true;
    if (shExpMatch(host, "127.*") || shExpMatch(host, "10.*") || shExpMatch(host, "192.168.*") || shExpMatch(host, "169.254.*")) return true;
    // 172.16.0.0/12
    if (shExpMatch(host, "172.1[6-9].*") || shExpMatch(host, "172.2[0-9].*") || shExpMatch(host, "172.3[0-1].*")) return true;
    // 100.64.0.0/10 (CGNAT) — literal host only
    var cgnat = host.match(/^100\.(\d+)\./);
    if (cgnat) {
        var second = parseInt(cgnat[1], 10);
        if (second >= 64 && second <= 127) return true;
    }
    try {
        if (typeof isInNet === "function") {
            if (isInNet(host, "10.0.0.0", "255.0.0.0")) return true;
            if (isInNet(host, "172.16.0.0", "255.240.0.0")) return true;
            if (isInNet(host, "192.168.0.0", "255.255.0.0")) return true;
            if (isInNet(host, "127.0.0.0", "255.0.0.0")) return true;
            if (isInNet(host, "169.254.0.0", "255.255.0.0")) return true;
            if (isInNet(host, "100.64.0.0", "255.192.0.0")) return true;
        }
    } catch (e) {}
    return false;
}
function hostMatchesList(host, list) {
    for (var i = 0; i < list.length; i++) {
        var d = list[i];
        if (!d) continue;
        if (host === d || dnsDomainIs(host, "." + d) || shExpMatch(host, "*." + d)) return true;
    }
    return false;
})";

}  // namespace

// Lower-casing comes before trimming, and entries that are blank after trimming are dropped. For
// example, {" A.com", "a.com", ""} becomes {"a.com"}.
std::vector<std::string> normalizedHosts(const std::vector<std::string>& hosts) {
  std::vector<std::string> out;
  for (const auto& h : hosts) {
    std::string n = trim(toLower(h));
    if (!n.empty()) out.push_back(std::move(n));
  }
  // std::unique removes only adjacent repeats, so the sort must come first.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// Only backslash and double quote get a backslash before them; every other byte is copied
// unchanged. {"a\"b"} gives ["a\"b"], and an empty vector gives "[]".
std::string jsStringArray(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += '"';
    for (char c : items[i]) {
      if (c == '\\' || c == '"') out += '\\';
      out += c;
    }
    out += '"';
  }
  return out + "]";
}

std::string document(const Inputs& in) {
  const std::string proxy = fmt::format("PROXY {0}:{1}; SOCKS5 {0}:{2}; SOCKS {0}:{2}; DIRECT", in.socksHost,
                                        in.httpPort, in.socksPort);
  const std::string bypass = jsStringArray(normalizedHosts(in.extraBypass));
  const bool split = in.variant == Variant::autoSplit;

  std::string doc = split ? "// Ostrel routing — auto split (curated proxy list)\n" : "// Ostrel routing — full\n";
  doc += "function FindProxyForURL(url, host) {\n";
  // host may be missing. Lower-casing it lets it match the lower-case lists written below.
  doc += "    host = (host || \"\").toLowerCase();\n";
  doc += "    if (isLanOrPrivate(host)) return \"DIRECT\";\n";
  // The bypass check comes before the curated one. So a curated name listed in extraBypass, such
  // as "youtube.com", still goes direct.
  doc += fmt::format("    if (hostMatchesList(host, {})) return \"DIRECT\";\n", bypass);
  if (split) {
    // jsStringArray takes strings, so the string_view array is copied into a vector first.
    std::vector<std::string> curated(kCuratedProxyList.begin(), kCuratedProxyList.end());
    doc += fmt::format("    if (hostMatchesList(host, {})) return \"{}\";\n", jsStringArray(curated), proxy);
    doc += "    return \"DIRECT\";\n";
  } else {
    doc += fmt::format("    return \"{}\";\n", proxy);
  }
  doc += "}\n\n";
  // JavaScript function declarations are hoisted, so the helpers may follow FindProxyForURL.
  // kHelpers ends on "}" without a line feed, and that is the document's last character.
  doc += kHelpers;
  return doc;
}

}  // namespace ostrel::app::ProxyPAC
