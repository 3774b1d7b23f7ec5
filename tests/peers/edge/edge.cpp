/*
 * Runs the TCP side of the test edge. A listener gives each accepted connection its own thread and
 * Session. Each Session does a TLS 1.3 handshake with a required client certificate, runs an
 * nghttp2 server session over it and answers the extended CONNECT request. It then echoes or
 * forwards IP packets that arrive as DATAGRAM capsules in the tunnel stream's DATA. Edge::start
 * builds the self-signed certificate and credentials, the listener, an optional TUN device and one
 * of the two HTTP/3 sides, which share the options, the stats and the mutex guarding them. Packets
 * read from the TUN go to the last TCP session that opened a tunnel, or else to the HTTP/3 side,
 * and stop tears down the acceptor, the HTTP/3 side, the session threads and the TUN in that
 * order.
 */
#include "tests/peers/edge/edge.h"

#include <arpa/inet.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <nghttp2/nghttp2.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "engine/connectip/context_id.h"
#include "engine/connectip/packet.h"
#include "engine/connectip/varint.h"
#include "tests/peers/edge/edge_http3.h"
#include "tests/peers/edge/edge_nghttp3.h"
#include "tests/peers/edge/edge_packets.h"

namespace ostrel::edge {

namespace cip = engine::connectip;
using engine::Bytes;

// Maps a command-line fault name to its Fault by a linear scan of the table. An unknown name gives
// nothing rather than Fault::None, so callers can reject it; "403", for example, gives Forbidden.
std::optional<Fault> parseFault(const std::string& name) {
  static const std::pair<const char*, Fault> kNames[] = {
      {"none", Fault::None},           {"403", Fault::Forbidden},
      {"204", Fault::NoContent},       {"access-denied", Fault::AccessDenied},
      {"other-key", Fault::OtherKey},  {"expired-cert", Fault::ExpiredCert},
      {"malformed-capsule", Fault::MalformedCapsule}, {"reset", Fault::ResetMidStream},
      {"protocol-violation", Fault::ProtocolViolationOnce}, {"protocol-violation-twice", Fault::ProtocolViolationTwice},
      {"no-h3-datagram", Fault::NoH3Datagram}, {"malformed-datagram", Fault::MalformedDatagram},
      {"unknown-context", Fault::UnknownContextDatagram}, {"access-denied-handshake", Fault::AccessDeniedInHandshake},
      {"no-alpn", Fault::NoAlpn}, {"empty-address-request", Fault::EmptyAddressRequest},
      {"framed-answer", Fault::FramedAnswer}, {"datagram-capsules", Fault::DatagramCapsules},
      {"huge-quarter-stream-id", Fault::HugeQuarterStreamId}};
  for (const auto& [n, f] : kNames)
    if (name == n) return f;
  return std::nullopt;
}

// Only these exact lowercase names are accepted; any other text gives nothing.
std::optional<Http3Side> parseHttp3Side(const std::string& name) {
  if (name == "engine") return Http3Side::Engine;
  if (name == "nghttp3") return Http3Side::Nghttp3;
  return std::nullopt;
}

namespace {

std::string gnutlsText(int rc) { return gnutls_strerror(rc); }

// A self-signed server certificate (serial 1, CN edge.test) on key, valid
// between the two times.
Result<Bytes> serverCertificate(const engine::EcPrivateKey& key, std::time_t from, std::time_t until) {
  // The unique_ptr below frees the certificate on every return path, the error returns included.
  gnutls_x509_crt_t crt = nullptr;
  gnutls_x509_crt_init(&crt);
  std::unique_ptr<std::remove_pointer_t<gnutls_x509_crt_t>, void (*)(gnutls_x509_crt_t)> owner(crt,
                                                                                              gnutls_x509_crt_deinit);
  auto pub = key.publicKey();
  if (!pub) return pub.error();
  // The serial is a single byte of value 1, and the length 9 passed with the common name is that
  // of "edge.test".
  uint8_t serial = 1;
  gnutls_x509_crt_set_version(crt, 3);
  gnutls_x509_crt_set_serial(crt, &serial, 1);
  gnutls_x509_crt_set_dn_by_oid(crt, GNUTLS_OID_X520_COMMON_NAME, 0, "edge.test", 9);
  gnutls_x509_crt_set_activation_time(crt, from);
  gnutls_x509_crt_set_expiration_time(crt, until);
  gnutls_x509_crt_set_pubkey(crt, pub->get());
  // The certificate is passed as both subject and issuer and is signed with the very key it
  // certifies, which makes it self-signed.
  if (int rc = gnutls_x509_crt_privkey_sign(crt, crt, key.get(), GNUTLS_DIG_SHA256, 0); rc < 0)
    return Error("sign server certificate: " + gnutlsText(rc));
  gnutls_datum_t der{};
  // GnuTLS allocates the DER buffer, so it is copied into Bytes before gnutls_free releases it.
  if (int rc = gnutls_x509_crt_export2(crt, GNUTLS_X509_FMT_DER, &der); rc < 0) return Error(gnutlsText(rc));
  Bytes out(der.data, der.data + der.size);
  gnutls_free(der.data);
  return out;
}

// Splits at the last colon so that an IPv6 literal keeps its own colons in the host, and drops
// brackets around the host: "[::1]:0" binds ::1 on a port the kernel picks. Returns the listening
// socket together with the port that was actually bound.
Result<std::pair<UniqueFd, uint16_t>> listenOn(const std::string& hostPort) {
  auto colon = hostPort.rfind(':');
  if (colon == std::string::npos) return Error("listen address needs a port: " + hostPort);
  std::string host = hostPort.substr(0, colon);
  if (host.starts_with("[")) host = host.substr(1, host.size() - 2);
  auto ip = IpAddress::parse(host);
  if (!ip) return Error("listen address is no IP literal: " + hostPort);
  uint16_t port = uint16_t(std::stoi(hostPort.substr(colon + 1)));
  sockaddr_storage ss{};
  socklen_t len;
  if (ip->isV4()) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(port);
    std::memcpy(&sin->sin_addr, ip->bytes(), 4);
    len = sizeof *sin;
  } else {
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
    sin6->sin6_family = AF_INET6;
    sin6->sin6_port = htons(port);
    std::memcpy(&sin6->sin6_addr, ip->bytes(), 16);
    len = sizeof *sin6;
  }
  UniqueFd fd(::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&ss), len) < 0 || ::listen(fd.get(), 64) < 0)
    return Error("listen " + hostPort + ": " + std::strerror(errno));
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&ss), &len);
  port = ntohs(ss.ss_family == AF_INET ? reinterpret_cast<sockaddr_in*>(&ss)->sin_port
                                       : reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  return std::make_pair(std::move(fd), port);
}

