// A local stand-in for the service's trace page. GET /cdn-cgi/trace answers
// the "key=value" page with the configured fields; every other path is 404.
//
//   trace_peer [-listen 127.0.0.1:0[,ADDR:PORT...]] [-ip A] [-loc L] [-colo C]
//              [-warp W] [-body TEXT] [-status N] [-egress ADDR]
//              [-cert FILE -key FILE]
//
// An empty field leaves its line out; -body replaces the whole page. With
// -egress the page tells what the service tells a client: "ip" is the
// address the request came from, and "warp" is "on" only for requests from
// the egress address (the service's side of the tunnel), "off" for any
// other. With -cert and -key (PEM) every listener speaks HTTPS.
//
// On start it prints "listening ADDR:PORT" for each listener, then one line
// per request: "request METHOD PATH host=HOST from=ADDR". Each connection is
// served on a thread of its own. SIGINT or SIGTERM end it.
#include <arpa/inet.h>
#include <gnutls/gnutls.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/flags.h"
#include "common/text.h"
#include "common/unique_fd.h"

using namespace ostrel;

namespace {

constexpr int kHeadLimitMs = 2000;

struct Page {
  std::string ip, loc, colo, warp, body, egress;
  long long status = 200;
};

std::string traceBody(const Page& page, const std::string& host, const std::string& from) {
  if (!page.body.empty()) return page.body;
  std::string ip = page.egress.empty() ? page.ip : from;
  std::string warp = page.egress.empty() ? page.warp : (from == page.egress ? "on" : "off");
  std::string out = "fl=17f0\nh=" + host + "\n";
  if (!ip.empty()) out += "ip=" + ip + "\n";
  out += "ts=1700000000.000\nvisit_scheme=http\nuag=curl\n";
  if (!page.colo.empty()) out += "colo=" + page.colo + "\n";
  out += "sliver=none\nhttp=http/1.1\n";
  if (!page.loc.empty()) out += "loc=" + page.loc + "\n";
  out += "tls=off\nsni=off\n";
  if (!warp.empty()) out += "warp=" + warp + "\n";
  out += "gateway=off\nrbi=off\nkex=none\n";
  return out;
}

// One accepted connection, plain or TLS.
class Conn {
 public:
  Conn(UniqueFd fd, gnutls_certificate_credentials_t creds) : fd_(std::move(fd)) {
    if (!creds) return;
    gnutls_init(&tls_, GNUTLS_SERVER);
    gnutls_set_default_priority(tls_);
    gnutls_credentials_set(tls_, GNUTLS_CRD_CERTIFICATE, creds);
    gnutls_transport_set_int(tls_, fd_.get());
    gnutls_handshake_set_timeout(tls_, kHeadLimitMs);
  }
  ~Conn() {
    if (tls_) gnutls_deinit(tls_);
  }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  bool handshake() {
    if (!tls_) return true;
    int rc;
    do rc = gnutls_handshake(tls_);
    while (rc < 0 && !gnutls_error_is_fatal(rc));
    return rc >= 0;
  }
  // Bytes read, 0 at the end, < 0 on failure or when nothing came in time.
  ssize_t read(char* buf, size_t n, int timeoutMs) {
    if (!tls_ || gnutls_record_check_pending(tls_) == 0) {
      pollfd p{fd_.get(), POLLIN, 0};
      if (poll(&p, 1, timeoutMs) <= 0) return -1;
    }
    if (!tls_) return recv(fd_.get(), buf, n, 0);
    ssize_t got;
    do got = gnutls_record_recv(tls_, buf, n);
    while (got == GNUTLS_E_AGAIN || got == GNUTLS_E_INTERRUPTED);
    return got;
  }
  bool write(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = tls_ ? gnutls_record_send(tls_, data.data(), data.size())
                       : send(fd_.get(), data.data(), data.size(), MSG_NOSIGNAL);
      if (tls_ && (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED)) continue;
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    if (tls_) gnutls_bye(tls_, GNUTLS_SHUT_WR);
    return true;
  }

