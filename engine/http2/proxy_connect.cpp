/*
 * Sends an HTTP/1.1 CONNECT request for target to the proxy, reads the answer up to the blank line
 * ending its headers, and accepts only a 200 status. On success it returns the same stream. Any
 * bytes read past the headers are first wrapped in a PrefixedStream so the tunnel's reader still
 * gets them.
 */
#include "engine/http2/proxy_connect.h"

#include "common/text.h"
#include "engine/config/keys.h"

namespace ostrel::engine::http2 {

namespace {

// The size check runs before each read, so the collected answer can pass this bound by up to one
// 2048-byte read before it fails.
constexpr size_t kMaxProxyAnswer = 16 * 1024;

// Only a '%' followed by two hex digits is decoded: "%41" becomes "A", while "a%2" and "%zz" stay
// as written.
std::string percentDecode(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out.push_back(char(std::stoi(s.substr(i + 1, 2), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

std::string request(const Url& proxy, const std::string& target) {
  std::string r = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n";
  if (!proxy.userinfo.empty()) {
    std::string credentials = percentDecode(proxy.userinfo);
    // Basic credentials need a colon, so "user" with no password is encoded as "user:".
    if (credentials.find(':') == std::string::npos) credentials += ":";
    r += "Proxy-Authorization: Basic " +
         base64Encode({reinterpret_cast<const uint8_t*>(credentials.data()), credentials.size()}) + "\r\n";
  }
  return r + "\r\n";
}

}  // namespace

Result<std::unique_ptr<ByteStream>> proxyConnect(std::unique_ptr<ByteStream> stream, const Url& proxy,
                                                 const std::string& target, const DialContext& ctx) {
  std::string req = request(proxy, target);
  auto fail = [&](const Error& e) { return e.wrap("proxyconnect " + proxy.host + ": "); };
  if (auto w = writeFull(*stream, {reinterpret_cast<const uint8_t*>(req.data()), req.size()}, ctx); !w)
    return fail(w.error());

  std::string answer;
  size_t end = std::string::npos;
  while ((end = answer.find("\r\n\r\n")) == std::string::npos) {
    if (answer.size() > kMaxProxyAnswer) return fail(Error("answer too long"));
    uint8_t buf[2048];
    auto n = readSome(*stream, buf, ctx);
    if (!n) return fail(n.error());
    if (*n == 0) return fail(Error("unexpected EOF"));
    answer.append(reinterpret_cast<const char*>(buf), *n);
  }
  std::string statusLine = answer.substr(0, answer.find("\r\n"));
  auto parts = split(statusLine, ' ');
  if (parts.size() < 2 || !parts[0].starts_with("HTTP/1.")) return fail(Error("malformed answer"));
  // Any status other than exactly 200 fails, other 2xx codes included; the error text is the
  // status line after the version, e.g. "407 Proxy Authentication Required".
  if (parts[1] != "200") return fail(Error(trim(statusLine.substr(parts[0].size()))));
  // Bytes that arrived after the headers already belong to the tunnel (e.g. the server's first TLS
  // bytes), so they are replayed ahead of the stream.
  std::string rest = answer.substr(end + 4);
  if (rest.empty()) return stream;
  return std::unique_ptr<ByteStream>(std::make_unique<PrefixedStream>(std::move(rest), std::move(stream)));
}

}  // namespace ostrel::engine::http2
