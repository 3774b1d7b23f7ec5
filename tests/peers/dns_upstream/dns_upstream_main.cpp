// dns_upstream [--ca-out FILE] [--bind IPV4]
// Serves the test answers of answers.h on 127.0.0.1 (or IPV4): plain DNS over UDP and
// TCP on one port, DNS over TLS and DNS over HTTPS (HTTP/2) on two more.
// Prints "ready plain=P dot=P doh=P" when listening and writes the test
// CA's PEM to FILE first. Ends when its standard input closes, so that it
// never outlives the test that started it.
//
// dns_upstream [--plain LIST] [--dot LIST] [--doh LIST] [--cert FILE --key FILE]
//              [--hosts FILE] [--until-signal]
// Serves on fixed addresses instead (LIST: comma-separated IPV4:PORT), with
// the given certificate chain and key (PEM) for TLS and the names of a hosts
// file as its answers (answers.h); prints "ready" when listening. With
// --until-signal it ends on SIGINT or SIGTERM, not with its standard input.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "answers.h"
#include "common/flags.h"
#include "doh_server.h"
#include "stream_server.h"
#include "test_ca.h"

using namespace ostrel::peers::dns;

namespace {

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "dns_upstream: %s: %s\n", what, std::strerror(errno));
  std::exit(1);
}

in_addr_t bindAddress = htonl(INADDR_LOOPBACK);

int bound(int type, uint16_t port, in_addr_t address = bindAddress) {
  int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) die("socket");
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = address;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  if (type == SOCK_STREAM && ::listen(fd, 128) != 0) die("listen");
  int room = 1 << 20;  // bursts of queries from the load tests
  if (type == SOCK_DGRAM) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
  return fd;
}

