// A local stand-in for the service's trace page. GET /cdn-cgi/trace answers
// the "key=value" page with the configured fields; every other path is 404.
//
//   trace_peer [-listen 127.0.0.1:0] [-ip A] [-loc L] [-colo C] [-warp W]
//              [-body TEXT] [-status N]
//
// An empty field leaves its line out; -body replaces the whole page. On start
// it prints "listening 127.0.0.1:PORT", then one line per request:
// "request METHOD PATH host=HOST". SIGINT or SIGTERM end it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "common/flags.h"
#include "common/text.h"
#include "common/unique_fd.h"

using namespace ostrel;

namespace {

struct Page {
  std::string ip, loc, colo, warp, body;
  long long status = 200;
};

std::string traceBody(const Page& page, const std::string& host) {
  if (!page.body.empty()) return page.body;
  std::string out = "fl=17f0\nh=" + host + "\n";
  if (!page.ip.empty()) out += "ip=" + page.ip + "\n";
  out += "ts=1700000000.000\nvisit_scheme=http\nuag=curl\n";
  if (!page.colo.empty()) out += "colo=" + page.colo + "\n";
  out += "sliver=none\nhttp=http/1.1\n";
  if (!page.loc.empty()) out += "loc=" + page.loc + "\n";
  out += "tls=off\nsni=off\n";
  if (!page.warp.empty()) out += "warp=" + page.warp + "\n";
  out += "gateway=off\nrbi=off\nkex=none\n";
  return out;
}

// The request head, read for at most two seconds; empty when none came.
std::string readHead(int fd) {
  std::string head;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  char buf[4096];
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 16384) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    ssize_t n = recv(fd, buf, sizeof buf, 0);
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

void serve(int fd, const Page& page) {
  std::string head = readHead(fd);
  auto words = fields(head.substr(0, head.find("\r\n")));
  if (words.size() < 2) return;
  std::string host = headerValue(head, "host");
  std::printf("request %s %s host=%s\n", words[0].c_str(), words[1].c_str(), host.c_str());
  std::fflush(stdout);
  bool trace = words[0] == "GET" && words[1] == "/cdn-cgi/trace";
  std::string body = trace ? traceBody(page, host) : "not found\n";
  long long status = trace ? page.status : 404;
  std::string reply = "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: text/plain\r\nContent-Length: " +
                      std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  for (std::string_view rest = reply; !rest.empty();) {
    ssize_t n = send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    rest.remove_prefix(static_cast<size_t>(n));
  }
}

bool parseListen(const std::string& text, sockaddr_in& addr) {
  size_t colon = text.rfind(':');
  if (colon == std::string::npos) return false;
  auto port = parseUint(text.substr(colon + 1));
  if (!port || *port > 65535) return false;
  addr = {};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(*port));
  return inet_pton(AF_INET, text.substr(0, colon).c_str(), &addr.sin_addr) == 1;
}

}  // namespace

int main(int argc, char** argv) {
  Page page;
  std::string listen;
  FlagSet flags("trace_peer");
  flags.addString("listen", &listen, "127.0.0.1:0", "address to listen on");
  flags.addString("ip", &page.ip, "203.0.113.7", "value of ip (empty: no line)");
  flags.addString("loc", &page.loc, "US", "value of loc (empty: no line)");
  flags.addString("colo", &page.colo, "SJC", "value of colo (empty: no line)");
  flags.addString("warp", &page.warp, "on", "value of warp (empty: no line)");
  flags.addString("body", &page.body, "", "the whole page instead of the fields");
  flags.addInt("status", &page.status, 200, "HTTP status of the trace page");
  auto parsed = flags.parse(std::vector<std::string>(argv + 1, argv + argc));
  if (parsed.outcome != FlagSet::Outcome::Parsed) {
    std::fprintf(stderr, "%s\n", parsed.outcome == FlagSet::Outcome::Help ? flags.usage().c_str() : parsed.error.c_str());
    return 2;
  }

  sockaddr_in addr{};
  if (!parseListen(listen, addr)) {
    std::fprintf(stderr, "trace_peer: bad -listen %s\n", listen.c_str());
    return 2;
  }
  UniqueFd sock(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  int one = 1;
  setsockopt(sock.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  socklen_t len = sizeof addr;
  if (!sock || bind(sock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(sock.get(), 64) != 0 ||
      getsockname(sock.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::fprintf(stderr, "trace_peer: listen %s: %s\n", listen.c_str(), std::strerror(errno));
    return 1;
  }

  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  sigprocmask(SIG_BLOCK, &stop, nullptr);
  UniqueFd signals(signalfd(-1, &stop, SFD_CLOEXEC));

  char ip[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &addr.sin_addr, ip, sizeof ip);
  std::printf("listening %s:%u\n", ip, ntohs(addr.sin_port));
  std::fflush(stdout);

  for (;;) {
    pollfd p[2] = {{sock.get(), POLLIN, 0}, {signals.get(), POLLIN, 0}};
    if (poll(p, 2, -1) < 0 && errno != EINTR) return 1;
    if (p[1].revents) return 0;
    if (p[0].revents & POLLIN) {
      UniqueFd conn(accept4(sock.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (conn) serve(conn.get(), page);
    }
  }
}