class Session;

}  // namespace

// Holds the state shared by the accept thread, the session threads, the TUN callback and the
// HTTP/3 side. It lives on the heap behind Edge, so its address stays fixed while those threads
// hold references to it.
struct Edge::Impl {
  EdgeOptions options;
  std::string host;
  gnutls_certificate_credentials_t creds = nullptr;
  // stopFd is an eventfd that stop writes once and nothing reads, so it stays readable and every
  // poll on it returns.
  UniqueFd listener, stopFd;
  std::atomic<bool> stopping{false};
  std::thread acceptor;
  std::mutex mu;  // guards sessions, stats, active
  std::vector<std::thread> sessions;
  EdgeStats stats;
  // Set by a session when it answers 200 and cleared by that session's destructor, both under mu.
  Session* active = nullptr;  // where TUN packets go
  std::unique_ptr<EdgeTun> tun;
  std::unique_ptr<Http3Edge> h3;
  std::unique_ptr<Nghttp3Edge> nh3;  // instead of h3

  ~Impl() {
    if (creds) gnutls_certificate_free_credentials(creds);
  }
  void acceptLoop();
  void serve(UniqueFd fd);
  void fromTun(std::span<const uint8_t> packet);
};

namespace {

// One TLS connection with its HTTP/2 server session, on a thread of its own.
class Session {
 public:
  // wake_ is non-blocking, so draining it in pump never stalls. The capsule reader hands each
  // capsule it parses to onCapsule.
  Session(Edge::Impl& edge, UniqueFd fd)
      : edge_(edge),
        fd_(std::move(fd)),
        wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
        capsules_([this](uint64_t type, std::span<const uint8_t> value) { return onCapsule(type, value); }) {}
  // Clears active under mu before the TLS and HTTP/2 state are freed, so Impl::fromTun, which
  // calls queueFromTun under the same lock, can no longer reach this session.
  ~Session() {
    {
      std::lock_guard lock(edge_.mu);
      if (edge_.active == this) edge_.active = nullptr;
    }
    if (h2_) nghttp2_session_del(h2_);
    if (tls_) gnutls_deinit(tls_);
  }