uint16_t portOf(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

void serveUdp(int fd) {
  char buf[65536];
  for (;;) {
    sockaddr_storage from{};
    socklen_t len = sizeof from;
    ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n <= 0) continue;
    Outcome out = respond(std::string_view(buf, static_cast<size_t>(n)), {"udp", ""});
    if (out.action == Action::Drop) continue;
    ::sendto(fd, out.wire.data(), out.wire.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
  }
}

// "IPV4:PORT" -> a socket of type bound there.
int boundAt(int type, const std::string& text) {
  size_t colon = text.rfind(':');
  in_addr a{};
  if (colon == std::string::npos || ::inet_pton(AF_INET, text.substr(0, colon).c_str(), &a) != 1) {
    std::fprintf(stderr, "dns_upstream: bad address %s\n", text.c_str());
    std::exit(2);
  }
  int fd = bound(type, static_cast<uint16_t>(std::atoi(text.c_str() + colon + 1)), a.s_addr);
  if (fd < 0) die(("bind " + text).c_str());
  return fd;
}

std::vector<std::string> list(const std::string& text) {
  std::vector<std::string> out;
  for (size_t pos = 0; pos < text.size();) {
    size_t comma = text.find(',', pos);
    if (comma == std::string::npos) comma = text.size();
    if (comma > pos) out.push_back(text.substr(pos, comma - pos));
    pos = comma + 1;
  }
  return out;
}

// The fixed-address form of the header.
[[noreturn]] void serveFixed(const std::string& plain, const std::string& dot, const std::string& doh,
                             gnutls_certificate_credentials_t cred, bool untilSignal) {
  for (const auto& a : list(plain)) {
    std::thread(serveUdp, boundAt(SOCK_DGRAM, a)).detach();
    std::thread(serveStream, boundAt(SOCK_STREAM, a), nullptr).detach();
  }
  for (const auto& a : list(dot)) std::thread(serveStream, boundAt(SOCK_STREAM, a), cred).detach();
  for (const auto& a : list(doh)) std::thread(serveDoh, boundAt(SOCK_STREAM, a), cred).detach();
  std::printf("ready\n");
  std::fflush(stdout);
  if (untilSignal) {
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    int sig = 0;
    sigwait(&stop, &sig);
  } else {
    char c;
    while (::read(0, &c, 1) > 0) {
    }
  }
  std::_Exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  std::string caOut, bind, plainAt, dotAt, dohAt, certFile, keyFile, hostsFile;
  bool untilSignal = false;
  ostrel::FlagSet flags("dns_upstream");
  flags.addString("ca-out", &caOut, "", "write the test CA's PEM here");
  flags.addString("bind", &bind, "127.0.0.1", "IPv4 address of the free-port listeners");
  flags.addString("plain", &plainAt, "", "fixed addresses for plain DNS (UDP and TCP), comma-separated IPV4:PORT");
  flags.addString("dot", &dotAt, "", "fixed addresses for DNS over TLS");
  flags.addString("doh", &dohAt, "", "fixed addresses for DNS over HTTPS");
  flags.addString("cert", &certFile, "", "PEM certificate chain for TLS instead of the test CA's");
  flags.addString("key", &keyFile, "", "PEM private key of the certificate");
  flags.addString("hosts", &hostsFile, "", "answer from this hosts file");
  flags.addBool("until-signal", &untilSignal, false, "end on SIGINT or SIGTERM, not with standard input");
  auto parsed = flags.parse(std::vector<std::string>(argv + 1, argv + argc));
  if (parsed.outcome != ostrel::FlagSet::Outcome::Parsed) {
    std::fprintf(stderr, "%s\n", parsed.outcome == ostrel::FlagSet::Outcome::Help ? flags.usage().c_str()
                                                                                    : parsed.error.c_str());
    return 2;
  }
  if (::inet_pton(AF_INET, bind.c_str(), &bindAddress) != 1) die("bad --bind address");
  if (!hostsFile.empty() && !loadHosts(hostsFile)) die(("read " + hostsFile).c_str());

  if (!plainAt.empty() || !dotAt.empty() || !dohAt.empty()) {
    if (untilSignal) {
      // Blocked before any thread starts, so that sigwait gets them.
      sigset_t stop;
      sigemptyset(&stop);
      sigaddset(&stop, SIGINT);
      sigaddset(&stop, SIGTERM);
      pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    }
    gnutls_certificate_credentials_t cred = nullptr;
    if (!certFile.empty()) {
      gnutls_certificate_allocate_credentials(&cred);
      if (int rc = gnutls_certificate_set_x509_key_file(cred, certFile.c_str(), keyFile.c_str(), GNUTLS_X509_FMT_PEM);
          rc < 0) {
        std::fprintf(stderr, "dns_upstream: load %s: %s\n", certFile.c_str(), gnutls_strerror(rc));
        return 1;
      }
    } else if (!dotAt.empty() || !dohAt.empty()) {
      cred = makeTestCa().server;
    }
    serveFixed(plainAt, dotAt, dohAt, cred, untilSignal);
  }

  TestCa ca = makeTestCa();
  if (!caOut.empty()) {
    FILE* f = std::fopen(caOut.c_str(), "w");
    if (!f) die("write ca");
    std::fwrite(ca.caPem.data(), 1, ca.caPem.size(), f);
    std::fclose(f);
  }

  int udp = -1, tcp = -1;
  for (int attempt = 0; attempt < 32 && tcp < 0; ++attempt) {
    udp = bound(SOCK_DGRAM, 0);
    if (udp < 0) die("bind udp");
    tcp = bound(SOCK_STREAM, portOf(udp));
    if (tcp < 0) ::close(udp);
  }
  if (tcp < 0) die("bind tcp");
  int dot = bound(SOCK_STREAM, 0), doh = bound(SOCK_STREAM, 0);
  if (dot < 0 || doh < 0) die("bind tls");

  std::thread(serveUdp, udp).detach();
  std::thread(serveStream, tcp, nullptr).detach();
  std::thread(serveStream, dot, ca.server).detach();
  std::thread(serveDoh, doh, ca.server).detach();
  std::printf("ready plain=%u dot=%u doh=%u\n", portOf(udp), portOf(dot), portOf(doh));
  std::fflush(stdout);

  char c;
  while (::read(0, &c, 1) > 0) {
  }
  std::_Exit(0);
}
