// What the test edge demands of a CONNECT-IP request, whatever carries it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ostrel::edge {

using Headers = std::vector<std::pair<std::string, std::string>>;

enum class Transport { Http2, Http3 };

// Nothing when the request is what the service expects; otherwise why not:
// method CONNECT, the transport's protocol token, scheme https, an authority
// and a path, "capsule-protocol: ?1", no user-agent, names in lower case, and
// over HTTP/2 the two extra headers "cf-connect-proto: cf-connect-ip" and
// "pq-enabled: false".
std::optional<std::string> checkConnectRequest(const Headers& headers, Transport transport);

std::string headerValue(const Headers& headers, std::string_view name);

}  // namespace ostrel::edge
