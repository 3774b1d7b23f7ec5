/*
 * A GnuTLS client session whose transport is the inner ByteStream, reached through the push and
 * pull callbacks. When the inner stream would block, GnuTLS sees EAGAIN, and read, write and
 * handshake report kWouldBlock or wait. When the inner stream really fails, its error is kept in
 * ioError_ and returned in place of GnuTLS's generic push or pull error. A stream is built by
 * withConfig or verified, then handshake runs before read and write.
 */
#include "engine/http2/tls_stream.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

namespace ostrel::engine::http2 {

namespace {
// How long refuse keeps draining the server after its alert; the context's deadline can shorten
// it.
constexpr std::chrono::milliseconds kRefusalLinger{250};
}  // namespace

TlsStream::TlsStream(std::unique_ptr<ByteStream> inner) : inner_(std::move(inner)) {}

TlsStream::~TlsStream() {
  // This runs in the destructor body, before the members are destroyed, so the credentials held in
  // ownedCredentials_ outlive the session that uses them.
  if (session_) gnutls_deinit(session_);
}

Result<void> TlsStream::init() {
  if (int rc = gnutls_init(&session_, GNUTLS_CLIENT | GNUTLS_NONBLOCK); rc < 0)
    return Error("tls: " + gnutlsErrorText(rc));
  // The callbacks cast this pointer back, so the object must stay at one address; the factories
  // keep it on the heap.
  gnutls_transport_set_ptr(session_, this);
  gnutls_transport_set_push_function(session_, push);
  gnutls_transport_set_pull_function(session_, pull);
  return {};
}

Result<std::unique_ptr<TlsStream>> TlsStream::withConfig(std::unique_ptr<ByteStream> inner, const TlsConfig& config) {
  std::unique_ptr<TlsStream> s(new TlsStream(std::move(inner)));
  if (auto r = s->init(); !r) return r.error();
  if (int rc = gnutls_priority_set_direct(s->session_, kTlsPriority, nullptr); rc < 0)
    return Error("tls: " + gnutlsErrorText(rc));
  if (auto r = config.applyTo(s->session_); !r) return r.error();
  return s;
}

Result<std::unique_ptr<TlsStream>> TlsStream::verified(std::unique_ptr<ByteStream> inner, const std::string& host) {
  std::unique_ptr<TlsStream> s(new TlsStream(std::move(inner)));
  if (auto r = s->init(); !r) return r.error();
  gnutls_certificate_credentials_t creds = nullptr;
  if (int rc = gnutls_certificate_allocate_credentials(&creds); rc < 0) return Error("tls: " + gnutlsErrorText(rc));
  // The session only refers to the credentials, so the stream owns them and frees them with
  // itself.
  s->ownedCredentials_ = std::shared_ptr<void>(creds, [](void* c) {
    gnutls_certificate_free_credentials(static_cast<gnutls_certificate_credentials_t>(c));
  });
  gnutls_certificate_set_x509_system_trust(creds);
  if (int rc = gnutls_set_default_priority(s->session_); rc < 0) return Error("tls: " + gnutlsErrorText(rc));
  gnutls_credentials_set(s->session_, GNUTLS_CRD_CERTIFICATE, creds);
  gnutls_server_name_set(s->session_, GNUTLS_NAME_DNS, host.data(), host.size());
  gnutls_session_set_verify_cert(s->session_, host.c_str(), 0);
  return s;
}

Result<void> TlsStream::handshake(const DialContext& ctx) {
  for (;;) {
    int rc = gnutls_handshake(session_);
    if (rc == GNUTLS_E_SUCCESS) return {};
    if (rc == GNUTLS_E_AGAIN || rc == GNUTLS_E_INTERRUPTED) {
      // Bytes already buffered in the inner stream would not wake a poll on the fd, so the
      // handshake retries at once.
      if (inner_->hasBuffered()) continue;
      short events = gnutls_record_get_direction(session_) ? POLLOUT : POLLIN;
      if (auto w = ctx.wait(fd(), events); !w) return w.error().wrap("tls handshake: ");
      continue;
    }
    // Non-fatal results, such as a warning alert, just continue the handshake.
    if (gnutls_error_is_fatal(rc) == 0) continue;
    // No alert is sent after the peer's own fatal alert, after an inner stream failure (the write
    // could not get through), or after the peer closed early.
    if (rc != GNUTLS_E_FATAL_ALERT_RECEIVED && !ioError_ && rc != GNUTLS_E_PREMATURE_TERMINATION)
      gnutls_alert_send_appropriate(session_, rc);
    return failure(rc);
  }
}

void TlsStream::refuse(gnutls_alert_description_t alert, const DialContext& ctx) {
  // At most three tries while the socket would block; after that the alert is given up.
  for (int tries = 0; tries < 3; ++tries) {
    int rc = gnutls_alert_send(session_, GNUTLS_AL_FATAL, alert);
    if (rc != GNUTLS_E_AGAIN && rc != GNUTLS_E_INTERRUPTED) break;
  }
  ::shutdown(fd(), SHUT_WR);
  // The drain stops at the earlier of the caller's deadline and now plus kRefusalLinger.
  DialContext linger(ctx.stop(), std::min(ctx.deadline(), DialContext::Clock::now() + kRefusalLinger));
  uint8_t buf[4096];
  for (;;) {
    auto n = inner_->read(buf);
    if (n && *n > 0) continue;
    // Draining ends at EOF, on any error other than would-block, or when waiting for more data
    // fails or times out.
    if (n || n.error().code() != kWouldBlock || !linger.wait(fd(), POLLIN)) return;
  }
}

std::string TlsStream::negotiatedProtocol() const {
  gnutls_datum_t p{};
  if (gnutls_alpn_get_selected_protocol(session_, &p) < 0) return "";
  return std::string(reinterpret_cast<const char*>(p.data), p.size);
}

Error TlsStream::failure(int rc) const {
  // A pull or push error caused by the inner stream reports that stream's own error instead.
  if (ioError_ && (rc == GNUTLS_E_PULL_ERROR || rc == GNUTLS_E_PUSH_ERROR)) return *ioError_;
  if (rc == GNUTLS_E_PREMATURE_TERMINATION) return Error("unexpected EOF");
  return tlsError(session_, rc);
}

Result<size_t> TlsStream::read(std::span<uint8_t> out) {
  for (;;) {
    ssize_t n = gnutls_record_recv(session_, out.data(), out.size());
    if (n >= 0) return size_t(n);
    if (n == GNUTLS_E_INTERRUPTED) continue;
    if (n == GNUTLS_E_AGAIN) return Error("would block", kWouldBlock);
    // Post-handshake messages (tickets, key updates) are handled inside.
    if (!gnutls_error_is_fatal(int(n))) continue;
    return failure(int(n));
  }
}

Result<size_t> TlsStream::write(std::span<const uint8_t> data) {
  for (;;) {
    // After GNUTLS_E_AGAIN, GnuTLS resumes the pending record when called with no data. The caller
    // must call again with the same data, and the count returned is the size of that original
    // write.
    ssize_t n = pendingSend_ ? gnutls_record_send(session_, nullptr, 0)
                             : gnutls_record_send(session_, data.data(), data.size());
    if (n >= 0) {
      pendingSend_ = 0;
      return size_t(n);
    }
    if (n == GNUTLS_E_INTERRUPTED) continue;
    if (n == GNUTLS_E_AGAIN) {
      // The size is recorded only on the first would-block of a write, so later retries do not
      // change it.
      if (!pendingSend_) pendingSend_ = data.size();
      return Error("would block", kWouldBlock);
    }
    return failure(int(n));
  }
}

// Decrypted bytes waiting in GnuTLS, or raw bytes waiting in the inner stream, both mean data is
// ready even though polling the fd would not report it.
bool TlsStream::hasBuffered() const { return gnutls_record_check_pending(session_) > 0 || inner_->hasBuffered(); }

// A blocked write waits on whichever direction GnuTLS last got stuck on, which can be reading.
short TlsStream::writeEvents() const { return gnutls_record_get_direction(session_) ? POLLOUT : POLLIN; }

ssize_t TlsStream::push(gnutls_transport_ptr_t self, const void* data, size_t size) {
  auto* s = static_cast<TlsStream*>(self);
  auto n = s->inner_->write({static_cast<const uint8_t*>(data), size});
  if (n) return ssize_t(*n);
  // Would-block becomes EAGAIN, so GnuTLS returns GNUTLS_E_AGAIN. Any other failure is saved and
  // shown to GnuTLS as ECONNRESET, and failure() later replaces that with the saved error.
  if (n.error().code() == kWouldBlock) {
    gnutls_transport_set_errno(s->session_, EAGAIN);
  } else {
    s->ioError_ = n.error();
    gnutls_transport_set_errno(s->session_, ECONNRESET);
  }
  return -1;
}

ssize_t TlsStream::pull(gnutls_transport_ptr_t self, void* data, size_t size) {
  auto* s = static_cast<TlsStream*>(self);
  auto n = s->inner_->read({static_cast<uint8_t*>(data), size});
  if (n) return ssize_t(*n);
  if (n.error().code() == kWouldBlock) {
    gnutls_transport_set_errno(s->session_, EAGAIN);
  } else {
    s->ioError_ = n.error();
    gnutls_transport_set_errno(s->session_, ECONNRESET);
  }
  return -1;
}

}  // namespace ostrel::engine::http2
