// Connections of the test upstream: plain TCP or TLS (with ALPN for DoH),
// blocking, one thread each; and the DNS-over-TCP/TLS service on them.
#pragma once

#include <gnutls/gnutls.h>
#include <sys/types.h>

#include <memory>
#include <string>

namespace ostrel::peers::dns {

class Link {
 public:
  // Takes fd; runs the TLS handshake when cred is set. Null on failure.
  static std::unique_ptr<Link> open(int fd, gnutls_certificate_credentials_t cred, const char* alpn);
  ~Link();
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  // Bytes read, 0 at the end of the stream, < 0 on failure.
  ssize_t read(void* buf, size_t n);
  bool readExact(void* buf, size_t n);
  bool writeAll(const void* buf, size_t n);
  const std::string& sni() const { return sni_; }

 private:
  Link(int fd) : fd_(fd) {}
  int fd_;
  gnutls_session_t tls_ = nullptr;
  std::string sni_;
};

// Accepts for ever on listenFd; each connection gets a thread. Length-
// prefixed DNS messages; cred null: plain TCP ("tcp"), else TLS ("dot").
void serveStream(int listenFd, gnutls_certificate_credentials_t cred);

}  // namespace ostrel::peers::dns
