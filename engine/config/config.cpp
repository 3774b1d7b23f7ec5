#include "engine/config/config.h"

#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>

#include "common/config_json.h"
#include "common/files.h"
#include "common/json_parse.h"
#include "common/service.h"
#include "common/text.h"

namespace ostrel::engine {

Config appConfig;
bool configLoaded = false;
std::string engineNAT64Prefix = service::kFremontNAT64Prefix;

namespace {

using Json = nlohmann::ordered_json;

struct Member {
  const char* key;
  std::string Config::*field;
};

constexpr Member kMembers[] = {
    {"private_key", &Config::PrivateKey},        {"endpoint_v4", &Config::EndpointV4},
    {"endpoint_v6", &Config::EndpointV6},        {"endpoint_h2_v4", &Config::EndpointH2V4},
    {"endpoint_h2_v6", &Config::EndpointH2V6},   {"endpoint_pub_key", &Config::EndpointPubKey},
    {"id", &Config::ID},                         {"access_token", &Config::AccessToken},
    {"ipv4", &Config::IPv4},                     {"ipv6", &Config::IPv6},
    {"nat64_prefix", &Config::NAT64Prefix},
};

// Keys match exactly or else without regard to case, as Go's decoder does.
const Member* memberFor(const std::string& key) {
  for (const auto& m : kMembers)
    if (key == m.key) return &m;
  std::string lower = toLower(key);
  for (const auto& m : kMembers)
    if (lower == m.key) return &m;
  return nullptr;
}

// Applies every member it can; a member of the wrong type is skipped and
// reported after the others are in place. null leaves a field alone.
Result<void> decodeInto(const Json& doc, Config& into) {
  if (!doc.is_object()) return Error("json: cannot decode a non-object value into the configuration");
  std::optional<Error> firstError;
  for (const auto& [key, value] : doc.items()) {
    const Member* m = memberFor(key);
    if (!m || value.is_null()) continue;
    if (!value.is_string()) {
      if (!firstError) firstError = Error(std::string("json: member \"") + m->key + "\" is not a string");
      continue;
    }
    into.*(m->field) = value.get<std::string>();
  }
  if (firstError) return *firstError;
  return {};
}

}  // namespace

Result<void> LoadConfig(const std::string& path) {
  // The daemon reads it as root from a folder the user owns: a FIFO or a
  // device planted there must not hold the start (and opMu) forever.
  auto text = readRegularFileSafely(path, kMaxEngineConfigBytes);
  if (!text) return text.error().wrap("failed to open config file: ");
  // One JSON value; whatever follows it is not read.
  auto doc = parseJson<Json>(*text, JsonTail::NotRead);
  if (!doc) return doc.error().wrap("failed to decode config file: ");
  if (auto r = decodeInto(*doc, appConfig); !r) return r.error().wrap("failed to decode config file: ");
  if (!appConfig.NAT64Prefix.empty()) engineNAT64Prefix = appConfig.NAT64Prefix;
  configLoaded = true;
  return {};
}

Result<EcPrivateKey> Config::GetEcPrivateKey() const {
  auto der = base64Decode(appConfig.PrivateKey);
  if (!der) return der.error().wrap("failed to decode private key: ");
  auto key = EcPrivateKey::fromSec1(*der);
  gnutls_memset(der->data(), 0, der->size());
  if (!key) return key.error().wrap("failed to parse private key: ");
  return key;
}

Result<EcPublicKey> Config::GetEcEndpointPublicKey() const {
  auto der = firstPemBlock(appConfig.EndpointPubKey);
  if (!der) return Error("failed to decode endpoint public key");
  auto key = EcPublicKey::fromSpki(*der);
  if (!key) return key.error().wrap("failed to parse public key: ");
  if (!key->isEcdsa()) return Error("failed to assert public key as ECDSA");
  return key;
}

}  // namespace ostrel::engine