 private:
  UniqueFd fd_;
  gnutls_session_t tls_ = nullptr;
};

// The request head, read for at most two seconds; empty when none came.
std::string readHead(Conn& conn) {
  std::string head;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kHeadLimitMs);
  char buf[4096];
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 16384) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    ssize_t n = conn.read(buf, sizeof buf, static_cast<int>(left.count()));
    if (n <= 0) break;
    head.append(buf, static_cast<size_t>(n));
  }
  return head;
}

std::string headerValue(const std::string& head, std::string_view name) {
  for (const auto& line : splitLines(head)) {
    size_t colon = line.find(':');
    if (colon != std::string::npos && toLower(line.substr(0, colon)) == name) return trim(line.substr(colon + 1));
  }
  return "";
}

void serve(Conn& conn, const Page& page, const std::string& from) {
  if (!conn.handshake()) return;
  std::string head = readHead(conn);
  auto words = fields(head.substr(0, head.find("\r\n")));
  if (words.size() < 2) return;
  std::string host = headerValue(head, "host");
  std::printf("request %s %s host=%s from=%s\n", words[0].c_str(), words[1].c_str(), host.c_str(), from.c_str());
  std::fflush(stdout);
  bool trace = words[0] == "GET" && words[1] == "/cdn-cgi/trace";
  std::string body = trace ? traceBody(page, host, from) : "not found\n";
  long long status = trace ? page.status : 404;
  conn.write("HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: text/plain\r\nContent-Length: " +
             std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
}

// "A.B.C.D" of an IPv4 peer, or the IPv6 text (a mapped IPv4 address as
// IPv4).
std::string peerText(const sockaddr_storage& ss) {
  char text[INET6_ADDRSTRLEN] = "";
  if (ss.ss_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(ss).sin_addr, text, sizeof text);
  } else {
    const auto& sin6 = reinterpret_cast<const sockaddr_in6&>(ss);
    if (IN6_IS_ADDR_V4MAPPED(&sin6.sin6_addr))
      inet_ntop(AF_INET, reinterpret_cast<const uint8_t*>(&sin6.sin6_addr) + 12, text, sizeof text);
    else
      inet_ntop(AF_INET6, &sin6.sin6_addr, text, sizeof text);
  }
  return text;
}

struct Listener {
  UniqueFd fd;
  std::string text;   // the bound address
  bool badAddress = false;
};

