/*
 * Turns a CONNECT-IP answer into text and checks: the status line with its reason phrase, header
 * lookup, the capsule-protocol framing check and the text of a dial failure. status() takes its
 * phrase from statusText, and malformedAnswer builds its error around a field name such as the one
 * framingFieldOf returns.
 */
#include "engine/connectip/connect_response.h"

#include "common/text.h"

namespace ostrel::engine::connectip {

std::string ConnectResponse::status() const {
  std::string s = std::to_string(statusCode);
  // Unknown codes give the number alone: 418 yields "418", while 204 yields "204 No Content".
  if (auto text = statusText(statusCode); !text.empty()) s.append(" ").append(text);
  return s;
}

// Exact, case-sensitive match on the first field of that name; an absent field and an empty value
// both give "".
std::string ConnectResponse::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (n == name) return v;
  return "";
}

std::string framingFieldOf(const ConnectResponse& response) {
  // Answers outside 2xx never count, whatever fields they carry: a 407 with Content-Length gives
  // "".
  if (response.statusCode < 200 || response.statusCode > 299) return "";
  for (const auto& [name, value] : response.headers) {
    // Names are lowered before comparing, so "Content-Length" matches and the returned name is
    // always lower case.
    std::string lower = toLower(name);
    if (lower == "content-length" || lower == "content-type" || lower == "transfer-encoding") return lower;
  }
  return "";
}

Error malformedAnswer(const std::string& field) {
  return Error("connect-ip: malformed response: " + field + " header field with the capsule protocol");
}

std::string_view statusText(int code) {
  switch (code) {
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 407: return "Proxy Authentication Required";
    case 421: return "Misdirected Request";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

// Matches the text anywhere in the message, so an error wrapped with added prefixes still counts.
bool isAccessDenied(const Error& e) { return e.message().find("tls: access denied") != std::string::npos; }

}  // namespace ostrel::engine::connectip
