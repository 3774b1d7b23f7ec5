#include "test_ca.h"

#include <gnutls/x509.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace ostrel::peers::dns {

namespace {

// A negative gnutls code ends the process with the library's message.
void check(int rc, const char* what) {
  if (rc >= 0) return;
  std::fprintf(stderr, "dns_upstream: %s: %s\n", what, gnutls_strerror(rc));
  std::exit(1);
}

gnutls_x509_privkey_t newKey() {
  gnutls_x509_privkey_t key;
  check(gnutls_x509_privkey_init(&key), "key init");
  check(gnutls_x509_privkey_generate(key, GNUTLS_PK_ECDSA, GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0),
        "key generate");
  return key;
}

// Valid from an hour before now to a day after, so a clock slightly behind still accepts it. The
// serial is a single byte.
gnutls_x509_crt_t newCert(gnutls_x509_privkey_t key, const char* dn, unsigned char serial) {
  gnutls_x509_crt_t crt;
  check(gnutls_x509_crt_init(&crt), "crt init");
  check(gnutls_x509_crt_set_version(crt, 3), "version");
  check(gnutls_x509_crt_set_serial(crt, &serial, 1), "serial");
  time_t now = std::time(nullptr);
  check(gnutls_x509_crt_set_activation_time(crt, now - 3600), "activation");
  check(gnutls_x509_crt_set_expiration_time(crt, now + 24 * 3600), "expiration");
  check(gnutls_x509_crt_set_dn(crt, dn, nullptr), "dn");
  check(gnutls_x509_crt_set_key(crt, key), "set key");
  return crt;
}

}  // namespace

TestCa makeTestCa() {
  gnutls_x509_privkey_t caKey = newKey();
  gnutls_x509_crt_t ca = newCert(caKey, "CN=Ostrel Test CA", 1);
  // Marks it as a CA with no path-length limit.
  check(gnutls_x509_crt_set_basic_constraints(ca, 1, -1), "ca constraints");
  check(gnutls_x509_crt_set_key_usage(ca, GNUTLS_KEY_KEY_CERT_SIGN | GNUTLS_KEY_CRL_SIGN), "ca usage");
  check(gnutls_x509_crt_sign2(ca, ca, caKey, GNUTLS_DIG_SHA256, 0), "ca sign");

  gnutls_x509_privkey_t leafKey = newKey();
  gnutls_x509_crt_t leaf = newCert(leafKey, "CN=dns.test", 2);
  check(gnutls_x509_crt_set_basic_constraints(leaf, 0, -1), "leaf constraints");
  check(gnutls_x509_crt_set_key_usage(leaf, GNUTLS_KEY_DIGITAL_SIGNATURE), "leaf usage");
  check(gnutls_x509_crt_set_key_purpose_oid(leaf, GNUTLS_KP_TLS_WWW_SERVER, 0), "leaf purpose");
  // 8 is the length of "dns.test".
  check(gnutls_x509_crt_set_subject_alt_name(leaf, GNUTLS_SAN_DNSNAME, "dns.test", 8, GNUTLS_FSAN_APPEND), "san dns");
  const unsigned char loopback[4] = {127, 0, 0, 1};
  check(gnutls_x509_crt_set_subject_alt_name(leaf, GNUTLS_SAN_IPADDRESS, loopback, 4, GNUTLS_FSAN_APPEND), "san ip");
  check(gnutls_x509_crt_sign2(leaf, ca, caKey, GNUTLS_DIG_SHA256, 0), "leaf sign");

  TestCa out;
  gnutls_datum_t pem{};
  check(gnutls_x509_crt_export2(ca, GNUTLS_X509_FMT_PEM, &pem), "ca export");
  out.caPem.assign(reinterpret_cast<char*>(pem.data), pem.size);
  gnutls_free(pem.data);

  check(gnutls_certificate_allocate_credentials(&out.server), "credentials");
  // The credentials keep their own copy of the leaf and its key, so the objects can be released
  // just below.
  check(gnutls_certificate_set_x509_key(out.server, &leaf, 1, leafKey), "server key");
  gnutls_x509_crt_deinit(leaf);
  gnutls_x509_crt_deinit(ca);
  gnutls_x509_privkey_deinit(leafKey);
  gnutls_x509_privkey_deinit(caKey);
  return out;
}

}  // namespace ostrel::peers::dns
