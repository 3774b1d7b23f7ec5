/*
 * Finds where traffic exits and how far the gateways are. Trace fetches run curl as a child
 * process with only two environment variables, either through the local SOCKS proxy or directly.
 * fetchDirect tries curl by name, then curl against the resolver's address, then in-process
 * libcurl; every route ends in parseTrace or a TraceProbe failure. Latency probes accept numeric
 * addresses only, send one QUIC-shaped UDP datagram and fall back to a TCP connect. probeGateways
 * runs one thread per row and collects each result under its key, and stop tokens pass from
 * ExitProbeOptions into runProcess and the libcurl progress callback.
 */
#include "app/services/exit_probe.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <future>
#include <memory>

#include "app/services/unicode_text.h"
#include "app/services/user_paths.h"
#include "common/ip.h"
#include "common/process.h"
#include "common/text.h"
#include "common/unique_fd.h"
#include "platform/tools.h"

namespace ostrel::app::ExitProbe {

namespace {

using namespace std::chrono_literals;

// curl gives up after 12 s by itself (-m 12); this only catches a curl that
// does not.
constexpr auto kCurlProcessLimit = 15s;
// Serves as both the total and the connect limit of the in-process fetch, so a stalled connect can
// use up the whole 12 s.
constexpr long kURLLoadTimeoutMs = 12000;
// A trace page is a few hundred bytes; anything far larger is not one,
// whether curl or the URL loading fetches it.
constexpr size_t kMaxTraceBody = 1 << 20;
// One message for an over-limit body, whether the child curl's output was cut or collectBody
// refused a chunk.
constexpr const char* kTraceTooLarge = "trace page too large";

// ---------------------------------------------------------------- curl

TraceProbe runCurl(const std::vector<std::string>& args, std::string_view failurePrefix,
                   const ExitProbeOptions& options) {
  // Output and errors are captured apart so standard error can become the failure text;
  // outputLimit caps the captured body at kMaxTraceBody and reports a cut as outputCut.
  RunOptions run;
  run.output = OutputMode::Separate;
  run.timeout = kCurlProcessLimit;
  run.outputLimit = kMaxTraceBody;
  run.stop = options.stop;
  // Exactly these two: no proxy variable of ours may reach the probe.
  run.environment = Environment{"PATH=/usr/bin:/bin:/usr/sbin:/sbin",
                                "HOME=" + (options.home.empty() ? homeFolder() : options.home)};
  // An explicit path in options.curl wins over the tool table lookup.
  std::string curl = options.curl.empty() ? platform::toolPath("curl") : options.curl;
  RunResult r = runProcess(curl, args, run);
  if (!r.started()) return TraceProbe::failure(r.startError);
  if (r.outputCut) return TraceProbe::failure(kTraceTooLarge);
  // Only a successful exit is parsed; any partial output from a failing curl is dropped.
  if (r.success()) return parseTrace(utf8OrEmpty(std::move(r.out)));
  std::string err = trim(utf8OrEmpty(std::move(r.err)));
  if (!err.empty()) return TraceProbe::failure(std::move(err));
  int status = 0;
  // A normal exit gives its exit code and a signal death gives the signal number; with no wait
  // status the number stays 0.
  if (r.waitStatus) status = WIFEXITED(*r.waitStatus) ? WEXITSTATUS(*r.waitStatus) : WTERMSIG(*r.waitStatus);
  // For example, the prefix "curl direct probe failed (" and exit code 7 give "curl direct probe
  // failed (7)".
  return TraceProbe::failure(std::string(failurePrefix) + std::to_string(status) + ")");
}

std::vector<std::string> directArgs() {
  // IPv4 only, a 12 s total and 8 s connect limit, and --noproxy "*" so no proxy setting applies;
  // callers append the URL or a --resolve pair.
  return {"-sS", "-4", "-m", "12", "--connect-timeout", "8", "--noproxy", "*"};
}

// ---------------------------------------------------------------- URL loading

enum URLLoadError { kTransferError = 1, kBadURLError = 2 };

// Lets unique_ptr release the handle on every return path of loadURL.
struct CurlEasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct CurlURLDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// Shared by loadURL and both libcurl callbacks through the user pointer: the body so far, the
// caller's stop token, and whether the size cap ended the transfer.
struct Transfer {
  std::string body;
  std::stop_token stop;
  bool tooLarge = false;
};

// Returning fewer bytes than given makes libcurl abort with a write error, and tooLarge lets
// loadURL tell that abort apart. With 1,048,000 bytes held, a 1,000-byte chunk would reach
// 1,049,000, which is over 1,048,576, so it is refused.
size_t collectBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  if (t->body.size() + n > kMaxTraceBody) {
    t->tooLarge = true;
    return 0;
  }
  t->body.append(data, n);
  return n;
}

// A non-zero return makes libcurl abort the transfer, so a stop request ends the fetch the next
// time libcurl calls this.
int checkStop(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(user)->stop.stop_requested() ? 1 : 0;
}

// Parsing with the URL API first lets a malformed URL be reported as kBadURLError, which
// fetchDirect never replaces with curl's message.
bool wellFormedURL(const std::string& url) {
  std::unique_ptr<CURLU, CurlURLDeleter> u(curl_url());
  return u && curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) == CURLUE_OK;
}