  void run();
  // Called from the TUN reader with mu held, so the lock order is mu, then inMu_. The packet is
  // copied because the span does not outlive the call, and the eventfd write wakes pump's poll on
  // the session thread.
  void queueFromTun(std::span<const uint8_t> packet) {
    {
      std::lock_guard lock(inMu_);
      fromTun_.emplace_back(packet.begin(), packet.end());
    }
    uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_.get(), &one, sizeof one);
  }

 private:
  bool handshake();
  // Records only a fatal alert received from the client; any other error leaves lastTlsAlert as it
  // was.
  void noteAlert(int rc) {
    if (rc != GNUTLS_E_FATAL_ALERT_RECEIVED) return;
    std::lock_guard lock(edge_.mu);
    edge_.stats.lastTlsAlert = int(gnutls_alert_get(tls_));
  }
  bool setupHttp2();
  bool pump();
  bool flush();
  void respond(int32_t stream, int status, const std::string& why);
  void handleRequest(int32_t stream);
  Result<void> onCapsule(uint64_t type, std::span<const uint8_t> value);
  void sendPacket(std::span<const uint8_t> packet);

  static int onBeginHeaders(nghttp2_session*, const nghttp2_frame*, void*);
  static int onHeader(nghttp2_session*, const nghttp2_frame*, const uint8_t*, size_t, const uint8_t*, size_t, uint8_t,
                      void*);
  static int onFrameRecv(nghttp2_session*, const nghttp2_frame*, void*);
  static int onData(nghttp2_session*, uint8_t, int32_t, const uint8_t*, size_t, void*);
  static ssize_t readBody(nghttp2_session*, int32_t, uint8_t*, size_t, uint32_t*, nghttp2_data_source*, void*);

 public:
  // Records the client certificate's key; any certificate with a key passes.
  static int verifyClient(gnutls_session_t);

 private:

  Edge::Impl& edge_;
  UniqueFd fd_, wake_;
  gnutls_session_t tls_ = nullptr;
  nghttp2_session* h2_ = nullptr;
  Headers request_;
  int32_t tunnel_ = -1;
  bool reset_ = false;
  Bytes out_;
  size_t outOff_ = 0;
  size_t unconsumed_ = 0;  // tunnel DATA bytes whose window waits for their echoes
  cip::CapsuleReader capsules_;
  std::mutex inMu_;
  std::vector<Bytes> fromTun_;
};

// Runs during each TCP handshake through the credentials' verify function and finds its Session
// through the pointer that handshake stored. Only the first certificate of the chain is read, and
// a key that cannot be encoded as SPKI is stored as empty bytes instead of failing the handshake.
int Session::verifyClient(gnutls_session_t s) {
  auto* self = static_cast<Session*>(gnutls_session_get_ptr(s));
  unsigned n = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(s, &n);
  if (!certs || n == 0) return GNUTLS_E_NO_CERTIFICATE_FOUND;
  gnutls_pubkey_t raw = nullptr;
  gnutls_pubkey_init(&raw);
  engine::EcPublicKey key(raw);
  if (gnutls_pubkey_import_x509_raw(raw, &certs[0], GNUTLS_X509_FMT_DER, 0) < 0) return GNUTLS_E_CERTIFICATE_ERROR;
  auto spki = key.spki();
  std::lock_guard lock(self->edge_.mu);
  self->edge_.stats.lastClientKey = spki.valueOr({});
  return 0;
}

