// The proxy forms of networksetup: web, secure web and SOCKS proxies, the
// automatic configuration URL, auto-discovery and the bypass list, per
// service, in the state file "networksetup.proxies" (a JSON object by service
// name). Output shapes and the enabling side effect of the set forms follow
// macOS.
#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "common/json_parse.h"
#include "common/text.h"
#include "platform/standins/networksetup.h"

namespace ostrel::standin::networksetup {

namespace {

using nlohmann::json;

constexpr const char* kStateFile = "networksetup.proxies";

// The JSON key of each manual proxy, by the word in its flags.
const std::map<std::string, std::string> kManual = {
    {"webproxy", "web"}, {"securewebproxy", "secureweb"}, {"socksfirewallproxy", "socks"}};

int invalid() {
  std::printf("** Error: The parameters were not valid.\n");
  return 4;
}

bool knownService(const Invocation& inv, const std::string& service) {
  std::string services = readState(inv, "networksetup.services");
  if (services.empty()) services = "Wi-Fi\n";
  for (auto line : splitLines(services)) {
    if (!line.empty() && line[0] == '*') line.erase(0, 1);
    if (line == service) return true;
  }
  return false;
}

// Every key a service record can hold, all off or empty; the three manual proxies share the same
// enabled, server and port shape.
json defaults() {
  json manual = {{"enabled", false}, {"server", ""}, {"port", 0}};
  return {{"web", manual},      {"secureweb", manual}, {"socks", manual},
          {"auto_url", ""},     {"auto_enabled", false}, {"discovery", false},
          {"bypass", json::array()}};
}

json loadAll(const Invocation& inv) {
  auto all = parseJson(readState(inv, kStateFile));
  return all && all->is_object() ? std::move(*all) : json::object();
}

// Returns a reference into all, creating the entry when it is absent, replacing a non-object, and
// adding only the missing default keys, so stored values survive. Handlers edit all through this
// reference and save writes the whole object; a get therefore fills in defaults in memory but
// never writes them.
json& serviceState(json& all, const std::string& service) {
  json& s = all[service];
  json base = defaults();
  if (!s.is_object()) s = json::object();
  for (auto& [k, v] : base.items())
    if (!s.contains(k)) s[k] = v;
  return s;
}

int save(const Invocation& inv, const json& all) {
  if (!writeState(inv, kStateFile, jsonText(all, 2) + "\n")) {
    std::fprintf(stderr, "networksetup: cannot write state\n");
    return 1;
  }
  return 0;
}

// The word is compared case-insensitively, so "ON" and "Off" are accepted; anything else gives
// nothing, which callers turn into status 4.
std::optional<bool> onOff(std::string word) {
  word = toLower(word);
  if (word == "on") return true;
  if (word == "off") return false;
  return std::nullopt;
}

int getManual(const json& p) {
  // The authenticated line is always 0, since the stored record has no field for it.
  std::printf("Enabled: %s\nServer: %s\nPort: %d\nAuthenticated Proxy Enabled: 0\n", p["enabled"].get<bool>() ? "Yes" : "No",
              p["server"].get<std::string>().c_str(), p["port"].get<int>());
  return 0;
}

// -setXproxy service host port [authenticated user password]
int setManual(const Invocation& inv, json& all, json& p, const std::vector<std::string>& a) {
  // Four words are flag, service, host and port; seven add "authenticated", user and password,
  // which are accepted but not stored.
  if (a.size() != 4 && a.size() != 7) return invalid();
  auto port = parseUint(a[3]);
  // Port 0 is accepted and 65536 is rejected, as is any word that parseUint refuses.
  if (!port || *port > 65535) return invalid();
  p["server"] = a[2];
  p["port"] = static_cast<int>(*port);
  p["enabled"] = true;
  return save(inv, all);
}

int bypassForm(const Invocation& inv, json& all, json& s, const std::string& flag, const std::vector<std::string>& a) {
  if (flag == "-getproxybypassdomains") {
    if (a.size() != 2) return invalid();
    // For an empty list, the message is the only output because the loop below prints nothing.
    if (s["bypass"].empty()) std::printf("There aren't any bypass domains set on %s.\n", a[1].c_str());
    for (const auto& d : s["bypass"]) std::printf("%s\n", d.get<std::string>().c_str());
    return 0;
  }
  if (a.size() < 3) return invalid();
  json list = json::array();
  // The list replaces the stored one rather than adding to it: "Wi-Fi Empty" clears it, and "Wi-Fi
  // a b" stores ["a","b"].
  if (!(a.size() == 3 && a[2] == "Empty"))
    for (size_t i = 2; i < a.size(); ++i) list.push_back(a[i]);
  s["bypass"] = list;
  return save(inv, all);
}

int autoForm(const Invocation& inv, json& all, json& s, const std::string& flag, const std::vector<std::string>& a) {
  if (flag == "-getautoproxyurl") {
    if (a.size() != 2) return invalid();
    std::string url = s["auto_url"];
    // An empty URL prints as "(null)".
    std::printf("URL: %s\nEnabled: %s\n", url.empty() ? "(null)" : url.c_str(), s["auto_enabled"].get<bool>() ? "Yes" : "No");
    return 0;
  }
  if (flag == "-getproxyautodiscovery") {
    if (a.size() != 2) return invalid();
    std::printf("Auto Proxy Discovery: %s\n", s["discovery"].get<bool>() ? "On" : "Off");
    return 0;
  }
  // Every set form left here takes exactly one value after the service.
  if (a.size() != 3) return invalid();
  if (flag == "-setautoproxyurl") {
    s["auto_url"] = a[2];
    s["auto_enabled"] = true;
    return save(inv, all);
  }
  auto on = onOff(a[2]);
  if (!on) return invalid();
  // Only "-setautoproxystate" and "-setproxyautodiscovery" reach this point; the value sets the
  // first's auto_enabled and the second's discovery.
  s[flag == "-setautoproxystate" ? "auto_enabled" : "discovery"] = *on;
  return save(inv, all);
}

}  // namespace

int proxyForm(const Invocation& inv) {
  const auto& a = inv.args;
  // Fewer than two words cannot name a service, so this is not a proxy form and -1 lets main
  // report an unknown command.
  if (a.size() < 2) return -1;
  const std::string& flag = a[0];
  const bool bypass = flag == "-getproxybypassdomains" || flag == "-setproxybypassdomains";
  const bool autoConfig = flag == "-getautoproxyurl" || flag == "-setautoproxyurl" || flag == "-setautoproxystate" ||
                          flag == "-getproxyautodiscovery" || flag == "-setproxyautodiscovery";
  // -getwebproxy, -setwebproxy, -setwebproxystate and their twins.
  std::string manualKey;
  std::string verb;
  // Flags are built from kManual, so "webproxy" yields "-getwebproxy", "-setwebproxy" and
  // "-setwebproxystate" with verb "-state". Exact comparison keeps "-setsecurewebproxy" from
  // matching the web entry.
  for (const auto& [word, key] : kManual) {
    for (const char* v : {"-get", "-set"}) {
      if (flag == v + word) manualKey = key, verb = v;
      if (std::string(v) == "-set" && flag == "-set" + word + "state") manualKey = key, verb = "-state";
    }
  }
  if (!bypass && !autoConfig && manualKey.empty()) return -1;

  const std::string& service = a[1];
  // The service name is printed first, then the shared invalid-parameters line, with status 4.
  if (!knownService(inv, service)) {
    std::printf("%s is not a recognized network service.\n", service.c_str());
    return invalid();
  }
  json all = loadAll(inv);
  json& s = serviceState(all, service);
  if (bypass) return bypassForm(inv, all, s, flag, a);
  if (autoConfig) return autoForm(inv, all, s, flag, a);

  // p is a reference inside all, so a change to p is written when save(inv, all) runs.
  json& p = s[manualKey];
  if (verb == "-get") return a.size() == 2 ? getManual(p) : invalid();
  if (verb == "-set") return setManual(inv, all, p, a);
  // The only verb left is "-state", which takes exactly one on or off word after the service.
  if (a.size() != 3) return invalid();
  auto on = onOff(a[2]);
  if (!on) return invalid();
  p["enabled"] = *on;
  return save(inv, all);
}

}  // namespace ostrel::standin::networksetup
