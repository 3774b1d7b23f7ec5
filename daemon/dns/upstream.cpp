/*
 * Parses upstream addresses from configuration text, removes credentials and query strings from
 * URLs found in text, and builds the Upstream that matches an address's kind. parseUpstreamAddress
 * picks the kind and default port from the scheme. For HTTPS it cuts the URL down to its authority
 * and drops the userinfo. hostAndPort then splits off the port and checks the host. makeUpstream
 * maps Udp and Tcp to PlainUpstream, Tls to DotUpstream and Https to DohUpstream.
 */
#include "daemon/dns/upstream.h"

#include <cctype>

#include "common/ip.h"
#include "common/text.h"
#include "daemon/dns/doh_upstream.h"
#include "daemon/dns/dot_upstream.h"
#include "daemon/dns/plain_upstream.h"

namespace ostrel::daemon::dns {

namespace {

bool validHostName(std::string_view h) {
  // Allows letters, digits, '-', '.' and '_', up to 253 characters; labels and their lengths are
  // not checked.
  if (h.empty() || h.size() > 253) return false;
  for (char c : h)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.' && c != '_') return false;
  return true;
}

bool validHost(std::string_view h) { return IpAddress::parse(h).has_value() || validHostName(h); }

// host[:port] or [v6][:port]; an IPv6 literal without brackets has no port.
Result<std::pair<std::string, uint16_t>> hostAndPort(std::string_view text, uint16_t defaultPort) {
  if (text.empty()) return Error("upstream has no host");
  // A bare IPv6 literal such as ::1 is matched whole first, so its colons are never read as a
  // port.
  if (IpAddress::parse(text)) return std::pair{std::string(text), defaultPort};
  // "[::1]" with no port: the brackets are stripped, the default port is used, and the inside must
  // be IPv6.
  if (text.front() == '[' && text.back() == ']') {
    std::string inner(text.substr(1, text.size() - 2));
    if (!IpAddress::parse(inner) || !IpAddress::parse(inner)->isV6()) return Error("bad upstream host");
    return std::pair{inner, defaultPort};
  }
  std::string host(text);
  uint16_t port = defaultPort;
  // "[::1]:53" reaches here, because its last character is not ']'; splitHostPort's bracket branch
  // then yields host ::1.
  if (text.find(':') != std::string_view::npos) {
    auto hp = splitHostPort(text);
    if (!hp) return hp.error();
    auto p = parsePort(hp->second);
    if (!p) return p.error();
    host = hp->first;
    port = *p;
  }
  if (!validHost(host)) return Error("bad upstream host");
  return std::pair{host, port};
}

// The authority of a URL after "scheme://": up to the path, query or fragment.
std::string_view authorityOf(std::string_view rest) { return rest.substr(0, rest.find_first_of("/?#")); }

std::string redactUrl(std::string_view url) {
  size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, scheme + 3));
  std::string_view rest = url.substr(scheme + 3);
  std::string_view authority = authorityOf(rest);
  // The last '@' within the authority ends the userinfo.
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    out += "REDACTED@";
    rest.remove_prefix(at + 1);
  }
  size_t q = rest.find('?');
  if (q == std::string_view::npos) return out + std::string(rest);
  size_t frag = rest.find('#', q);
  out += rest.substr(0, q);
  out += "?REDACTED";
  if (frag != std::string_view::npos) out += rest.substr(frag);
  return out;
}

}  // namespace

// A port is required. "a:53" gives ("a","53") and "[::1]:53" gives ("::1","53"). "a" and "[::1]"
// fail as missing a port, and "a:b:c" fails for too many colons. "a:" yields an empty port, which
// parsePort then rejects.
Result<std::pair<std::string, std::string>> splitHostPort(std::string_view hp) {
  auto missing = [&] { return Error("address " + std::string(hp) + ": missing port in address"); };
  if (!hp.empty() && hp.front() == '[') {
    size_t close = hp.find(']');
    if (close == std::string_view::npos) return Error("address " + std::string(hp) + ": missing ']' in address");
    if (close + 1 >= hp.size() || hp[close + 1] != ':') return missing();
    return std::pair{std::string(hp.substr(1, close - 1)), std::string(hp.substr(close + 2))};
  }
  size_t colon = hp.rfind(':');
  if (colon == std::string_view::npos) return missing();
  if (hp.find(':') != colon) return Error("address " + std::string(hp) + ": too many colons in address");
  return std::pair{std::string(hp.substr(0, colon)), std::string(hp.substr(colon + 1))};
}