// Restricts the session to TLS 1.3, requires a client certificate and offers only h2 through ALPN
// unless NoAlpn is set. Non-fatal handshake errors are retried until the handshake succeeds or
// fails fatally, within the 5 s handshake timeout.
bool Session::handshake() {
  gnutls_init(&tls_, GNUTLS_SERVER | GNUTLS_NO_SIGNAL);
  gnutls_session_set_ptr(tls_, this);
  gnutls_priority_set_direct(tls_, "NORMAL:-VERS-ALL:+VERS-TLS1.3", nullptr);
  gnutls_credentials_set(tls_, GNUTLS_CRD_CERTIFICATE, edge_.creds);
  gnutls_certificate_server_set_request(tls_, GNUTLS_CERT_REQUIRE);
  gnutls_datum_t h2{reinterpret_cast<unsigned char*>(const_cast<char*>("h2")), 2};
  if (edge_.options.fault != Fault::NoAlpn) gnutls_alpn_set_protocols(tls_, &h2, 1, GNUTLS_ALPN_SERVER_PRECEDENCE);
  gnutls_transport_set_int(tls_, fd_.get());
  gnutls_handshake_set_timeout(tls_, 5000);
  int rc;
  do {
    rc = gnutls_handshake(tls_);
  } while (rc < 0 && !gnutls_error_is_fatal(rc));
  // A failed handshake is not counted in connections; only a fatal alert from the client is
  // recorded.
  if (rc < 0) {
    noteAlert(rc);
    return false;
  }
  {
    std::lock_guard lock(edge_.mu);
    edge_.stats.connections++;
  }
  // Under AccessDenied the handshake completes and is counted as a connection. The alert is then
  // sent and false is returned, so run ends without starting HTTP/2.
  if (edge_.options.fault == Fault::AccessDenied) {
    gnutls_alert_send(tls_, GNUTLS_AL_FATAL, GNUTLS_A_ACCESS_DENIED);
    return false;
  }
  return true;
}

bool Session::setupHttp2() {
  nghttp2_session_callbacks* cbs = nullptr;
  nghttp2_session_callbacks_new(&cbs);
  nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, onBeginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(cbs, onHeader);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, onFrameRecv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, onData);
  nghttp2_option* opt = nullptr;
  nghttp2_option_new(&opt);
  // The edge checks requests itself, so that it can say what was wrong.
  nghttp2_option_set_no_http_messaging(opt, 1);
  // Echoed bytes give the client's window back only once they have left, so
  // a fast client cannot grow the edge's output without bound.
  nghttp2_option_set_no_auto_window_update(opt, 1);
  nghttp2_session_server_new2(&h2_, cbs, this, opt);
  nghttp2_option_del(opt);
  nghttp2_session_callbacks_del(cbs);
  // Enables extended CONNECT so the client may send :protocol. Each stream's initial window is 4
  // MiB (4 << 20 = 4194304 bytes) and the connection window is raised to 16 MiB. Nothing is sent
  // until flush writes the SETTINGS.
  nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_ENABLE_CONNECT_PROTOCOL, 1},
                                       {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 100},
                                       {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 4 << 20}};
  nghttp2_submit_settings(h2_, NGHTTP2_FLAG_NONE, settings, 3);
  nghttp2_session_set_local_window_size(h2_, NGHTTP2_FLAG_NONE, 0, 16 << 20);
  return flush();
}

