// Just enough of URLs for the connect URI and proxy settings:
// scheme://[user[:password]@]host[:port][/path].
#pragma once

#include <optional>
#include <string>

#include "common/result.h"

namespace ostrel::engine::http2 {

struct Url {
  std::string scheme;    // lower case
  std::string userinfo;  // as written (percent-encoded)
  std::string host;      // the host field: name or literal, IPv6 in brackets, with ":port"
  std::string path;      // "" or starting with "/"

  // The host without port and brackets.
  std::string hostname() const;
  // The port as written, "" when none.
  std::string port() const;
};

Result<Url> parseUrl(const std::string& text);

// host:port of the URL, with defaultPort when it names none; an IPv6 host in
// brackets. An empty host name gives the URL's host field; no URL gives "".
std::string authorityWithDefaultPort(const Url* url, const std::string& defaultPort);

}  // namespace ostrel::engine::http2
