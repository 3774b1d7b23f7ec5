// networksetup -getdnsservers SERVICE
// networksetup -setdnsservers SERVICE address... | Empty
// State "networksetup.dns.json": {"SERVICE": ["address", ...]}, services
// without servers left out.
#include <cstdio>
#include <nlohmann/json.hpp>

#include "common/ip.h"
#include "common/json_parse.h"
#include "common/text.h"
#include "platform/standins/networksetup.h"

namespace ostrel::standin::networksetup {

namespace {

constexpr const char* kState = "networksetup.dns.json";

// A leading "*" only marks a disabled service, so it is stripped before comparing, and "*Ethernet"
// matches "Ethernet"; a missing or empty services file counts as "Wi-Fi" alone.
bool knownService(const Invocation& inv, const std::string& service) {
  std::string services = readState(inv, "networksetup.services");
  if (services.empty()) services = "Wi-Fi\n";
  for (auto line : splitLines(services)) {
    if (!line.empty() && line.front() == '*') line.erase(0, 1);
    if (line == service) return true;
  }
  return false;
}

nlohmann::json loadServers(const Invocation& inv) {
  auto state = parseJson(readState(inv, kState));
  // An unreadable file, or one that is not a JSON object, reads as an empty object, so a corrupt
  // file behaves as if no servers were set anywhere.
  return state && state->is_object() ? std::move(*state) : nlohmann::json::object();
}

int notRecognised(const std::string& service) {
  std::printf("%s is not a recognized network service.\n** Error: The parameters were not valid.\n", service.c_str());
  return 4;
}

int getDnsServers(const Invocation& inv, const std::string& service) {
  if (!knownService(inv, service)) return notRecognised(service);
  auto state = loadServers(inv);
  // A service key holding an empty array is reported like a missing one, although setDnsServers
  // erases the key rather than storing an empty list.
  if (!state.contains(service) || state[service].empty()) {
    std::printf("There aren't any DNS Servers set on %s.\n", service.c_str());
    return 0;
  }
  for (const auto& server : state[service]) std::printf("%s\n", server.get<std::string>().c_str());
  return 0;
}

int setDnsServers(const Invocation& inv, const std::string& service, std::vector<std::string> servers) {
  if (!knownService(inv, service)) return notRecognised(service);
  // Only the single word "Empty" clears the list; "Empty" next to other words is checked as an
  // address and rejected.
  if (servers.size() == 1 && servers[0] == "Empty") servers.clear();
  // Every address is checked before the state is loaded, so one bad address leaves the file
  // unchanged and returns status 4.
  for (const auto& s : servers) {
    if (!IpAddress::parse(s)) {
      std::printf("%s is not a valid IP address.\n** Error: The parameters were not valid.\n", s.c_str());
      return 4;
    }
  }
  auto state = loadServers(inv);
  if (servers.empty())
    state.erase(service);
  else
    state[service] = servers;
  if (!writeState(inv, kState, jsonText(state, 2) + "\n")) {
    std::fprintf(stderr, "** Error: cannot write state\n");
    return 1;
  }
  return 0;
}

}  // namespace

int dnsForm(const Invocation& inv) {
  const auto& a = inv.args;
  if (a.size() == 2 && a[0] == "-getdnsservers") return getDnsServers(inv, a[1]);
  // At least one word must follow the service, so "-setdnsservers Wi-Fi" alone is not this form
  // and gets -1.
  if (a.size() >= 3 && a[0] == "-setdnsservers") return setDnsServers(inv, a[1], {a.begin() + 2, a.end()});
  return -1;
}

}  // namespace ostrel::standin::networksetup