void Session::run() {
  timeval tv{5, 0};
  ::setsockopt(fd_.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (!handshake() || !setupHttp2()) return;
  // The loop ends when stop sets stopping or when pump reports the connection done or failed.
  // gnutls_bye runs only for sessions whose handshake and HTTP/2 setup succeeded.
  while (!edge_.stopping && pump()) {
  }
  gnutls_bye(tls_, GNUTLS_SHUT_WR);
}

// Runs one turn of the session and returns false to end it. Poll cannot see records GnuTLS has
// already decrypted into its buffer, so poll is skipped while any are pending. Otherwise poll
// waits at most 1 s, so stopping is checked again at least once a second.
bool Session::pump() {
  if (!nghttp2_session_want_read(h2_) && !nghttp2_session_want_write(h2_)) return false;
  if (gnutls_record_check_pending(tls_) == 0) {
    pollfd fds[3] = {{fd_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}, {edge_.stopFd.get(), POLLIN, 0}};
    if (::poll(fds, 3, 1000) < 0 && errno != EINTR) return false;
    // This code never reads stopFd, so once stop writes it every session sees it.
    if (fds[2].revents) return false;
    // Drains the wake counter, then takes all queued TUN packets in one swap. The lock is held
    // only for the swap, and sendPacket runs without inMu_.
    if (fds[1].revents) {
      uint64_t v;
      [[maybe_unused]] auto n = ::read(wake_.get(), &v, sizeof v);
      std::vector<Bytes> packets;
      {
        std::lock_guard lock(inMu_);
        packets.swap(fromTun_);
      }
      for (const auto& p : packets) sendPacket(p);
    }
    // When the socket has nothing to read, the turn only flushes what nghttp2 has queued, such as
    // newly added packets.
    if (!(fds[0].revents & (POLLIN | POLLHUP | POLLERR))) return flush();
  }
  uint8_t buf[32 * 1024];
  // Reads up to 32 KiB of plaintext per turn. Any zero or negative result other than a retry ends
  // the session.
  ssize_t n = gnutls_record_recv(tls_, buf, sizeof buf);
  if (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED) return true;
  if (n <= 0) {
    noteAlert(int(n));
    return false;
  }
  // nghttp2 runs the callbacks below while it parses; they queue answers and capsules, which flush
  // then writes.
  if (nghttp2_session_mem_recv(h2_, buf, size_t(n)) < 0) return false;
  return flush();
}

// Writes everything nghttp2 has ready into TLS records and returns false on any nghttp2 or TLS
// error. Each chunk is written in full: after a partial write the remainder is sent from where it
// stopped.
bool Session::flush() {
  for (;;) {
    const uint8_t* data = nullptr;
    ssize_t n = nghttp2_session_mem_send(h2_, &data);
    if (n < 0) return false;
    if (n == 0) return true;
    while (n > 0) {
      ssize_t w = gnutls_record_send(tls_, data, size_t(n));
      if (w == GNUTLS_E_AGAIN || w == GNUTLS_E_INTERRUPTED) continue;
      if (w < 0) return false;
      data += w;
      n -= w;
    }
  }
}

// The name/value pairs point into code, why and the static capsule string, all of which are alive
// while nghttp2_submit_response runs. A non-200 answer has no data provider, so its HEADERS frame
// ends the stream; a 200 answer keeps the stream open with readBody as its body.
void Session::respond(int32_t stream, int status, const std::string& why) {
  std::string code = std::to_string(status);
  std::vector<nghttp2_nv> nva;
  auto nv = [](const char* n, const std::string& v) {
    return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(n)),
                      reinterpret_cast<uint8_t*>(const_cast<char*>(v.data())), std::strlen(n), v.size(),
                      NGHTTP2_NV_FLAG_NONE};
  };
  static const std::string capsule = "?1";
  nva.push_back(nv(":status", code));
  if (!why.empty()) nva.push_back(nv("x-edge-error", why));
  if (status != 200) {
    nghttp2_submit_response(h2_, stream, nva.data(), nva.size(), nullptr);
    return;
  }
  nva.push_back(nv("capsule-protocol", capsule));
  // The extra header goes out only under FramedAnswer; by default it is content-length: 0.
  const auto& [extraName, extraValue] = edge_.options.answerHeader;
  if (edge_.options.fault == Fault::FramedAnswer) nva.push_back(nv(extraName.c_str(), extraValue));
  nghttp2_data_provider body{};
  body.source.ptr = this;
  body.read_callback = readBody;
  nghttp2_submit_response(h2_, stream, nva.data(), nva.size(), &body);
}

// Stores every request's headers and the checker's verdict before answering, so tests can inspect
// refused requests too.
void Session::handleRequest(int32_t stream) {
  auto problem = checkConnectRequest(request_, Transport::Http2);
  {
    std::lock_guard lock(edge_.mu);
    edge_.stats.lastRequest = request_;
    edge_.stats.lastRequestError = problem.value_or("");
  }
  if (problem) return respond(stream, 400, *problem);
  if (edge_.options.fault == Fault::Forbidden) return respond(stream, 403, "");
  if (edge_.options.fault == Fault::NoContent) return respond(stream, 204, "");
  // The capsules go into out_ before respond attaches readBody, so they are the first DATA the
  // client reads after the 200.
  tunnel_ = stream;
  cip::appendAddressCapsule(out_, cip::kAddressAssignCapsule, edge_.options.assign);
  cip::appendRouteAdvertisement(out_, edge_.options.routes);
  if (edge_.options.fault == Fault::MalformedCapsule)
    cip::appendCapsule(out_, cip::kAddressAssignCapsule, Bytes{0x00, 0x05, 10, 0, 0, 2, 32});
  if (edge_.options.fault == Fault::EmptyAddressRequest) cip::appendCapsule(out_, cip::kAddressRequestCapsule, {});
  respond(stream, 200, "");
  // The latest tunnel becomes the target of TUN packets and replaces any earlier session.
  std::lock_guard lock(edge_.mu);
  edge_.stats.tunnels++;
  edge_.active = this;
}

