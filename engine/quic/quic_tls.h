// TLS 1.3 for QUIC over GnuTLS: the credentials and peer check that a
// connection presents and applies, and the session set-up for either role.
// The caller brings the certificate and key; this layer knows nothing of
// how they were made.
#pragma once

#include <gnutls/gnutls.h>

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "common/result.h"

struct ngtcp2_crypto_conn_ref;

namespace ostrel::engine {

using TlsCredentials = std::shared_ptr<gnutls_certificate_credentials_st>;

// Replaces the TLS stack's chain, host-name and validity checks. It runs on
// the session once the peer's certificates have arrived
// (gnutls_certificate_get_peers); an error ends the handshake and its text
// becomes the reason the dial failed.
using PeerCheck = std::function<Result<void>(gnutls_session_t session)>;

// A peer check that fails with this code plus a TLS alert number ends the
// handshake with that alert (a server refusing a client: 49, access denied).
inline constexpr int kPeerRejectedAlertBase = 0x5300;

struct QuicTlsConfig {
  // The certificate chain and key we present; a client without one sends none.
  TlsCredentials credentials;
  // Client: the server name sent; empty sends none.
  std::string serverName;
  std::vector<std::string> alpn{"h3"};
  // Client: required. Server: checks the client's certificate when set.
  PeerCheck verifyPeer;
  // Server: ask the client for a certificate and refuse a client without one.
  bool requireClientCertificate = false;
};

// Empty credentials, freed with their last owner.
Result<TlsCredentials> newTlsCredentials();

struct GnutlsSessionDeleter {
  void operator()(gnutls_session_int* s) const { gnutls_deinit(s); }
};
using GnutlsSession = std::unique_ptr<gnutls_session_int, GnutlsSessionDeleter>;

// A session for ngtcp2 in the given role; ref is what ngtcp2's crypto
// callbacks find through the session pointer, and verify runs the peer check.
Result<GnutlsSession> newQuicTlsSession(bool server, const QuicTlsConfig& config, ngtcp2_crypto_conn_ref* ref,
                                        gnutls_certificate_verify_function* verify);

}  // namespace ostrel::engine