Result<uint16_t> parsePort(std::string_view text) {
  auto n = parseUint(text);
  // The first character must be a digit, so empty text, or text starting with a sign, is rejected
  // whatever parseUint made of it.
  if (!n || text.empty() || !std::isdigit(static_cast<unsigned char>(text.front())))
    return Error("bad port " + goQuote(text) + ": invalid syntax");
  if (*n > 65535) return Error("bad port " + goQuote(text) + ": out of range");
  return static_cast<uint16_t>(*n);
}

Result<UpstreamAddress> parseUpstreamAddress(std::string_view raw) {
  std::string_view text = trimView(raw);
  UpstreamAddress a;
  size_t sep = text.find("://");
  // With no "://", the whole text is the authority and the kind is UDP; the scheme is compared in
  // lowercase.
  std::string scheme = sep == std::string_view::npos ? "" : toLower(text.substr(0, sep));
  std::string_view rest = sep == std::string_view::npos ? text : text.substr(sep + 3);
  uint16_t defaultPort = 53;
  if (scheme.empty() || scheme == "udp") {
    a.kind = UpstreamKind::Udp;
  } else if (scheme == "tcp") {
    a.kind = UpstreamKind::Tcp;
  } else if (scheme == "tls") {
    a.kind = UpstreamKind::Tls;
    defaultPort = 853;
  } else if (scheme == "https") {
    a.kind = UpstreamKind::Https;
    defaultPort = 443;
  } else {
    return Error("unsupported upstream scheme " + goQuote(scheme));
  }
  std::string_view authority = rest;
  // HTTPS keeps the whole trimmed URL for the request, and only its authority, minus userinfo,
  // gives the host and port.
  if (a.kind == UpstreamKind::Https) {
    authority = authorityOf(rest);
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    a.url = std::string(text);
  } else if (rest.find_first_of("/?#@") != std::string_view::npos) {
    return Error("bad upstream address: only host and port are allowed");
  }
  auto hp = hostAndPort(authority, defaultPort);
  if (!hp) return hp.error();
  a.host = hp->first;
  a.port = hp->second;
  return a;
}

std::string redactSecrets(std::string_view text) {
  std::string out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t sep = text.find("://", pos);
    if (sep == std::string_view::npos) break;
    size_t start = sep;
    while (start > pos && !std::isspace(static_cast<unsigned char>(text[start - 1])) && text[start - 1] != '"') --start;
    size_t end = sep + 3;
    while (end < text.size() && !std::isspace(static_cast<unsigned char>(text[end])) && text[end] != '"') ++end;
    out += text.substr(pos, start - pos);
    out += redactUrl(text.substr(start, end - start));
    pos = end;
  }
  out += text.substr(pos);
  return out;
}

// TLS and HTTPS construction can fail, for example while loading trust, and such errors are passed
// on.
Result<std::unique_ptr<Upstream>> makeUpstream(const UpstreamAddress& address, const UpstreamOptions& options,
                                               BootstrapResolver& bootstrap) {
  switch (address.kind) {
    case UpstreamKind::Udp:
    case UpstreamKind::Tcp:
      return std::unique_ptr<Upstream>(std::make_unique<PlainUpstream>(
          address.host, address.port, address.kind == UpstreamKind::Tcp, options.timeout, bootstrap));
    case UpstreamKind::Tls: {
      auto up = DotUpstream::create(address.host, address.port, options, bootstrap);
      if (!up) return up.error();
      return std::unique_ptr<Upstream>(std::move(*up));
    }
    case UpstreamKind::Https: {
      auto up = DohUpstream::create(address, options, bootstrap);
      if (!up) return up.error();
      return std::unique_ptr<Upstream>(std::move(*up));
    }
  }
  // Reached only for a kind value outside the enumerators handled above.
  return Error("unknown upstream kind");
}

}  // namespace ostrel::daemon::dns