// Frames the packet as a DATAGRAM capsule in out_ and resumes the tunnel stream's data provider,
// which readBody deferred when out_ was empty. Packets that come before a tunnel exists or after a
// reset are dropped.
void Session::sendPacket(std::span<const uint8_t> packet) {
  if (tunnel_ < 0 || reset_) return;
  uint8_t header[cip::kMaxDatagramCapsuleHeader];
  size_t h = cip::writeDatagramCapsuleHeader(header, packet.size());
  out_.insert(out_.end(), header, header + h);
  out_.insert(out_.end(), packet.begin(), packet.end());
  {
    std::lock_guard lock(edge_.mu);
    edge_.stats.packetsOut++;
  }
  nghttp2_session_resume_data(h2_, tunnel_);
}

// Ignores every capsule except DATAGRAM. A payload whose context id cannot be read returns an
// error to the capsule reader; other context ids and packets that checkPacket rejects are dropped
// silently.
Result<void> Session::onCapsule(uint64_t type, std::span<const uint8_t> value) {
  if (type != cip::kDatagramCapsule) return {};
  auto split = cip::splitContextId(value);
  if (!split) return split.error();
  if (split->contextId != cip::kIpPacketContextId) return {};
  auto packet = cip::checkPacket(split->payload);
  if (!packet) return {};
  uint64_t seen;
  {
    std::lock_guard lock(edge_.mu);
    seen = ++edge_.stats.packetsIn;
  }
  // With resetAfter 1, the first valid packet triggers the reset and is neither forwarded nor
  // echoed; with 3, two echoes come back before the reset.
  if (edge_.options.fault == Fault::ResetMidStream && seen >= uint64_t(edge_.options.resetAfter)) {
    reset_ = true;
    nghttp2_submit_rst_stream(h2_, NGHTTP2_FLAG_NONE, tunnel_, NGHTTP2_INTERNAL_ERROR);
    return {};
  }
  // With a TUN device the packet is written to it instead of echoed, and the device's answers come
  // back through fromTun.
  if (edge_.tun) {
    [[maybe_unused]] auto w = edge_.tun->write(*packet);
    return {};
  }
  sendPacket(echoReply(*packet));
  return {};
}

// A new HEADERS block clears request_, so only the latest request's headers are checked.
int Session::onBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  if (frame->hd.type == NGHTTP2_HEADERS) static_cast<Session*>(user)->request_.clear();
  return 0;
}

int Session::onHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                      const uint8_t* value, size_t valuelen, uint8_t, void* user) {
  if (frame->hd.type != NGHTTP2_HEADERS) return 0;
  static_cast<Session*>(user)->request_.emplace_back(std::string(reinterpret_cast<const char*>(name), namelen),
                                                     std::string(reinterpret_cast<const char*>(value), valuelen));
  return 0;
}

int Session::onFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  auto* s = static_cast<Session*>(user);
  // Every request HEADERS triggers handleRequest, so a second accepted request on another stream
  // replaces tunnel_.
  if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST)
    s->handleRequest(frame->hd.stream_id);
  // Records the error code only when the client resets the tunnel stream.
  if (frame->hd.type == NGHTTP2_RST_STREAM && frame->hd.stream_id == s->tunnel_) {
    std::lock_guard lock(s->edge_.mu);
    s->edge_.stats.lastStreamReset = frame->rst_stream.error_code;
  }
  return 0;
}

