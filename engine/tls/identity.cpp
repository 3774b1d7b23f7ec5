/*
 * Builds a self-signed X.509 certificate by hand as DER. Small helpers emit tag-length-value
 * elements and times, and signatureFor maps the key's curve to a GnuTLS signature algorithm and
 * its OID. GenerateCert assembles the to-be-signed part, signs it with the private key, and wraps
 * it with the algorithm and the signature.
 */
#include "engine/tls/identity.h"

#include <ctime>
#include <initializer_list>

namespace ostrel::engine {

namespace {

// DER length: values below 0x80 take one byte. Larger ones take 0x80 plus the count of big-endian
// bytes, then those bytes; for example, 300 = 0x012c gives 0x82 0x01 0x2c.
void appendLength(Bytes& out, size_t n) {
  if (n < 0x80) {
    out.push_back(uint8_t(n));
    return;
  }
  uint8_t digits[8];
  int count = 0;
  for (size_t v = n; v; v >>= 8) digits[count++] = uint8_t(v);
  out.push_back(uint8_t(0x80 | count));
  while (count) out.push_back(digits[--count]);
}

// The parts are summed first because the length must be written before the contents.
Bytes tlv(uint8_t tag, std::initializer_list<std::span<const uint8_t>> parts) {
  size_t n = 0;
  for (auto p : parts) n += p.size();
  Bytes out{tag};
  appendLength(out, n);
  for (auto p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// UTCTime for the years 1950 to 2049, GeneralizedTime otherwise (RFC 5280).
Bytes derTime(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  int year = tm.tm_year + 1900;
  bool utc = year >= 1950 && year < 2050;
  char buf[32];
  size_t n = std::strftime(buf, sizeof buf, utc ? "%y%m%d%H%M%SZ" : "%Y%m%d%H%M%SZ", &tm);
  Bytes text(buf, buf + n);
  return tlv(utc ? 0x17 : 0x18, {text});
}

struct SignatureAlgorithm {
  gnutls_sign_algorithm_t sign;
  Bytes oid;  // DER of the OBJECT IDENTIFIER, tag included
};

// A curve other than the three listed is refused, so no certificate can be made for its key.
Result<SignatureAlgorithm> signatureFor(gnutls_ecc_curve_t curve) {
  // ecdsa-with-SHA256/384/512: 1.2.840.10045.4.3.2/3/4
  auto oid = [](uint8_t last) { return Bytes{0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x04, 0x03, last}; };
  switch (curve) {
    case GNUTLS_ECC_CURVE_SECP256R1: return SignatureAlgorithm{GNUTLS_SIGN_ECDSA_SHA256, oid(2)};
    case GNUTLS_ECC_CURVE_SECP384R1: return SignatureAlgorithm{GNUTLS_SIGN_ECDSA_SHA384, oid(3)};
    case GNUTLS_ECC_CURVE_SECP521R1: return SignatureAlgorithm{GNUTLS_SIGN_ECDSA_SHA512, oid(4)};
    default: return Error("x509: unsupported elliptic curve");
  }
}

}  // namespace

Result<std::vector<Bytes>> GenerateCert(const EcPrivateKey& privateKey, const EcPublicKey& publicKey,
                                        std::chrono::system_clock::time_point now) {
  auto alg = signatureFor(privateKey.curve());
  if (!alg) return alg.error();
  auto spki = publicKey.spki();
  if (!spki) return spki.error();

  const Bytes version = tlv(0xa0, {Bytes{0x02, 0x01, 0x02}});  // v3
  const Bytes serial{0x02, 0x01, 0x00};
  const Bytes algorithm = tlv(0x30, {alg->oid});
  const Bytes emptyName{0x30, 0x00};
  const Bytes validity = tlv(0x30, {derTime(now), derTime(now + kClientCertValidity)});
  // The same empty name serves as issuer and subject, and the same algorithm element appears both
  // here and in the outer certificate.
  const Bytes tbs = tlv(0x30, {version, serial, algorithm, emptyName, validity, emptyName, *spki});

  gnutls_datum_t data{const_cast<uint8_t*>(tbs.data()), static_cast<unsigned>(tbs.size())};
  gnutls_datum_t sig{};
  if (int rc = gnutls_privkey_sign_data2(privateKey.get(), alg->sign, 0, &data, &sig); rc < 0)
    return Error("x509: signature failed: " + gnutlsErrorText(rc));
  Bytes bits{0x00};  // no unused bits
  bits.insert(bits.end(), sig.data, sig.data + sig.size);
  // GnuTLS allocated the signature buffer, so it is freed once it has been copied into bits.
  gnutls_free(sig.data);

  // The chain holds just this one certificate: the signed part, the algorithm and the signature.
  return std::vector<Bytes>{tlv(0x30, {tbs, algorithm, tlv(0x03, {bits})})};
}

}  // namespace ostrel::engine