// The body at url, whatever the HTTP status, fetched without any proxy and
// without keeping cookies or a cache.
Result<std::string> loadURL(const std::string& url, std::stop_token stop) {
  if (!wellFormedURL(url)) return Error("bad trace URL", kBadURLError);
  std::unique_ptr<CURL, CurlEasyDeleter> easy(curl_easy_init());
  if (!easy) return Error("curl_easy_init failed", kTransferError);
  // t must outlive curl_easy_perform, because both callbacks hold its address.
  Transfer t{{}, std::move(stop)};
  // Starts empty, so a buffer libcurl never filled falls back to curl_easy_strerror below.
  char errbuf[CURL_ERROR_SIZE] = {};
  CURL* c = easy.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // An empty proxy together with NOPROXY "*" keeps any proxy environment variable from applying.
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  // Only http and https are allowed, for the first request and for every redirect.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, kURLLoadTimeoutMs);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, kURLLoadTimeoutMs);
  // Keeps libcurl from using signals for its timeouts, as needed when several threads may fetch at
  // once.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collectBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, checkStop);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  // Progress callbacks are off by default; turning them on is what makes checkStop run.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  CURLcode rc = curl_easy_perform(c);
  if (rc == CURLE_OK) return std::move(t.body);
  // Checked before the error buffer, since the refused write only surfaces as a generic write
  // error.
  if (t.tooLarge) return Error(kTraceTooLarge, kTransferError);
  return Error(*errbuf ? errbuf : curl_easy_strerror(rc), kTransferError);
}

// ---------------------------------------------------------------- latency

struct AddrInfoDeleter {
  void operator()(addrinfo* a) const { freeaddrinfo(a); }
};
using AddrInfoList = std::unique_ptr<addrinfo, AddrInfoDeleter>;

// AI_NUMERICHOST and AI_NUMERICSERV rule out any DNS lookup: a host name, or an empty host, fails
// and gives null. Callers use only the first result.
AddrInfoList resolveNumeric(const std::string& host, int port, int socktype, int protocol) {
  if (host.find('\0') != std::string::npos) return nullptr;  // getaddrinfo would stop there
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = socktype;
  hints.ai_protocol = protocol;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* list = nullptr;
  if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &list) != 0) return nullptr;
  return AddrInfoList(list);
}

using Clock = std::chrono::steady_clock;

// Rounds sub-millisecond times up to 1, so a success is never 0 and always passes probeGateway's
// check of at least 1.
int elapsedMs(Clock::time_point start) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  return ms < 1 ? 1 : static_cast<int>(ms);
}

