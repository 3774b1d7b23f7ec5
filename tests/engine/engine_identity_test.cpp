// The client certificate parses back as the service expects it, and the TLS
// configuration accepts it.
#include <gnutls/x509.h>
#include <gtest/gtest.h>

#include "common/service.h"
#include "engine/tls/identity.h"
#include "engine/tls/tls_config.h"

namespace ostrel::engine {
namespace {

// Parses a DER certificate into a GnuTLS handle and keeps the import status in rc, so a test can
// assert on it instead of the constructor failing. The destructor deinitialises the handle even
// when the import failed, because init ran before the import. The members c and rc get their
// defaults before the constructor body runs, and the body then overwrites rc.
struct Crt {
  gnutls_x509_crt_t c = nullptr;
  explicit Crt(const Bytes& der) {
    gnutls_x509_crt_init(&c);
    // The datum type holds a non-const data pointer, hence the const_cast; the size is narrowed to
    // unsigned to fit the datum.
    gnutls_datum_t d{const_cast<uint8_t*>(der.data()), static_cast<unsigned>(der.size())};
    rc = gnutls_x509_crt_import(c, &d, GNUTLS_X509_FMT_DER);
  }
  ~Crt() { gnutls_x509_crt_deinit(c); }
  int rc = 0;
};

TEST(ClientCertificate, ParsesBackWithSerialZeroEmptyNamesAndOneDay) {
  // Each case pairs a curve with the signature algorithm the certificate must report for a key on
  // that curve.
  struct Case {
    gnutls_ecc_curve_t curve;
    gnutls_sign_algorithm_t sign;
  } cases[] = {{GNUTLS_ECC_CURVE_SECP256R1, GNUTLS_SIGN_ECDSA_SHA256},
               {GNUTLS_ECC_CURVE_SECP384R1, GNUTLS_SIGN_ECDSA_SHA384},
               {GNUTLS_ECC_CURVE_SECP521R1, GNUTLS_SIGN_ECDSA_SHA512}};
  // A fixed instant makes the activation time exactly comparable after the round trip.
  const auto now = std::chrono::system_clock::from_time_t(1'800'000'000);
  for (const auto& c : cases) {
    auto key = EcPrivateKey::generate(c.curve);
    ASSERT_TRUE(key);
    auto certs = GenerateCert(*key, *key->publicKey(), now);
    ASSERT_TRUE(certs) << certs.error().message();
    ASSERT_EQ(certs->size(), 1u);
    Crt crt(certs->front());
    ASSERT_EQ(crt.rc, 0) << gnutls_strerror(crt.rc);

    // An 8-byte buffer is enough for the expected serial, which must come back as a single byte of
    // value 0.
    uint8_t serial[8];
    size_t serialSize = sizeof serial;
    ASSERT_EQ(gnutls_x509_crt_get_serial(crt.c, serial, &serialSize), 0);
    EXPECT_EQ(serialSize, 1u);
    EXPECT_EQ(serial[0], 0);
    // An empty name is an empty SEQUENCE: GnuTLS reports no data for it.
    gnutls_datum_t dn{};
    EXPECT_EQ(gnutls_x509_crt_get_dn3(crt.c, &dn, 0), GNUTLS_E_REQUESTED_DATA_NOT_AVAILABLE);
    dn = {};
    EXPECT_EQ(gnutls_x509_crt_get_issuer_dn3(crt.c, &dn, 0), GNUTLS_E_REQUESTED_DATA_NOT_AVAILABLE);
    gnutls_datum_t rawDn{};
    ASSERT_EQ(gnutls_x509_crt_get_raw_dn(crt.c, &rawDn), 0);
    // The raw subject and issuer must both be exactly these two bytes; each buffer GnuTLS returns
    // is freed before rawDn is reused.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(rawDn.data), rawDn.size), std::string("\x30\x00", 2));
    gnutls_free(rawDn.data);
    ASSERT_EQ(gnutls_x509_crt_get_raw_issuer_dn(crt.c, &rawDn), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(rawDn.data), rawDn.size), std::string("\x30\x00", 2));
    gnutls_free(rawDn.data);
    EXPECT_EQ(gnutls_x509_crt_get_activation_time(crt.c), 1'800'000'000);
    // Expiration minus activation must be 86400 seconds, one day.
    EXPECT_EQ(gnutls_x509_crt_get_expiration_time(crt.c) - gnutls_x509_crt_get_activation_time(crt.c), 86400);
    EXPECT_EQ(gnutls_x509_crt_get_signature_algorithm(crt.c), c.sign);
    EXPECT_EQ(gnutls_x509_crt_get_version(crt.c), 3);
    char oid[128];
    size_t oidSize = sizeof oid;
    // Asking for the extension at index 0 fails with "no data", so the certificate carries no
    // extensions at all.
    EXPECT_EQ(gnutls_x509_crt_get_extension_oid(crt.c, 0, oid, &oidSize), GNUTLS_E_REQUESTED_DATA_NOT_AVAILABLE);

    // Self-issued and signed by the device key.
    unsigned status = 0;
    gnutls_x509_crt_t list[1] = {crt.c};
    // Passing the certificate as both the chain and the trust list checks that it verifies under
    // its own key. Time checks are off because the fixed activation instant need not lie around
    // the current time. A status of 0 means no verification problem was flagged.
    ASSERT_EQ(gnutls_x509_crt_list_verify(list, 1, list, 1, nullptr, 0, GNUTLS_VERIFY_DISABLE_TIME_CHECKS, &status), 0);
    EXPECT_EQ(status, 0u);
    gnutls_pubkey_t raw = nullptr;
    gnutls_pubkey_init(&raw);
    EcPublicKey inCert(raw);
    ASSERT_EQ(gnutls_pubkey_import_x509(raw, crt.c, 0), 0);
    // The public key imported from the certificate must match the key that generated it.
    EXPECT_TRUE(inCert.sameKey(*key->publicKey()));
  }
}

TEST(ClientCertificate, FarFutureValidityUsesGeneralizedTime) {
  auto key = EcPrivateKey::generate();
  auto certs = GenerateCert(*key, *key->publicKey(), std::chrono::system_clock::from_time_t(2'556'057'600));  // 2050
  ASSERT_TRUE(certs);
  Crt crt(certs->front());
  ASSERT_EQ(crt.rc, 0);
  // The far-future activation time must read back unchanged.
  EXPECT_EQ(gnutls_x509_crt_get_activation_time(crt.c), 2'556'057'600);
}

TEST(TlsConfiguration, TakesTheCertificateAndDefaultsTheServerName) {
  auto key = EcPrivateKey::generate();
  auto certs = GenerateCert(*key, *key->publicKey());
  auto endpoint = EcPrivateKey::generate()->publicKey();
  // An empty server name selects service::kDefaultSNI, while the explicit "edge.test" below is
  // used as given.
  auto cfg = PrepareTlsConfig(*certs, *key, "", *endpoint);
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_EQ(cfg->serverName(), service::kDefaultSNI);
  EXPECT_EQ(cfg->alpn(), std::vector<std::string>{"h3"});
  // withAlpn yields a configuration that offers only the given protocol but compares equal in
  // credentials, while cfg keeps "h3".
  auto h2 = cfg->withAlpn("h2");
  EXPECT_EQ(h2.alpn(), std::vector<std::string>{"h2"});
  EXPECT_EQ(h2.credentials(), cfg->credentials());
  EXPECT_EQ(PrepareTlsConfig(*certs, *key, "edge.test", *endpoint)->serverName(), "edge.test");
}

TEST(TlsErrors, AlertTexts) {
  // Known alert codes map to fixed texts; an unknown one such as 200 falls back to "tls:
  // alert(200)".
  EXPECT_EQ(alertText(49), "tls: access denied");
  EXPECT_EQ(alertText(42), "tls: bad certificate");
  EXPECT_EQ(alertText(200), "tls: alert(200)");
}

}  // namespace
}  // namespace ostrel::engine