// Handles flow control. Bytes that will not be echoed on this stream (other streams, after a
// reset, or in TUN mode) are consumed at once, so their window reopens immediately. Bytes that
// will be echoed are counted in unconsumed_ and given back by readBody as the echoes leave. In TUN
// mode the capsules are still parsed; on other streams or after a reset they are not.
int Session::onData(nghttp2_session*, uint8_t, int32_t stream, const uint8_t* data, size_t len, void* user) {
  auto* s = static_cast<Session*>(user);
  if (stream != s->tunnel_ || s->reset_ || s->edge_.tun) {
    nghttp2_session_consume(s->h2_, stream, len);
    if (stream != s->tunnel_ || s->reset_) return 0;
  } else {
    s->unconsumed_ += len;
  }
  // If the reader cannot parse the capsule stream, the tunnel is reset with PROTOCOL_ERROR and no
  // more of its data is parsed.
  if (!s->capsules_.feed({data, len})) {
    s->reset_ = true;
    nghttp2_submit_rst_stream(s->h2_, NGHTTP2_FLAG_NONE, stream, NGHTTP2_PROTOCOL_ERROR);
  }
  return 0;
}

// Copies up to length bytes of out_, starting at outOff_, into nghttp2's buffer, and defers the
// stream when nothing is queued until sendPacket resumes it. Each byte sent gives back at most one
// unconsumed client byte: with unconsumed_ at 1000 and 600 bytes sent, 600 are consumed and 400
// remain. Once out_ has been sent in full it is emptied, so it does not grow.
ssize_t Session::readBody(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t*, nghttp2_data_source*,
                          void* user) {
  auto* s = static_cast<Session*>(user);
  size_t n = std::min(length, s->out_.size() - s->outOff_);
  if (n == 0) return NGHTTP2_ERR_DEFERRED;
  std::memcpy(buf, s->out_.data() + s->outOff_, n);
  s->outOff_ += n;
  if (size_t give = std::min(n, s->unconsumed_)) {
    nghttp2_session_consume(s->h2_, s->tunnel_, give);
    s->unconsumed_ -= give;
  }
  if (s->outOff_ == s->out_.size()) {
    s->out_.clear();
    s->outOff_ = 0;
  }
  return ssize_t(n);
}

}  // namespace

// Runs on the thread of its accepted connection; the Session lives on this stack until run
// returns.
void Edge::Impl::serve(UniqueFd fd) {
  Session session(*this, std::move(fd));
  session.run();
}

// Called on the TUN reader and holds mu for the whole dispatch, so stop's removal of h3 and nh3
// under mu cannot race it. A TCP tunnel takes precedence over the HTTP/3 side, and with neither
// the packet is dropped.
void Edge::Impl::fromTun(std::span<const uint8_t> packet) {
  std::lock_guard lock(mu);
  if (active)
    active->queueFromTun(packet);
  else if (h3)
    h3->fromTun(packet);
  else if (nh3)
    nh3->fromTun(packet);
}

