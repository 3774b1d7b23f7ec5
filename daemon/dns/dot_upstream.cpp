/*
 * Sends DNS queries to one TLS upstream, each framed with a two-byte length, and reuses
 * connections between queries. exchange takes the most recently used idle connection, skips any
 * older than kMaxIdleAge, and tries roundTrip on it. If that fails it tries the next idle one
 * while time remains; when none is left it dials a fresh connection through the bootstrap resolver
 * and a GnuTLS handshake. A connection that answered goes back to idle_ through keepIdle. One
 * deadline covers every attempt for a query, and each step's Deadline closes the socket so a
 * pending wait ends with an error.
 */
#include "daemon/dns/dot_upstream.h"

#include <gnutls/x509.h>

#include "common/ip.h"
#include "daemon/dns/bootstrap_resolver.h"
#include "daemon/dns/dns_message.h"
#include "daemon/dns/plain_upstream.h"

namespace ostrel::daemon::dns {

namespace {

// At most this many connections wait in idle_; adding a fifth pushes out the one at the front.
constexpr size_t kMaxIdle = 4;
// Servers close idle connections after some seconds; older ones are not
// worth a try.
constexpr auto kMaxIdleAge = std::chrono::seconds(10);

// Time left until the deadline, clamped at zero, so a deadline already passed gives a zero timeout
// rather than a negative one.
Duration remaining(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<Duration>(deadline - Clock::now());
  return left.count() > 0 ? left : Duration(0);
}

}  // namespace

// One TLS connection: its socket, the GnuTLS session dial creates, and when it last answered,
// which is checked against kMaxIdleAge. It is held by shared_ptr so a deadline callback can close
// it while a round trip still uses it.
struct DotUpstream::Conn {
  explicit Conn(const asio::any_io_executor& ex) : sock(ex) {}
  ~Conn() {
    // session stays null if gnutls_init failed or was never reached, so only an initialised
    // session is freed.
    if (session) gnutls_deinit(session);
  }
  void close() { closeQuietly(sock); }

  asio::ip::tcp::socket sock;
  gnutls_session_t session = nullptr;
  Clock::time_point lastUsed;
};

namespace {

// Repeats a GnuTLS call while it asks for the socket, waiting in the
// direction it names. A wait that fails (the socket was closed by a
// deadline) ends with GNUTLS_E_PULL_ERROR.
template <class Call>
asio::awaitable<ssize_t> tlsCall(DotUpstream::Conn& c, Call call) {
  for (;;) {
    ssize_t r = call();
    if (r != GNUTLS_E_AGAIN && r != GNUTLS_E_INTERRUPTED) co_return r;
    // gnutls_record_get_direction tells whether the interrupted call was writing or reading; a
    // handshake may need either direction.
    auto dir = gnutls_record_get_direction(c.session) ? asio::socket_base::wait_write : asio::socket_base::wait_read;
    auto [ec] = co_await c.sock.async_wait(dir, nothrow);
    if (ec) co_return GNUTLS_E_PULL_ERROR;
  }
}

// Turns the session's verification status bits into GnuTLS's own description, or a generic message
// if printing fails.
std::string verifyFailure(gnutls_session_t s) {
  unsigned status = gnutls_session_get_verify_cert_status(s);
  gnutls_datum_t out{};
  if (gnutls_certificate_verification_status_print(status, gnutls_certificate_type_get(s), &out, 0) < 0)
    return "certificate verification failed";
  std::string text(reinterpret_cast<const char*>(out.data), out.size);
  // The printed text is allocated by GnuTLS, so it is copied into a string and then freed.
  gnutls_free(out.data);
  return "certificate verification failed: " + text;
}

// A TLS record may deliver fewer bytes than asked, so this loops until exactly want bytes are in.
// An end of stream (0) before that is an error, so a partial answer is never returned.
asio::awaitable<Result<void>> tlsReadExact(DotUpstream::Conn& c, char* buf, size_t want) {
  size_t got = 0;
  while (got < want) {
    ssize_t r = co_await tlsCall(c, [&] { return gnutls_record_recv(c.session, buf + got, want - got); });
    if (r == 0) co_return Error("connection closed");
    if (r < 0) co_return Error(gnutls_strerror(static_cast<int>(r)));
    got += static_cast<size_t>(r);
  }
  co_return Result<void>{};
}

}  // namespace

// Credentials are set up before any connection exists. With no caFile the system trust store is
// used; otherwise the PEM file must yield at least one certificate, and 0 counts as an error. On
// an early return, up is destroyed and the destructor frees cred_ if it was allocated.
Result<std::unique_ptr<DotUpstream>> DotUpstream::create(std::string host, uint16_t port,
                                                         const UpstreamOptions& options,
                                                         BootstrapResolver& bootstrap) {
  std::unique_ptr<DotUpstream> up(new DotUpstream(std::move(host), port, options.timeout, bootstrap));
  if (gnutls_certificate_allocate_credentials(&up->cred_) < 0) return Error("tls: cannot allocate credentials");
  if (options.caFile.empty()) {
    int n = gnutls_certificate_set_x509_system_trust(up->cred_);
    if (n < 0) return Error(std::string("tls: load system trust: ") + gnutls_strerror(n));
  } else {
    int n = gnutls_certificate_set_x509_trust_file(up->cred_, options.caFile.c_str(), GNUTLS_X509_FMT_PEM);
    if (n <= 0) return Error("tls: load ca file " + options.caFile + ": " + (n < 0 ? gnutls_strerror(n) : "no certificates"));
  }
  return up;
}

DotUpstream::~DotUpstream() {
  // Idle connections are dropped before the credentials their sessions were given are freed.
  idle_.clear();
  if (cred_) gnutls_certificate_free_credentials(cred_);
}

// Connects only to the first resolved address. Connect and handshake share one Deadline; when it
// fires, dl.expired() turns the resulting error into "i/o timeout".
asio::awaitable<Result<std::shared_ptr<DotUpstream::Conn>>> DotUpstream::dial(Clock::time_point deadline) {
  std::string where = "tls " + host_ + ":" + std::to_string(port_);
  auto addrs = co_await bootstrap_.resolve(host_);
  if (!addrs) co_return addrs.error();
  auto ex = co_await asio::this_coro::executor;
  auto conn = std::make_shared<Conn>(ex);
  Deadline dl(ex, remaining(deadline), [conn] { conn->close(); });

  auto [connEc] = co_await conn->sock.async_connect({addrs->front(), port_}, nothrow);
  if (connEc) co_return Error(where + ": " + (dl.expired() ? "i/o timeout" : connEc.message()));
  // GnuTLS does its own I/O on the raw descriptor, which must not block: it then returns
  // GNUTLS_E_AGAIN and tlsCall waits through asio instead.
  conn->sock.native_non_blocking(true);

  if (gnutls_init(&conn->session, GNUTLS_CLIENT | GNUTLS_NONBLOCK) < 0) co_return Error(where + ": tls init failed");
  gnutls_session_t s = conn->session;
  gnutls_set_default_priority(s);
  gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, cred_);
  // SNI carries only host names, so an IP literal goes out without it.
  if (!IpAddress::parse(host_)) gnutls_server_name_set(s, GNUTLS_NAME_DNS, host_.data(), host_.size());
  gnutls_session_set_verify_cert(s, host_.c_str(), 0);  // an IP literal is checked against IP names
  gnutls_transport_set_int(s, conn->sock.native_handle());

