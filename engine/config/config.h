// config.json: the device's identity with the service, and the engine's one
// in-memory copy of it. The engine only reads the file; the outside engine's
// registration writes it. The private key and the access token are secrets:
// nothing here logs or prints them, and decode errors never quote the file.
#pragma once

#include <string>

#include "common/result.h"
#include "engine/config/keys.h"

namespace ostrel::engine {

struct Config {
  std::string PrivateKey{};      // "private_key": base64 of a SEC 1 DER EC key
  std::string EndpointV4{};      // "endpoint_v4"
  std::string EndpointV6{};      // "endpoint_v6"
  std::string EndpointH2V4{};    // "endpoint_h2_v4"
  std::string EndpointH2V6{};    // "endpoint_h2_v6"
  std::string EndpointPubKey{};  // "endpoint_pub_key": PEM of a PKIX ECDSA key
  std::string ID{};              // "id"
  std::string AccessToken{};     // "access_token"
  std::string IPv4{};            // "ipv4"
  std::string IPv6{};            // "ipv6"
  std::string NAT64Prefix{};     // "nat64_prefix"

  // Both read the package instance, whatever Config they are called on.
  Result<EcPrivateKey> GetEcPrivateKey() const;
  Result<EcPublicKey> GetEcEndpointPublicKey() const;
};

// Package state, shared by the whole engine and guarded by no lock: loads and
// the daemon's writes of engineNAT64Prefix happen only while no run is active.
extern Config appConfig;
extern bool configLoaded;
extern std::string engineNAT64Prefix;

// Merges the file at path into appConfig: members present overwrite, absent
// ones keep what an earlier load left.
Result<void> LoadConfig(const std::string& path);

}  // namespace ostrel::engine