// Waits at most timeoutMs for events on fd; the events that came, 0 on none.
short waitFor(int fd, short events, int timeoutMs) {
  pollfd p{fd, events, 0};
  auto deadline = Clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
  for (;;) {
    // The remaining time is recomputed after each EINTR, so interruptions never stretch the total
    // wait; ceil turns 0.4 ms left into a 1 ms poll rather than 0.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    int r = poll(&p, 1, static_cast<int>(std::max<int64_t>(left, 0)));
    if (r > 0) return p.revents;
    // A time-out, or any error other than EINTR, reads as no events.
    if (r == 0 || errno != EINTR) return 0;
  }
}

// 1200 bytes is the smallest datagram QUIC allows for a client Initial.
constexpr size_t kProbeSize = 1200;

// A QUIC version 1 Initial in shape: enough for an edge to answer, nothing
// it could accept.
std::array<uint8_t, kProbeSize> quicProbeDatagram() {
  // Zero-filled, so every byte after the fields set below stays zero.
  std::array<uint8_t, kProbeSize> d{};
  d[0] = 0xC0;                                      // long header, fixed bit, Initial
  d[1] = 0x00, d[2] = 0x00, d[3] = 0x00, d[4] = 0x01;  // version 1
  d[5] = 0x08;                                      // destination connection ID length
  (void)!getrandom(&d[6], 8, 0);                    // the ID: 8 bytes never block once booted
  d[14] = 0x00;                                     // source connection ID length
  d[15] = 0x00;                                     // token length
  d[16] = 0x44, d[17] = 0x4C;                       // length 1100 as a two-byte varint
  d[18] = 0x00, d[19] = 0x00, d[20] = 0x00, d[21] = 0x01;
  return d;
}

// Any result below 1 (only -1 occurs) falls back to TCP, so one row can take up to about twice
// timeoutMs.
int probeGateway(const GatewayTarget& row, int timeoutMs) {
  int ms = measureQuicUdpRtt(row.host, row.port, timeoutMs);
  return ms >= 1 ? ms : measureTcpRtt(row.host, row.port, timeoutMs);
}

}  // namespace

// ---------------------------------------------------------------- trace fetches

TraceProbe fetchViaCurlSocks(int port, const ExitProbeOptions& options) {
  // socks5h has the proxy resolve the host name, so no local lookup is made; --noproxy is left out
  // here because the proxy is the point.
  return runCurl({"-sS", "-m", "12", "--connect-timeout", "8", "-x", "socks5h://127.0.0.1:" + std::to_string(port),
                  options.traceURL},
                 "curl socks5h probe failed (", options);
}

TraceProbe fetchViaCurlDirect(const ExitProbeOptions& options) {
  auto args = directArgs();
  args.push_back(options.traceURL);
  return runCurl(args, "curl direct probe failed (", options);
}

TraceProbe fetchViaCurlDirectIP(const ExitProbeOptions& options) {
  const std::string& ip = options.resolverV4;
  auto args = directArgs();
  args.insert(args.end(), {"--resolve", ip + ":443:" + ip, "https://" + ip + "/cdn-cgi/trace"});
  return runCurl(args, "curl ipv4 probe failed (", options);
}

// Returns the first attempt that fetched. If libcurl then fails in transfer and the first curl
// attempt had an error, that first error is returned; the second attempt's error is never
// reported.
TraceProbe fetchDirect(const ExitProbeOptions& options) {
  TraceProbe first = fetchViaCurlDirect(options);
  if (first.fetched) return first;
  TraceProbe second = fetchViaCurlDirectIP(options);
  if (second.fetched) return second;
  auto body = loadURL(options.traceURL, options.stop);
  if (body) return parseTrace(utf8OrEmpty(std::move(body).value()));
  if (body.error().code() == kTransferError && first.error) return TraceProbe::failure(*first.error);
  return TraceProbe::failure(body.error().message());
}

// ---------------------------------------------------------------- gateways

