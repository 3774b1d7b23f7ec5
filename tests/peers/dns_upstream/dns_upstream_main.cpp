// dns_upstream [--ca-out FILE] [--bind IPV4]
// Serves the test answers of answers.h on 127.0.0.1 (or IPV4): plain DNS over UDP and
// TCP on one port, DNS over TLS and DNS over HTTPS (HTTP/2) on two more.
// Prints "ready plain=P dot=P doh=P" when listening and writes the test
// CA's PEM to FILE first. Ends when its standard input closes, so that it
// never outlives the test that started it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "answers.h"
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

int bound(int type, uint16_t port) {
  int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) die("socket");
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = bindAddress;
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

}  // namespace

int main(int argc, char** argv) {
  std::string caOut;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::string(argv[i]) == "--ca-out")
      caOut = argv[++i];
    else if (std::string(argv[i]) == "--bind" && ::inet_pton(AF_INET, argv[++i], &bindAddress) != 1)
      die("bad --bind address");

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
