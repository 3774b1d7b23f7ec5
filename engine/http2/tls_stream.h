// TLS client over a non-blocking byte stream (GnuTLS with our own transport
// functions, so the inner stream may itself be TLS).
#pragma once

#include <gnutls/gnutls.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "engine/http2/byte_stream.h"
#include "engine/tls/tls_config.h"

namespace ostrel::engine::http2 {

class TlsStream : public ByteStream {
 public:
  ~TlsStream() override;

  // The tunnel's TLS: the run's configuration with its peer-key check.
  static Result<std::unique_ptr<TlsStream>> withConfig(std::unique_ptr<ByteStream> inner, const TlsConfig& config);
  // An ordinary verified TLS client (an https proxy): system trust, host name
  // checked, no client certificate.
  static Result<std::unique_ptr<TlsStream>> verified(std::unique_ptr<ByteStream> inner, const std::string& host);

  // A failure that is ours (the peer check among them) is told to the
  // server with the alert that fits it before the error is returned.
  Result<void> handshake(const DialContext& ctx);
  std::string negotiatedProtocol() const;
  // Ends the connection after the handshake with a fatal alert that the
  // server gets to read: the write side is closed behind it and what the
  // server still sends is dropped until it closes too (closing with unread
  // bytes would reset the connection and could discard the alert), for a
  // short while within ctx at most.
  void refuse(gnutls_alert_description_t alert, const DialContext& ctx);

  Result<size_t> read(std::span<uint8_t> out) override;
  Result<size_t> write(std::span<const uint8_t> data) override;
  int fd() const override { return inner_->fd(); }
  bool hasBuffered() const override;
  short writeEvents() const override;

 private:
  explicit TlsStream(std::unique_ptr<ByteStream> inner);
  Result<void> init();
  Error failure(int rc) const;
  static ssize_t push(gnutls_transport_ptr_t self, const void* data, size_t size);
  static ssize_t pull(gnutls_transport_ptr_t self, void* data, size_t size);

  std::unique_ptr<ByteStream> inner_;
  gnutls_session_t session_ = nullptr;
  std::shared_ptr<void> ownedCredentials_;
  std::optional<Error> ioError_;  // the inner stream's failure, reported instead of GnuTLS's
  size_t pendingSend_ = 0;        // size of a write GnuTLS has to finish
};

}  // namespace ostrel::engine::http2
