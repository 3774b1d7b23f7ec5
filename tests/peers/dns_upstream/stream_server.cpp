/*
 * Link wraps one accepted socket, either plain or as a gnutls server session, and open() runs the
 * handshake. serveStream accepts connections and gives each a detached thread running serveConn.
 * That loop reads a two-byte big-endian length, then that many bytes of query, passes them to
 * respond() and writes the answer back with the same prefix. The Link's destructor closes the
 * socket whenever the loop returns.
 */
#include "stream_server.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "answers.h"

namespace ostrel::peers::dns {

// Without cred the Link stays plain. Otherwise the handshake is retried while its errors are
// non-fatal, and the client's SNI is kept, or left empty when none was sent.
std::unique_ptr<Link> Link::open(int fd, gnutls_certificate_credentials_t cred, const char* alpn) {
  std::unique_ptr<Link> link(new Link(fd));
  if (!cred) return link;
  if (gnutls_init(&link->tls_, GNUTLS_SERVER) < 0) return nullptr;
  gnutls_set_default_priority(link->tls_);
  gnutls_credentials_set(link->tls_, GNUTLS_CRD_CERTIFICATE, cred);
  if (alpn) {
    gnutls_datum_t proto{reinterpret_cast<unsigned char*>(const_cast<char*>(alpn)), static_cast<unsigned>(strlen(alpn))};
    gnutls_alpn_set_protocols(link->tls_, &proto, 1, 0);
  }
  gnutls_transport_set_int(link->tls_, fd);
  int rc;
  do {
    rc = gnutls_handshake(link->tls_);
  } while (rc < 0 && !gnutls_error_is_fatal(rc));
  if (rc < 0) return nullptr;
  char name[256];
  size_t len = sizeof name;
  unsigned type = 0;
  if (gnutls_server_name_get(link->tls_, name, &len, &type, 0) == 0) link->sni_.assign(name, len);
  return link;
}

Link::~Link() {
  if (tls_) gnutls_deinit(tls_);
  ::close(fd_);
}

// Retries the non-fatal TLS codes, so the caller sees only data, 0 or a real error.
ssize_t Link::read(void* buf, size_t n) {
  if (!tls_) return ::recv(fd_, buf, n, 0);
  ssize_t r;
  do {
    r = gnutls_record_recv(tls_, buf, n);
  } while (r == GNUTLS_E_AGAIN || r == GNUTLS_E_INTERRUPTED);
  return r;
}

// Returns false on end or error even after a partial read.
bool Link::readExact(void* buf, size_t n) {
  auto* p = static_cast<char*>(buf);
  while (n > 0) {
    ssize_t r = read(p, n);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

bool Link::writeAll(const void* buf, size_t n) {
  auto* p = static_cast<const char*>(buf);
  while (n > 0) {
    // MSG_NOSIGNAL makes a write to a closed peer return an error instead of raising SIGPIPE.
    ssize_t r = tls_ ? gnutls_record_send(tls_, p, n) : ::send(fd_, p, n, MSG_NOSIGNAL);
    if (tls_ && (r == GNUTLS_E_AGAIN || r == GNUTLS_E_INTERRUPTED)) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

namespace {

void serveConn(int fd, gnutls_certificate_credentials_t cred) {
  auto link = Link::open(fd, cred, nullptr);
  if (!link) return;
  Channel channel{cred ? "dot" : "tcp", link->sni()};
  for (;;) {
    unsigned char len[2];
    if (!link->readExact(len, 2)) return;
    // For example, bytes 0x01 0x2c give 300. A zero length gives an empty query, which respond()
    // drops.
    std::string query(static_cast<size_t>(len[0] << 8 | len[1]), '\0');
    if (!link->readExact(query.data(), query.size())) return;
    Outcome out = respond(query, channel);
    // A failure closes the connection, as the header describes.
    if (out.action == Action::Fail) return;
    if (out.action == Action::Drop) continue;
    std::string framed;
    framed += static_cast<char>(out.wire.size() >> 8);
    framed += static_cast<char>(out.wire.size() & 0xff);
    framed += out.wire;
    if (!link->writeAll(framed.data(), framed.size())) return;
  }
}

}  // namespace

void serveStream(int listenFd, gnutls_certificate_credentials_t cred) {
  for (;;) {
    int fd = ::accept(listenFd, nullptr, nullptr);
    if (fd < 0) continue;
    std::thread(serveConn, fd, cred).detach();
  }
}

}  // namespace ostrel::peers::dns
