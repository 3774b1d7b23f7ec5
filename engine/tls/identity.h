// The client's TLS identity: a short-lived self-signed certificate on the
// device's key. GnuTLS refuses serial number 0, so the certificate is built as
// DER here and signed with the private key.
#pragma once

#include <chrono>
#include <vector>

#include "common/result.h"
#include "engine/config/keys.h"

namespace ostrel::engine {

inline constexpr std::chrono::seconds kClientCertValidity{86400};

// One DER certificate: serial 0, empty subject and issuer, valid from now for
// 24 hours, no extensions, signed with the curve's ECDSA signature algorithm.
Result<std::vector<Bytes>> GenerateCert(const EcPrivateKey& privateKey, const EcPublicKey& publicKey,
                                        std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

}  // namespace ostrel::engine