// Waits without a timeout on the listener and stopFd, and stop's write ends the loop. Each
// accepted socket gets its own thread, kept in sessions for stop to join; a failed accept is
// skipped.
void Edge::Impl::acceptLoop() {
  for (;;) {
    pollfd fds[2] = {{listener.get(), POLLIN, 0}, {stopFd.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
    if (fds[1].revents || stopping) return;
    if (!fds[0].revents) continue;
    UniqueFd fd(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!fd) continue;
    std::lock_guard lock(mu);
    sessions.emplace_back([this, f = std::move(fd)]() mutable { serve(std::move(f)); });
  }
}

// Builds the edge in order: certificate and credentials, then the listener, then the TUN device
// before the HTTP/3 side, which receives its pointer. The acceptor thread starts last, once
// everything it can reach exists. Any error returns early and destroys the partly built Edge.
Result<std::unique_ptr<Edge>> Edge::start(EdgeOptions options) {
  std::unique_ptr<Edge> edge(new Edge);
  edge->impl_ = std::make_unique<Impl>();
  Impl& impl = *edge->impl_;
  impl.options = std::move(options);

  engine::EcPrivateKey certKey = impl.options.key;
  std::time_t now = std::time(nullptr);
  // The normal certificate is valid from an hour ago for one day. ExpiredCert instead uses a
  // window from two days ago to one day ago.
  std::time_t from = now - 3600, until = now + 86400;
  // OtherKey signs and certifies with a newly generated key, so the certificate does not carry the
  // known public key.
  if (impl.options.fault == Fault::OtherKey) {
    auto other = engine::EcPrivateKey::generate();
    if (!other) return other.error();
    certKey = *other;
  }
  if (impl.options.fault == Fault::ExpiredCert) {
    from = now - 2 * 86400;
    until = now - 86400;
  }
  auto cert = serverCertificate(certKey, from, until);
  if (!cert) return cert.error();
  auto keyDer = certKey.sec1();
  if (!keyDer) return keyDer.error();
  gnutls_certificate_allocate_credentials(&impl.creds);
  gnutls_datum_t c{cert->data(), unsigned(cert->size())}, k{keyDer->data(), unsigned(keyDer->size())};
  if (int rc = gnutls_certificate_set_x509_key_mem2(impl.creds, &c, &k, GNUTLS_X509_FMT_DER, nullptr, 0); rc < 0)
    return Error("edge credentials: " + gnutlsText(rc));
  gnutls_certificate_set_verify_function(impl.creds, Session::verifyClient);

  auto listening = listenOn(impl.options.listen);
  if (!listening) return listening.error();
  impl.listener = std::move(listening->first);
  edge->port_ = listening->second;
  // host keeps the brackets of an IPv6 literal, so address() and the HTTP/3 listener get it in the
  // same form as the listen string.
  impl.host = impl.options.listen.substr(0, impl.options.listen.rfind(':'));
  impl.stopFd.reset(::eventfd(0, EFD_CLOEXEC));
  if (!impl.options.tun.empty()) {
    // The callback captures impl by reference. impl sits behind a unique_ptr, and stop resets the
    // TUN device last.
    auto tun = EdgeTun::open(impl.options.tun, [&impl](std::span<const uint8_t> p) { impl.fromTun(p); });
    if (!tun) return tun.error();
    impl.tun = std::move(*tun);
  }
  // The HTTP/3 side sees the same options, stats, mutex and TUN device as the TCP sessions, and it
  // starts on the TCP port's number.
  EdgeShared shared{impl.options, impl.mu, impl.stats, impl.tun.get()};
  if (impl.options.http3 == Http3Side::Nghttp3) {
    auto h3 = Nghttp3Edge::start(shared, impl.host, edge->port_, impl.creds);
    if (!h3) return h3.error();
    impl.nh3 = std::move(h3.value());
  } else {
    auto h3 = Http3Edge::start(shared, impl.host, edge->port_, impl.creds);
    if (!h3) return h3.error();
    impl.h3 = std::move(h3.value());
  }
  impl.acceptor = std::thread([&impl] { impl.acceptLoop(); });
  return edge;
}

Edge::~Edge() { stop(); }

// The exchange on stopping makes stop idempotent, which the destructor relies on after an explicit
// stop.
void Edge::stop() {
  if (!impl_ || impl_->stopping.exchange(true)) return;
  uint64_t one = 1;
  // One write leaves stopFd readable for good, which wakes the acceptor and every session's poll.
  [[maybe_unused]] auto n = ::write(impl_->stopFd.get(), &one, sizeof one);
  if (impl_->acceptor.joinable()) impl_->acceptor.join();
  // Moves the HTTP/3 servers out under mu, so fromTun finds them gone, and destroys them after the
  // lock is released, because Http3Edge's destructor may wait up to a second.
  std::unique_ptr<Http3Edge> h3;
  std::unique_ptr<Nghttp3Edge> nh3;
  {
    std::lock_guard lock(impl_->mu);  // fromTun reaches them under mu
    h3 = std::move(impl_->h3);
    nh3 = std::move(impl_->nh3);
  }
  h3.reset();
  nh3.reset();
  // Joins the session threads after the acceptor has ended, so no new thread can be added during
  // the swap.
  std::vector<std::thread> sessions;
  {
    std::lock_guard lock(impl_->mu);
    sessions.swap(impl_->sessions);
  }
  for (auto& t : sessions) t.join();
  // Resets the TUN device last, after every session that could write to it has ended.
  impl_->tun.reset();
}

std::string Edge::address() const { return impl_->host + ":" + std::to_string(port_); }

// Gives 0 when neither HTTP/3 side is running, which happens after stop.
uint16_t Edge::udpPort() const { return impl_->h3 ? impl_->h3->port() : impl_->nh3 ? impl_->nh3->port() : 0; }

std::string Edge::tunName() const { return impl_->tun ? impl_->tun->name() : ""; }

// Returns a copy taken under mu, so tests see a consistent snapshot.
EdgeStats Edge::stats() const {
  std::lock_guard lock(impl_->mu);
  return impl_->stats;
}

}  // namespace ostrel::edge