// A listening socket on "host:port" ("[v6]:port" for IPv6).
Listener listenOn(const std::string& text) {
  Listener bad{UniqueFd(), "", true};
  size_t colon = text.rfind(':');
  if (colon == std::string::npos) return bad;
  auto port = parseUint(text.substr(colon + 1));
  if (!port || *port > 65535) return bad;
  std::string host = text.substr(0, colon);
  bool v6 = host.starts_with("[") && host.ends_with("]");
  if (v6) host = host.substr(1, host.size() - 2);
  sockaddr_storage ss{};
  socklen_t len;
  if (v6) {
    auto& sin6 = reinterpret_cast<sockaddr_in6&>(ss);
    sin6.sin6_family = AF_INET6;
    sin6.sin6_port = htons(static_cast<uint16_t>(*port));
    if (inet_pton(AF_INET6, host.c_str(), &sin6.sin6_addr) != 1) return bad;
    len = sizeof sin6;
  } else {
    auto& sin = reinterpret_cast<sockaddr_in&>(ss);
    sin.sin_family = AF_INET;
    sin.sin_port = htons(static_cast<uint16_t>(*port));
    if (inet_pton(AF_INET, host.c_str(), &sin.sin_addr) != 1) return bad;
    len = sizeof sin;
  }
  UniqueFd sock(socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  int one = 1;
  setsockopt(sock.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (!sock || bind(sock.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(sock.get(), 64) != 0 ||
      getsockname(sock.get(), reinterpret_cast<sockaddr*>(&ss), &len) != 0)
    return {};  // errno tells why
  uint16_t bound = ntohs(v6 ? reinterpret_cast<sockaddr_in6&>(ss).sin6_port : reinterpret_cast<sockaddr_in&>(ss).sin_port);
  std::string shown = v6 ? "[" + host + "]" : host;
  return {std::move(sock), shown + ":" + std::to_string(bound), false};
}

}  // namespace

int main(int argc, char** argv) {
  Page page;
  std::string listen, cert, key;
  FlagSet flags("trace_peer");
  flags.addString("listen", &listen, "127.0.0.1:0", "addresses to listen on, comma-separated");
  flags.addString("ip", &page.ip, "203.0.113.7", "value of ip (empty: no line)");
  flags.addString("loc", &page.loc, "US", "value of loc (empty: no line)");
  flags.addString("colo", &page.colo, "SJC", "value of colo (empty: no line)");
  flags.addString("warp", &page.warp, "on", "value of warp (empty: no line)");
  flags.addString("body", &page.body, "", "the whole page instead of the fields");
  flags.addInt("status", &page.status, 200, "HTTP status of the trace page");
  flags.addString("egress", &page.egress, "",
                  "the service's egress address: ip is the client's address, warp on only from this one");
  flags.addString("cert", &cert, "", "PEM certificate chain: serve HTTPS");
  flags.addString("key", &key, "", "PEM private key of the certificate");
  auto parsed = flags.parse(std::vector<std::string>(argv + 1, argv + argc));
  if (parsed.outcome != FlagSet::Outcome::Parsed) {
    std::fprintf(stderr, "%s\n", parsed.outcome == FlagSet::Outcome::Help ? flags.usage().c_str() : parsed.error.c_str());
    return 2;
  }

  gnutls_certificate_credentials_t creds = nullptr;
  if (!cert.empty()) {
    gnutls_certificate_allocate_credentials(&creds);
    if (int rc = gnutls_certificate_set_x509_key_file(creds, cert.c_str(), key.c_str(), GNUTLS_X509_FMT_PEM); rc < 0) {
      std::fprintf(stderr, "trace_peer: load %s: %s\n", cert.c_str(), gnutls_strerror(rc));
      return 1;
    }
  }

  std::vector<UniqueFd> listeners;
  std::vector<std::string> shown;
  for (const auto& address : split(listen, ',')) {
    Listener l = listenOn(address);
    if (l.badAddress) {
      std::fprintf(stderr, "trace_peer: bad -listen %s\n", address.c_str());
      return 2;
    }
    if (!l.fd) {
      std::fprintf(stderr, "trace_peer: listen %s: %s\n", address.c_str(), std::strerror(errno));
      return 1;
    }
    listeners.push_back(std::move(l.fd));
    shown.push_back(std::move(l.text));
  }

  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  sigprocmask(SIG_BLOCK, &stop, nullptr);
  UniqueFd signals(signalfd(-1, &stop, SFD_CLOEXEC));

  for (const auto& text : shown) std::printf("listening %s\n", text.c_str());
  std::fflush(stdout);

  std::vector<pollfd> waits;
  for (const auto& l : listeners) waits.push_back({l.get(), POLLIN, 0});
  waits.push_back({signals.get(), POLLIN, 0});
  for (;;) {
    if (poll(waits.data(), waits.size(), -1) < 0 && errno != EINTR) return 1;
    if (waits.back().revents) return 0;
    for (size_t i = 0; i + 1 < waits.size(); ++i) {
      if (!(waits[i].revents & POLLIN)) continue;
      sockaddr_storage from{};
      socklen_t len = sizeof from;
      UniqueFd fd(accept4(waits[i].fd, reinterpret_cast<sockaddr*>(&from), &len, SOCK_CLOEXEC));
      if (!fd) continue;
      std::thread([conn = std::make_shared<Conn>(std::move(fd), creds), &page, peer = peerText(from)] {
        serve(*conn, page, peer);
      }).detach();
    }
  }
}
