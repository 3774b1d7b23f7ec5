// The answer to a CONNECT-IP request and the texts of a failed dial that both
// transports share.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"

namespace ostrel::engine::connectip {

struct ConnectResponse {
  int statusCode = 0;
  // Header fields as received, names in lower case.
  std::vector<std::pair<std::string, std::string>> headers;

  // "200 OK", "204 No Content": code and reason phrase.
  std::string status() const;
  std::string header(std::string_view name) const;
};

// A 2xx answer that takes up the capsule protocol must not frame its body
// as a message (RFC 9297 section 3.2): the name of the first Content-Length,
// Content-Type or Transfer-Encoding field of such an answer, "" when none.
std::string framingFieldOf(const ConnectResponse& response);
// The dial's error for an answer that carries one.
Error malformedAnswer(const std::string& field);

// Reason phrase of an HTTP status code ("" when unknown).
std::string_view statusText(int code);

// Replaces a dial failure caused by the service's access-denied alert.
inline constexpr const char* kLoginFailedMessage =
    "login failed! Please double-check if your tls key and cert is enrolled in the Cloudflare Access service";
// True when the failure is the service refusing the client certificate.
bool isAccessDenied(const Error& e);

}  // namespace ostrel::engine::connectip
