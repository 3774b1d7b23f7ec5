#include "engine/http2/url.h"

#include "common/text.h"

namespace ostrel::engine::http2 {

namespace {

// A valid scheme starts with a letter, then has only letters, digits, '+', '-' or '.'.
bool validScheme(const std::string& s) {
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
  for (char c : s)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
  return true;
}

}  // namespace

std::string Url::hostname() const {
  if (host.starts_with("[")) {
    auto end = host.find(']');
    // An unclosed bracket yields everything after '['.
    return end == std::string::npos ? host.substr(1) : host.substr(1, end - 1);
  }
  // The last colon splits off the port: "example.com:443" gives "example.com".
  auto colon = host.rfind(':');
  return colon == std::string::npos ? host : host.substr(0, colon);
}

std::string Url::port() const {
  size_t from = 0;
  if (host.starts_with("[")) {
    // The port search starts at ']', so colons inside the literal are skipped: "[::1]:8443" gives
    // "8443".
    from = host.find(']');
    if (from == std::string::npos) return "";
  }
  auto colon = host.find(':', from);
  return colon == std::string::npos ? "" : host.substr(colon + 1);
}

Result<Url> parseUrl(const std::string& text) {
  auto sep = text.find("://");
  if (sep == std::string::npos) return Error("parse " + goQuote(text) + ": missing scheme");
  Url u;
  u.scheme = toLower(text.substr(0, sep));
  if (!validScheme(u.scheme)) return Error("parse " + goQuote(text) + ": invalid scheme");
  std::string rest = text.substr(sep + 3);
  auto pathAt = rest.find_first_of("/?#");
  std::string authority = rest.substr(0, pathAt);
  // A path is kept only when '/' ends the authority: "host?x" leaves the path empty.
  if (pathAt != std::string::npos && rest[pathAt] == '/') {
    u.path = rest.substr(pathAt);
    u.path = u.path.substr(0, u.path.find_first_of("?#"));
  }
  // The last '@' splits off userinfo, so "a@b@host" gives userinfo "a@b".
  if (auto at = authority.rfind('@'); at != std::string::npos) {
    u.userinfo = authority.substr(0, at);
    authority = authority.substr(at + 1);
  }
  for (unsigned char c : authority)
    if (c <= ' ' || c == 0x7f) return Error("parse " + goQuote(text) + ": invalid character in host");
  if (authority.starts_with("[") && authority.find(']') == std::string::npos)
    return Error("parse " + goQuote(text) + ": missing ']' in host");
  u.host = authority;
  // The port must be all digits; an empty port, as in "host:", passes.
  for (char c : u.port())
    if (!std::isdigit(static_cast<unsigned char>(c))) return Error("parse " + goQuote(text) + ": invalid port");
  return u;
}

std::string authorityWithDefaultPort(const Url* url, const std::string& defaultPort) {
  if (!url) return "";
  std::string name = url->hostname();
  // A host field with no name, such as ":80", is returned unchanged, without the default port.
  if (name.empty()) return url->host;
  std::string port = url->port().empty() ? defaultPort : url->port();
  // A name containing a colon is an IPv6 literal, so it gets brackets again: "[::1]" with default
  // "443" gives "[::1]:443".
  if (name.find(':') != std::string::npos) name = "[" + name + "]";
  return name + ":" + port;
}

}  // namespace ostrel::engine::http2
