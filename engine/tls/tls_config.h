// The TLS client configuration of a run: the client certificate and key, the
// server name, the ALPN list, and the peer-key check that replaces chain and
// host-name verification: only the endpoint key from config.json is accepted.
// One configuration serves every connection attempt of a run; copies share
// their GnuTLS credentials.
#pragma once

#include <gnutls/gnutls.h>

#include <memory>
#include <string>
#include <vector>

#include "common/result.h"
#include "engine/config/keys.h"

namespace ostrel::engine {

// TLS 1.3 only, for sessions over TCP.
inline constexpr const char* kTlsPriority = "NORMAL:-VERS-ALL:+VERS-TLS1.3";

class TlsConfig {
 public:
  const std::string& serverName() const { return serverName_; }
  const std::vector<std::string>& alpn() const { return alpn_; }
  const EcPublicKey& pinnedKey() const { return *pinned_; }
  gnutls_certificate_credentials_t credentials() const { return creds_.get(); }

  // A copy that offers only this ALPN protocol.
  TlsConfig withAlpn(std::string protocol) const;

  // Puts credentials, server name and ALPN on a client session; the caller
  // sets the priority (kTlsPriority over TCP, its own for QUIC).
  Result<void> applyTo(gnutls_session_t session) const;

 private:
  friend Result<TlsConfig> PrepareTlsConfig(const std::vector<Bytes>&, const EcPrivateKey&, const std::string&,
                                            const EcPublicKey&);
  std::string serverName_;
  std::vector<std::string> alpn_;
  std::shared_ptr<const EcPublicKey> pinned_;
  std::shared_ptr<std::remove_pointer_t<gnutls_certificate_credentials_t>> creds_;
};

// sni empty: the service's default server name. ALPN "h3".
Result<TlsConfig> PrepareTlsConfig(const std::vector<Bytes>& certificates, const EcPrivateKey& privateKey,
                                   const std::string& sni, const EcPublicKey& endpointPublicKey);

// The peer-key check on a session that has received the server's
// certificates: the leaf must carry an ECDSA key equal to pinned.
Result<void> checkPeerKey(gnutls_session_t session, const EcPublicKey& pinned);

// Texts of TLS failures in the words the rest of the system tests for:
// "remote error: tls: access denied" for a received alert, the peer-key
// check's own error for a refused server certificate.
Error tlsError(gnutls_session_t session, int rc);
// "tls: access denied" and the like for an alert number.
std::string alertText(int alert);

}  // namespace ostrel::engine
