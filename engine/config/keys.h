// The device's and the endpoint's elliptic-curve keys (GnuTLS handles with
// one owner each), their text forms (standard base64, PEM), and key equality
// by curve and point, never by encoding.
#pragma once

#include <gnutls/abstract.h>
#include <gnutls/gnutls.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace ostrel::engine {

using Bytes = std::vector<uint8_t>;

// A GnuTLS error code as text in our style: "base64 decoding error".
std::string gnutlsErrorText(int rc);

// Standard alphabet with padding; the error names the first bad byte
// ("illegal base64 data at input byte 4").
Result<Bytes> base64Decode(std::string_view text);
std::string base64Encode(std::span<const uint8_t> data);

// Bytes of the first PEM block of text, whatever its type; none when the text
// holds no well-formed block.
Result<Bytes> firstPemBlock(std::string_view text);
std::string pemEncode(std::string_view type, std::span<const uint8_t> der);

class EcPublicKey {
 public:
  // A PKIX SubjectPublicKeyInfo in DER; any algorithm (isEcdsa() tells).
  static Result<EcPublicKey> fromSpki(std::span<const uint8_t> der);
  // Takes ownership of key.
  explicit EcPublicKey(gnutls_pubkey_t key);

  gnutls_pubkey_t get() const { return key_.get(); }
  bool isEcdsa() const;
  gnutls_ecc_curve_t curve() const;
  Result<Bytes> spki() const;
  // Same curve and same point.
  bool sameKey(const EcPublicKey& other) const;

 private:
  struct Free {
    void operator()(gnutls_pubkey_t k) const { gnutls_pubkey_deinit(k); }
  };
  std::shared_ptr<std::remove_pointer_t<gnutls_pubkey_t>> key_;
};

class EcPrivateKey {
 public:
  // A SEC 1 (RFC 5915) ECPrivateKey in DER.
  static Result<EcPrivateKey> fromSec1(std::span<const uint8_t> der);
  // A fresh key on curve (tests and the test edge).
  static Result<EcPrivateKey> generate(gnutls_ecc_curve_t curve = GNUTLS_ECC_CURVE_SECP256R1);

  gnutls_privkey_t get() const { return key_.get(); }
  gnutls_ecc_curve_t curve() const;
  Result<EcPublicKey> publicKey() const;
  Result<Bytes> sec1() const;

 private:
  std::shared_ptr<std::remove_pointer_t<gnutls_privkey_t>> key_;
};

}  // namespace ostrel::engine
