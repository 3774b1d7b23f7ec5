/*
 * Builds the client TLS configuration and enforces key pinning in place of chain verification.
 * PrepareTlsConfig loads the first certificate and the key into shared GnuTLS credentials, stores
 * a pointer to the pinned endpoint key on the credentials' trust list, and installs verifyPeer.
 * verifyPeer finds that key again from the session and compares it with the server's leaf key
 * through checkPeerKey. applyTo attaches the credentials, server name and ALPN to each client
 * session, and tlsError turns failure codes and alerts into readable texts.
 */
#include "engine/tls/tls_config.h"

#include <gnutls/x509.h>

#include "common/service.h"

namespace ostrel::engine {

namespace {

constexpr const char* kDifferentKey = "remote endpoint has a different public key than what we trust in config.json";

// The pinned key travels with the credentials: GnuTLS gives the verify
// callback only the session (whose own pointer QUIC's crypto layer uses), so
// it is kept on the credentials' trust list.
const EcPublicKey* pinnedFor(gnutls_session_t session) {
  // Returns null when the session has no certificate credentials or the trust list has no pointer;
  // verifyPeer treats that as a failed check.
  void* creds = nullptr;
  if (gnutls_credentials_get(session, GNUTLS_CRD_CERTIFICATE, &creds) < 0 || !creds) return nullptr;
  gnutls_x509_trust_list_t list = nullptr;
  gnutls_certificate_get_trust_list(static_cast<gnutls_certificate_credentials_t>(creds), &list);
  return list ? static_cast<const EcPublicKey*>(gnutls_x509_trust_list_get_ptr(list)) : nullptr;
}

// As the verify callback, 0 lets the handshake continue and GNUTLS_E_CERTIFICATE_ERROR aborts it,
// including when no pinned key is found.
int verifyPeer(gnutls_session_t session) {
  const EcPublicKey* pinned = pinnedFor(session);
  if (!pinned) return GNUTLS_E_CERTIFICATE_ERROR;
  return checkPeerKey(session, *pinned).ok() ? 0 : GNUTLS_E_CERTIFICATE_ERROR;
}

}  // namespace

Result<TlsConfig> PrepareTlsConfig(const std::vector<Bytes>& certificates, const EcPrivateKey& privateKey,
                                   const std::string& sni, const EcPublicKey& endpointPublicKey) {
  // Only certificates.front() is loaded, and an empty list fails before anything is allocated.
  if (certificates.empty()) return Error("tls: no client certificate");
  gnutls_certificate_credentials_t raw = nullptr;
  if (int rc = gnutls_certificate_allocate_credentials(&raw); rc < 0) return Error("tls: " + gnutlsErrorText(rc));
  TlsConfig cfg;
  // From here on, each early return frees the credentials through this deleter when cfg goes out
  // of scope.
  cfg.creds_.reset(raw, gnutls_certificate_free_credentials);
  // The key is copied into a shared object, so every copy of the config that shares creds_ also
  // keeps alive the object whose address goes on the trust list.
  cfg.pinned_ = std::make_shared<const EcPublicKey>(endpointPublicKey);
  cfg.serverName_ = sni.empty() ? service::kDefaultSNI : sni;
  cfg.alpn_ = {"h3"};

  auto keyDer = privateKey.sec1();
  if (!keyDer) return keyDer.error();
  const Bytes& cert = certificates.front();
  gnutls_datum_t certDatum{const_cast<uint8_t*>(cert.data()), static_cast<unsigned>(cert.size())};
  gnutls_datum_t keyDatum{keyDer->data(), static_cast<unsigned>(keyDer->size())};
  int rc = gnutls_certificate_set_x509_key_mem2(raw, &certDatum, &keyDatum, GNUTLS_X509_FMT_DER, nullptr, 0);
  // The DER private key is wiped right after GnuTLS reads it and before rc is checked, so it is
  // cleared on failure too.
  gnutls_memset(keyDer->data(), 0, keyDer->size());
  if (rc < 0) return Error("tls: client certificate: " + gnutlsErrorText(rc));

  gnutls_x509_trust_list_t list = nullptr;
  gnutls_certificate_get_trust_list(raw, &list);
  if (!list) return Error("tls: no trust list");
  // pinnedFor reads this pointer back when verifying.
  gnutls_x509_trust_list_set_ptr(list, const_cast<EcPublicKey*>(cfg.pinned_.get()));
  gnutls_certificate_set_verify_function(raw, verifyPeer);
  return cfg;
}

TlsConfig TlsConfig::withAlpn(std::string protocol) const {
  // The copy shares the credentials and the pinned key with this config; only the ALPN list
  // differs.
  TlsConfig copy = *this;
  copy.alpn_ = {std::move(protocol)};
  return copy;
}

Result<void> TlsConfig::applyTo(gnutls_session_t session) const {
  if (int rc = gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, creds_.get()); rc < 0)
    return Error("tls: " + gnutlsErrorText(rc));
  if (int rc = gnutls_server_name_set(session, GNUTLS_NAME_DNS, serverName_.data(), serverName_.size()); rc < 0)
    return Error("tls: " + gnutlsErrorText(rc));
  std::vector<gnutls_datum_t> protos;
  for (const auto& p : alpn_)
    protos.push_back({reinterpret_cast<unsigned char*>(const_cast<char*>(p.data())), static_cast<unsigned>(p.size())});
  // With an empty ALPN list, no protocols are set on the session.
  if (!protos.empty())
    if (int rc = gnutls_alpn_set_protocols(session, protos.data(), static_cast<unsigned>(protos.size()), 0); rc < 0)
      return Error("tls: " + gnutlsErrorText(rc));
  return {};
}