std::vector<GatewayTarget> gatewayTable(std::string_view nat64Prefix, std::string_view endpointV4) {
  std::string viaNAT64;
  std::string_view prefixAddress = nat64Prefix.substr(0, nat64Prefix.find('/'));
  auto prefix = IpAddress::parse(prefixAddress);
  auto v4 = IpAddress::parse(endpointV4);
  if (prefix && prefix->isV6() && v4 && v4->isV4()) {
    std::array<uint8_t, 16> bytes{};
    std::copy(prefix->bytes(), prefix->bytes() + 12, bytes.begin());
    std::copy(v4->bytes(), v4->bytes() + 4, bytes.begin() + 12);
    viaNAT64 = IpAddress::v6(bytes).toString();
  }
  return {{kDirectGatewayKey, std::string(endpointV4), 443}, {std::string(nat64Prefix), viaNAT64, 443}};
}

std::map<std::string, int> probeGateways(const std::vector<GatewayTarget>& rows, int timeoutMs) {
  std::vector<std::future<int>> pending;
  pending.reserve(rows.size());
  // One std::async thread per row, so the table takes about as long as its slowest row, not the
  // sum of all rows.
  for (const auto& row : rows) pending.push_back(std::async(std::launch::async, probeGateway, row, timeoutMs));
  std::map<std::string, int> latencies;
  // get() waits on the futures in row order; rows sharing a key overwrite each other, so the later
  // row's result wins.
  for (size_t i = 0; i < rows.size(); ++i) latencies[rows[i].key] = pending[i].get();
  return latencies;
}

std::map<std::string, int> probeAllGateways(int timeoutMs, std::string_view nat64Prefix, std::string_view endpointV4) {
  return probeGateways(gatewayTable(nat64Prefix, endpointV4), timeoutMs);
}

// Any datagram that comes back counts as the answer, whatever it holds; only the first resolved
// address is tried, and timing starts just before the send.
int measureQuicUdpRtt(const std::string& host, int port, int timeoutMs) {
  AddrInfoList addrs = resolveNumeric(host, port, SOCK_DGRAM, IPPROTO_UDP);
  if (!addrs) return -1;
  const addrinfo* a = addrs.get();
  UniqueFd sock(socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol));
  if (!sock) return -1;
  auto datagram = quicProbeDatagram();
  auto start = Clock::now();
  if (sendto(sock.get(), datagram.data(), datagram.size(), 0, a->ai_addr, a->ai_addrlen) <= 0) return -1;
  if (!(waitFor(sock.get(), POLLIN, timeoutMs) & POLLIN)) return -1;
  std::array<uint8_t, 2048> answer;
  // Poll has already reported data; MSG_DONTWAIT keeps the read from blocking if none is there
  // after all.
  if (recvfrom(sock.get(), answer.data(), answer.size(), MSG_DONTWAIT, nullptr, nullptr) <= 0) return -1;
  return elapsedMs(start);
}

int measureTcpRtt(const std::string& host, int port, int timeoutMs) {
  AddrInfoList addrs = resolveNumeric(host, port, SOCK_STREAM, IPPROTO_TCP);
  if (!addrs) return -1;
  const addrinfo* a = addrs.get();
  // Non-blocking so that waitFor bounds the connect instead of the system's own connect time-out.
  UniqueFd sock(socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol));
  if (!sock) return -1;
  auto start = Clock::now();
  // An immediate success skips the wait and is timed at once.
  if (connect(sock.get(), a->ai_addr, a->ai_addrlen) != 0) {
    if (errno != EINPROGRESS) return -1;
    if (!(waitFor(sock.get(), POLLOUT, timeoutMs) & POLLOUT)) return -1;
    int err = 0;
    socklen_t len = sizeof err;
    // POLLOUT also fires when the connect fails; SO_ERROR tells a refused or failed connect apart
    // from a completed one.
    if (getsockopt(sock.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) return -1;
  }
  return elapsedMs(start);
}

}  // namespace ostrel::app::ExitProbe
