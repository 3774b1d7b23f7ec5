// Throwaway TLS identities for transport tests: a fresh ECDSA P-256 key with
// a self-signed certificate, credentials that present it, and a peer check
// that accepts exactly one public key.
#pragma once

#include <gnutls/abstract.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <cstring>
#include <ctime>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/quic/quic_tls.h"

namespace ostrel::testing {

struct TestIdentity {
  engine::TlsCredentials credentials;
  std::vector<uint8_t> spki;  // DER SubjectPublicKeyInfo of the key
};

inline void check(int rv, const char* what) {
  if (rv < 0) throw std::runtime_error(std::string(what) + ": " + gnutls_strerror(rv));
}

inline std::vector<uint8_t> spkiOfCertificate(const gnutls_datum_t& der) {
  gnutls_x509_crt_t crt;
  check(gnutls_x509_crt_init(&crt), "crt init");
  std::vector<uint8_t> out;
  if (gnutls_x509_crt_import(crt, &der, GNUTLS_X509_FMT_DER) >= 0) {
    gnutls_pubkey_t pk;
    gnutls_pubkey_init(&pk);
    gnutls_datum_t spki{};
    if (gnutls_pubkey_import_x509(pk, crt, 0) >= 0 && gnutls_pubkey_export2(pk, GNUTLS_X509_FMT_DER, &spki) >= 0) {
      out.assign(spki.data, spki.data + spki.size);
      gnutls_free(spki.data);
    }
    gnutls_pubkey_deinit(pk);
  }
  gnutls_x509_crt_deinit(crt);
  return out;
}

// validFrom is relative to now; an expired certificate is fine for pinning.
inline TestIdentity makeIdentity(long validFromSeconds = -3600) {
  gnutls_x509_privkey_t key;
  check(gnutls_x509_privkey_init(&key), "key init");
  check(gnutls_x509_privkey_generate(key, GNUTLS_PK_ECDSA, GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0),
        "key generate");
  gnutls_x509_crt_t crt;
  check(gnutls_x509_crt_init(&crt), "crt init");
  gnutls_x509_crt_set_version(crt, 3);
  unsigned char serial = 1;
  gnutls_x509_crt_set_serial(crt, &serial, 1);
  time_t now = time(nullptr);
  gnutls_x509_crt_set_activation_time(crt, now + validFromSeconds);
  gnutls_x509_crt_set_expiration_time(crt, now + validFromSeconds + 86400);
  gnutls_x509_crt_set_key(crt, key);
  check(gnutls_x509_crt_sign2(crt, crt, key, GNUTLS_DIG_SHA256, 0), "crt sign");

  TestIdentity id;
  id.credentials = engine::newTlsCredentials().value();
  check(gnutls_certificate_set_x509_key(id.credentials.get(), &crt, 1, key), "set key");
  gnutls_datum_t der{};
  check(gnutls_x509_crt_export2(crt, GNUTLS_X509_FMT_DER, &der), "crt export");
  id.spki = spkiOfCertificate(der);
  gnutls_free(der.data);
  gnutls_x509_crt_deinit(crt);
  gnutls_x509_privkey_deinit(key);
  return id;
}

// Accepts a peer whose leaf certificate holds exactly this public key.
inline engine::PeerCheck pinnedKey(std::vector<uint8_t> spki) {
  return [spki = std::move(spki)](gnutls_session_t session) -> Result<void> {
    unsigned n = 0;
    const gnutls_datum_t* certs = gnutls_certificate_get_peers(session, &n);
    if (!certs || n == 0) return Error("tls: peer presented no certificate");
    if (spkiOfCertificate(certs[0]) != spki)
      return Error("x509: no valid chains built: remote endpoint has a different public key than what we trust");
    return {};
  };
}

}  // namespace ostrel::testing
