/*
 * Chooses the proxy for an https target from environment variables: the HTTPS_PROXY setting
 * applies unless the host is localhost, a loopback literal, or matched by a NO_PROXY entry. Each
 * comma-separated entry is tried as an address prefix, then as an address literal or domain name,
 * either with an optional port.
 */
#include "engine/http2/env_proxy.h"

#include "common/ip.h"
#include "common/text.h"

namespace ostrel::engine::http2 {

namespace {

std::string firstSet(const Environment& env, const char* upper, const char* lower) {
  // The upper-case name wins, and a set but empty value counts as unset, so the lower-case name is
  // tried next.
  if (auto v = getEnv(env, upper); v && !v->empty()) return *v;
  if (auto v = getEnv(env, lower); v && !v->empty()) return *v;
  return "";
}

// One NO_PROXY entry against host (lower case, no brackets) and port.
bool entryMatches(std::string entry, const std::string& host, const std::string& port) {
  entry = toLower(trim(entry));
  if (entry.empty()) return false;
  if (entry == "*") return true;
  if (auto prefix = IpPrefix::parse(entry)) {
    auto ip = IpAddress::parse(host);
    return ip && prefix->contains(ip->unmap());
  }
  // An optional port after the name or literal.
  std::string entryPort;
  if (entry.starts_with("[")) {
    auto end = entry.find(']');
    if (end == std::string::npos) return false;
    if (end + 1 < entry.size() && entry[end + 1] == ':') entryPort = entry.substr(end + 2);
    entry = entry.substr(1, end - 1);
  } else if (auto colon = entry.rfind(':'); colon != std::string::npos && entry.find(':') == colon) {
    entryPort = entry.substr(colon + 1);
    entry = entry.substr(0, colon);
  }
  if (!entryPort.empty() && entryPort != port) return false;
  if (auto ip = IpAddress::parse(entry)) {
    auto h = IpAddress::parse(host);
    return h && h->unmap() == ip->unmap();
  }
  if (entry.starts_with("*.")) entry = entry.substr(1);
  // "*.example.com" has become ".example.com", which matches a.example.com and example.com itself.
  if (entry.starts_with(".")) return host.ends_with(entry) || host == entry.substr(1);
  // A name without a dot matches itself and its subdomains, but not a longer label: example.com
  // does not match badexample.com.
  return host == entry || host.ends_with("." + entry);
}

}  // namespace

std::optional<Url> httpsProxyFor(const Url& target, const Environment& env) {
  std::string setting = firstSet(env, "HTTPS_PROXY", "https_proxy");
  if (setting.empty()) return std::nullopt;
  std::string host = toLower(target.hostname());
  if (host == "localhost") return std::nullopt;
  if (auto ip = IpAddress::parse(host); ip && ip->unmap().isLoopback()) return std::nullopt;
  std::string port = target.port().empty() ? "443" : target.port();
  for (const auto& entry : split(firstSet(env, "NO_PROXY", "no_proxy"), ','))
    if (entryMatches(entry, host, port)) return std::nullopt;

  // A bare host:port means an http proxy.
  auto proxy = parseUrl(setting.find("://") == std::string::npos ? "http://" + setting : setting);
  if (!proxy || proxy->hostname().empty()) return std::nullopt;
  if (proxy->scheme != "http" && proxy->scheme != "https") return std::nullopt;
  return *proxy;
}

}  // namespace ostrel::engine::http2
