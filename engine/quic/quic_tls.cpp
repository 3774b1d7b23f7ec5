/*
 * Builds the GnuTLS pieces a QUIC connection uses: certificate credentials shared by their owners,
 * and a session set up for ngtcp2 in the client or server role. newQuicTlsSession applies the TLS
 * 1.3-only priorities, ngtcp2's crypto hooks, the credentials, the certificate request or server
 * name, the verify callback and ALPN, in that order, and stores ref last. Any failure returns an
 * Error, and the half-built session is freed by its GnutlsSession.
 */
#include "engine/quic/quic_tls.h"

#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <fmt/format.h>

namespace ostrel::engine {
namespace {

// TLS 1.3 only, the AEADs QUIC allows, no middlebox compatibility mode.
constexpr const char* kPriority =
    "%DISABLE_TLS13_COMPAT_MODE:NORMAL:-VERS-ALL:+VERS-TLS1.3:"
    "-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:+AES-128-CCM:"
    "-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:+GROUP-SECP384R1:+GROUP-SECP521R1";

// The text reads "tls: <what>: <GnuTLS message>", so the failing step is named.
Error tlsError(std::string_view what, int rv) { return Error(fmt::format("tls: {}: {}", what, gnutls_strerror(rv))); }

}  // namespace

Result<TlsCredentials> newTlsCredentials() {
  gnutls_certificate_credentials_t c = nullptr;
  if (int rv = gnutls_certificate_allocate_credentials(&c); rv < 0) return tlsError("credentials", rv);
  // gnutls_certificate_free_credentials is the deleter, so the credentials go when the last
  // TlsCredentials copy does.
  return TlsCredentials(c, gnutls_certificate_free_credentials);
}

Result<GnutlsSession> newQuicTlsSession(bool server, const QuicTlsConfig& config, ngtcp2_crypto_conn_ref* ref,
                                        gnutls_certificate_verify_function* verify) {
  gnutls_session_t raw = nullptr;
  // QUIC carries no EndOfEarlyData message, hence GNUTLS_NO_END_OF_EARLY_DATA alongside early
  // data.
  unsigned flags = (server ? GNUTLS_SERVER : GNUTLS_CLIENT) | GNUTLS_ENABLE_EARLY_DATA | GNUTLS_NO_END_OF_EARLY_DATA;
  if (int rv = gnutls_init(&raw, flags); rv < 0) return tlsError("init", rv);
  // Owned at once, so every early return below deinits the session.
  GnutlsSession s(raw);
  if (int rv = gnutls_priority_set_direct(raw, kPriority, nullptr); rv < 0) return tlsError("priority", rv);
  int rv = server ? ngtcp2_crypto_gnutls_configure_server_session(raw) : ngtcp2_crypto_gnutls_configure_client_session(raw);
  // ngtcp2's set-up gives no GnuTLS code to report, only success or not.
  if (rv != 0) return Error("tls: quic session set-up failed");
  if (config.credentials) {
    if (int r = gnutls_credentials_set(raw, GNUTLS_CRD_CERTIFICATE, config.credentials.get()); r < 0)
      return tlsError("credentials", r);
  } else if (server) {
    // A client without credentials simply presents no certificate.
    return Error("tls: a server needs a certificate");
  }
  if (server) {
    // requireClientCertificate wins with REQUIRE; verifyPeer alone only requests, so a client
    // without a certificate still reaches the check.
    if (config.requireClientCertificate || config.verifyPeer)
      gnutls_certificate_server_set_request(raw, config.requireClientCertificate ? GNUTLS_CERT_REQUIRE : GNUTLS_CERT_REQUEST);
  } else if (!config.serverName.empty()) {
    gnutls_server_name_set(raw, GNUTLS_NAME_DNS, config.serverName.data(), config.serverName.size());
  }
  // A client always installs the verify function; a server installs it only when verifyPeer is
  // set.
  if (config.verifyPeer || !server) gnutls_session_set_verify_function(raw, verify);
  std::vector<gnutls_datum_t> protocols;
  for (const auto& p : config.alpn)
    protocols.push_back({reinterpret_cast<unsigned char*>(const_cast<char*>(p.data())), static_cast<unsigned>(p.size())});
  if (!protocols.empty()) {
    // MANDATORY fails the handshake when no protocol is shared; on a server its own list order
    // decides.
    unsigned alpnFlags = GNUTLS_ALPN_MANDATORY | (server ? GNUTLS_ALPN_SERVER_PRECEDENCE : 0);
    if (int r = gnutls_alpn_set_protocols(raw, protocols.data(), static_cast<unsigned>(protocols.size()), alpnFlags); r < 0)
      return tlsError("alpn", r);
  }
  gnutls_session_set_ptr(raw, ref);
  return s;
}

}  // namespace ostrel::engine
