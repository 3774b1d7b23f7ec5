/*
 * Holds the built-in destination tables as function-local statics, each built on its first call
 * and shared after that. The parsed tables end the process when an entry fails to parse, while
 * chinaBuiltin stays text.
 */
#include "daemon/route_tables.h"

#include <cstdio>
#include <cstdlib>

namespace ostrel::daemon {

namespace {
// Parses in order; the first failure prints the entry to stderr and exits with status 1, so no
// table is ever returned with an entry left out.
std::vector<routeSpec> parseAll(std::initializer_list<const char*> entries) {
  std::vector<routeSpec> out;
  for (const char* e : entries) {
    auto spec = parseRouteSpec(e);
    if (!spec) {
      std::fprintf(stderr, "bad route spec: %s\n", e);
      std::exit(1);
    }
    out.push_back(*spec);
  }
  return out;
}
}  // namespace

const std::vector<routeSpec>& splitV4() {
  // The two /1 halves together cover all of IPv4 yet are each more specific than a default route,
  // and isDefaultRoute accepts neither as one.
  static const auto t = parseAll({"0.0.0.0/1", "128.0.0.0/1"});
  return t;
}

const std::vector<routeSpec>& splitV6() {
  static const auto t = parseAll({"::/1", "8000::/1"});
  return t;
}

const std::vector<routeSpec>& localV4() {
  static const auto t =
      parseAll({"10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "100.64.0.0/10", "100.100.100.100/32"});
  return t;
}

const std::vector<routeSpec>& meshV6() {
  static const auto t = parseAll({"fd7a:115c:a1e0::/48"});
  return t;
}

const std::vector<std::string>& chinaBuiltin() {
  static const std::vector<std::string> t = [] {
    std::vector<std::string> v;
    for (int n : {36, 37, 39, 42, 43, 49, 58, 59, 60, 61, 101, 106}) v.push_back(std::to_string(n) + ".0.0.0/8");
    // 110 to 126 inclusive gives 17 entries; with the 12 before and 5 after that makes 34 whole
    // /8s, ahead of the 17 listed ones.
    for (int n = 110; n <= 126; ++n) v.push_back(std::to_string(n) + ".0.0.0/8");
    for (int n : {171, 175, 180, 182, 183}) v.push_back(std::to_string(n) + ".0.0.0/8");
    for (const char* e : {"45.0.0.0/8", "47.0.0.0/8", "1.0.1.0/24", "1.0.2.0/23", "1.0.8.0/21", "1.0.32.0/19",
                          "14.0.0.0/11", "14.96.0.0/11", "14.128.0.0/11", "14.160.0.0/11", "27.8.0.0/13",
                          "27.16.0.0/12", "27.34.0.0/12", "27.48.0.0/12", "27.64.0.0/11", "27.96.0.0/11",
                          "27.128.0.0/10"})
      v.emplace_back(e);
    return v;
  }();
  return t;
}

}  // namespace ostrel::daemon