Result<void> checkPeerKey(gnutls_session_t session, const EcPublicKey& pinned) {
  unsigned count = 0;
  // Only the first certificate, the leaf, is checked; the rest of the chain is not examined.
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(session, &count);
  if (!certs || count == 0) return Error("tls: server sent no certificate");
  gnutls_x509_crt_t leaf = nullptr;
  gnutls_x509_crt_init(&leaf);
  std::unique_ptr<std::remove_pointer_t<gnutls_x509_crt_t>, void (*)(gnutls_x509_crt_t)> owner(leaf,
                                                                                              gnutls_x509_crt_deinit);
  if (int rc = gnutls_x509_crt_import(leaf, &certs[0], GNUTLS_X509_FMT_DER); rc < 0)
    return Error("x509: malformed certificate: " + gnutlsErrorText(rc));
  gnutls_pubkey_t raw = nullptr;
  gnutls_pubkey_init(&raw);
  EcPublicKey key(raw);
  if (int rc = gnutls_pubkey_import_x509(raw, leaf, 0); rc < 0)
    return Error("x509: malformed certificate: " + gnutlsErrorText(rc));
  // A key that is not ECDSA fails before the comparison, with its own message.
  if (!key.isEcdsa()) return Error("x509: cannot verify signature: algorithm unimplemented");
  // For a refused server certificate, tlsError returns this text as it stands.
  if (!key.sameKey(pinned)) return Error(std::string("x509: no valid chains built: ") + kDifferentKey);
  return {};
}

std::string alertText(int alert) {
  switch (alert) {
    case 0: return "tls: close notify";
    case 10: return "tls: unexpected message";
    case 20: return "tls: bad record MAC";
    case 22: return "tls: record overflow";
    case 40: return "tls: handshake failure";
    case 42: return "tls: bad certificate";
    case 43: return "tls: unsupported certificate";
    case 44: return "tls: revoked certificate";
    case 45: return "tls: expired certificate";
    case 46: return "tls: unknown certificate";
    case 47: return "tls: illegal parameter";
    case 48: return "tls: unknown certificate authority";
    case 49: return "tls: access denied";
    case 50: return "tls: error decoding message";
    case 51: return "tls: error decrypting message";
    case 70: return "tls: protocol version not supported";
    case 71: return "tls: insufficient security level";
    case 80: return "tls: internal error";
    case 90: return "tls: user canceled";
    case 109: return "tls: missing extension";
    case 110: return "tls: unsupported extension";
    case 112: return "tls: unrecognized name";
    case 116: return "tls: certificate required";
    case 120: return "tls: no application protocol";
    // Numbers without a case keep their value, so 999 gives "tls: alert(999)".
    default: return "tls: alert(" + std::to_string(alert) + ")";
  }
}

Error tlsError(gnutls_session_t session, int rc) {
  // A received alert such as 49 becomes "remote error: tls: access denied".
  if (rc == GNUTLS_E_FATAL_ALERT_RECEIVED || rc == GNUTLS_E_WARNING_ALERT_RECEIVED)
    return Error("remote error: " + alertText(gnutls_alert_get(session)));
  // For certificate failures the pin check runs again to get its specific message. If the check
  // passes or no pinned key is found, the generic GnuTLS text is used.
  if (rc == GNUTLS_E_CERTIFICATE_ERROR || rc == GNUTLS_E_CERTIFICATE_VERIFICATION_ERROR) {
    void* creds = nullptr;
    if (gnutls_credentials_get(session, GNUTLS_CRD_CERTIFICATE, &creds) >= 0 && creds) {
      if (const EcPublicKey* pinned = pinnedFor(session))
        if (auto check = checkPeerKey(session, *pinned); !check) return check.error();
    }
  }
  return Error("tls: " + gnutlsErrorText(rc));
}

}  // namespace ostrel::engine