  ssize_t r = co_await tlsCall(*conn, [s] { return gnutls_handshake(s); });
  if (r == GNUTLS_E_CERTIFICATE_VERIFICATION_ERROR) co_return Error(where + ": handshake: " + verifyFailure(s));
  if (r < 0) co_return Error(where + ": handshake: " + (dl.expired() ? "i/o timeout" : gnutls_strerror(static_cast<int>(r))));
  co_return conn;
}

// Sends the framed query, then reads a two-byte length and that many bytes. The answer's ID (bytes
// 0-1) must equal the query's, which sits at bytes 2-3 of framed behind the prefix.
asio::awaitable<Result<std::string>> DotUpstream::roundTrip(std::shared_ptr<Conn> conn, const std::string& framed,
                                                           Clock::time_point deadline) {
  std::string where = "tls " + host_ + ":" + std::to_string(port_);
  auto ex = co_await asio::this_coro::executor;
  Deadline dl(ex, remaining(deadline), [conn] { conn->close(); });
  auto fail = [&](const std::string& why) { return Error(where + ": " + (dl.expired() ? "i/o timeout" : why)); };

  size_t off = 0;
  // gnutls_record_send may take only part of the buffer; off advances by what it did take.
  while (off < framed.size()) {
    ssize_t r = co_await tlsCall(*conn, [&] {
      return gnutls_record_send(conn->session, framed.data() + off, framed.size() - off);
    });
    if (r < 0) co_return fail(gnutls_strerror(static_cast<int>(r)));
    off += static_cast<size_t>(r);
  }
  char len[2];
  if (auto read = co_await tlsReadExact(*conn, len, 2); !read) co_return fail(read.error().message());
  // The length is big-endian: the bytes 0x01 0x2c give 300.
  std::string answer(static_cast<size_t>(static_cast<uint8_t>(len[0]) << 8 | static_cast<uint8_t>(len[1])), '\0');
  if (auto read = co_await tlsReadExact(*conn, answer.data(), answer.size()); !read)
    co_return fail(read.error().message());
  // A short answer or a wrong ID means the stream is out of step. The round trip fails, and
  // exchange does not keep that connection.
  if (answer.size() < kHeaderSize || answer.compare(0, 2, framed, 2, 2) != 0) co_return fail("answer id mismatch");
  co_return answer;
}

// Stamps the time and appends the connection at the back, keeping the most recent last. When the
// list is full, the front entry is erased first.
void DotUpstream::keepIdle(std::shared_ptr<Conn> conn) {
  conn->lastUsed = Clock::now();
  if (idle_.size() >= kMaxIdle) idle_.erase(idle_.begin());
  idle_.push_back(std::move(conn));
}

asio::awaitable<Result<std::string>> DotUpstream::exchange(std::string query) {
  std::string framed = withLengthPrefix(query);
  auto deadline = Clock::now() + timeout_;
  // A kept connection may have been closed by the server meanwhile; then the
  // query goes out once more on a fresh one.
  while (!idle_.empty()) {
    // Taken from the back: the newest connection is the one least likely to have been closed by
    // the server.
    auto conn = std::move(idle_.back());
    idle_.pop_back();
    // Too old to try: it is dropped without use when conn goes out of scope.
    if (Clock::now() - conn->lastUsed > kMaxIdleAge) continue;
    auto answer = co_await roundTrip(conn, framed, deadline);
    if (answer) {
      keepIdle(std::move(conn));
      co_return answer;
    }
    // The failed connection is dropped; the loop tries another only while the shared deadline has
    // not passed.
    if (Clock::now() >= deadline) co_return answer;
  }
  // No kept connection worked, so a new one is dialed with whatever time is left.
  auto conn = co_await dial(deadline);
  if (!conn) co_return conn.error();
  auto answer = co_await roundTrip(*conn, framed, deadline);
  if (answer) keepIdle(std::move(*conn));
  co_return answer;
}

}  // namespace ostrel::daemon::dns
