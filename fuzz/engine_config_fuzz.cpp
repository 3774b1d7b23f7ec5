// config.json as the engine reads it at every tunnel start, from a file the
// console user can write, and its two keys as the run decodes them. A file
// loads, or is refused with one of the decoder's own texts (never a piece of
// the file, which holds the private key). A loaded file loads the same with
// anything appended (one value is read, the rest is not), and the
// configuration written back loads the same. Its keys decode, or fail with
// the decoders' own texts; a key that decodes comes back the same from its
// own encoding. The same input also serves as the keys' bytes themselves
// (its first byte says where the private key's DER ends and the endpoint's
// SubjectPublicKeyInfo begins), written into a file as base64 and PEM, so
// that the DER readers see more than what survives JSON and base64.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/service.h"
#include "engine/config/config.h"

using namespace ostrel::engine;

namespace {

std::string dir;

// The file is made, read and removed within one input.
ostrel::Result<void> loadText(std::string_view text) {
  std::string path = dir + "/config.json";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0 || ::write(fd, text.data(), text.size()) != ssize_t(text.size())) std::abort();
  ::close(fd);
  appConfig = Config{};
  configLoaded = false;
  engineNAT64Prefix = ostrel::service::kFremontNAT64Prefix;
  auto r = LoadConfig(path);
  ::unlink(path.c_str());
  return r;
}

constexpr const char* kKeys[] = {"private_key", "endpoint_v4", "endpoint_v6", "endpoint_h2_v4",
                                 "endpoint_h2_v6", "endpoint_pub_key", "id", "access_token",
                                 "ipv4", "ipv6", "nat64_prefix"};

std::string fields(const Config& c) {
  nlohmann::ordered_json j;
  const std::string* values[] = {&c.PrivateKey,     &c.EndpointV4, &c.EndpointV6,  &c.EndpointH2V4,
                                 &c.EndpointH2V6,   &c.EndpointPubKey, &c.ID,      &c.AccessToken,
                                 &c.IPv4,           &c.IPv6,       &c.NAT64Prefix};
  for (size_t i = 0; i < std::size(kKeys); ++i) j[kKeys[i]] = *values[i];
  return j.dump();
}

bool digitsOnly(std::string_view s) { return !s.empty() && s.find_first_not_of("0123456789") == s.npos; }

// A GnuTLS text as gnutlsErrorText gives it: a sentence without a piece of the input.
bool libraryText(std::string_view m) {
  return !m.empty() && m.find('\n') == m.npos && m.size() < 200;
}

bool privateKeyText(std::string_view m) {
  constexpr std::string_view decode = "failed to decode private key: illegal base64 data at input byte ";
  constexpr std::string_view parse = "failed to parse private key: ";
  if (m.starts_with(decode)) return digitsOnly(m.substr(decode.size()));
  return m.starts_with(parse) && libraryText(m.substr(parse.size()));
}

bool publicKeyText(std::string_view m) {
  constexpr std::string_view parse = "failed to parse public key: ";
  if (m == "failed to decode endpoint public key" || m == "failed to assert public key as ECDSA") return true;
  return m.starts_with(parse) && libraryText(m.substr(parse.size()));
}

// The keys of the loaded configuration: decoded, or refused in our words;
// a decoded key's own encoding decodes to the same key.
void decodeKeys() {
  if (auto key = appConfig.GetEcPrivateKey()) {
    auto sec1 = key->sec1();
    auto pub = key->publicKey();
    if (!sec1 || !pub) std::abort();
    auto again = EcPrivateKey::fromSec1(*sec1);
    if (!again || !again->publicKey() || !again->publicKey()->sameKey(*pub)) std::abort();
  } else if (!privateKeyText(key.error().message())) {
    std::abort();
  }
  if (auto key = appConfig.GetEcEndpointPublicKey()) {
    auto spki = key->spki();
    if (!key->isEcdsa() || !spki) std::abort();
    auto again = EcPublicKey::fromSpki(*spki);
    if (!again || !again->sameKey(*key)) std::abort();
  } else if (!publicKeyText(key.error().message())) {
    std::abort();
  }
}

// The input as the two keys' DER, in the file as the registration writes them.
void keysFromBytes(std::string_view bytes) {
  if (bytes.empty()) return;
  size_t split = std::min<size_t>(bytes.size() - 1, uint8_t(bytes[0]));
  auto raw = [](std::string_view s) { return std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size()); };
  nlohmann::ordered_json j;
  j["private_key"] = base64Encode(raw(bytes.substr(1, split)));
  j["endpoint_pub_key"] = pemEncode("PUBLIC KEY", raw(bytes.substr(1 + split)));
  if (!loadText(j.dump())) std::abort();
  decodeKeys();
}

// The decoder's own words, naming at most one of our keys.
bool ownText(std::string_view m) {
  constexpr std::string_view prefix = "failed to decode config file: ";
  if (!m.starts_with(prefix)) return false;
  m.remove_prefix(prefix.size());
  for (std::string_view own : {"json nested deeper than 64 levels", "json value out of range",
                                "json: cannot decode a non-object value into the configuration"})
    if (m == own) return true;
  if (m.starts_with("invalid json at offset ")) return digitsOnly(m.substr(23));
  for (const char* key : kKeys)
    if (m == std::string("json: member \"") + key + "\" is not a string") return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char tmpl[] = "/tmp/ostrel-engine-config-fuzz-XXXXXX";
  if (!::mkdtemp(tmpl)) std::abort();
  dir = tmpl;
  std::atexit([] { ::rmdir(dir.c_str()); });
  // The deep file that once took the daemon down: far past -max_len.
  std::string deep = "{\"x\":" + std::string(100000, '[') + std::string(100000, ']') + ",\"private_key\":\"x\"}";
  auto r = loadText(deep);
  if (r || r.error().message() != "failed to decode config file: json nested deeper than 64 levels") std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto r = loadText(text);
  if (!r) {
    if (!ownText(r.error().message()) || configLoaded) std::abort();
    keysFromBytes(text);
    return 0;
  }
  if (!configLoaded) std::abort();
  decodeKeys();
  std::string loaded = fields(appConfig);
  std::string tail("\0 } \"", 5);
  tail += std::string(100, '[');
  if (!loadText(std::string(text) + tail) || fields(appConfig) != loaded)
    std::abort();
  if (!loadText(loaded) || fields(appConfig) != loaded) std::abort();
  keysFromBytes(text);
  return 0;
}
