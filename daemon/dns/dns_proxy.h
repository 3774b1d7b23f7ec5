// The embedded DNS forwarding proxy. It listens on one address over UDP and
// TCP and sends each query to its upstream, or names under the mesh VPN's
// suffix to the mesh resolver. A request handler may wrap the resolution
// and edit the answer before it is sent.
//
// A few I/O threads serve it, each with an io_context of its own: its own UDP
// socket on the listen address (SO_REUSEPORT; the kernel hands each
// datagram to one of them at random), its own upstreams (sockets and
// connection pools), the handlers' coroutines of its queries. TCP connections are accepted on the
// first thread and handed round the others. Nothing on the query path is
// shared between threads but the bootstrap cache and what the handler
// touches. DoH transfers run on curl's own thread; blocking work of a
// handler goes to a small pool (offload).
//
// Per query: parse (FORMERR when that fails), handler or resolve (SERVFAIL
// when the upstream fails or times out), the client's ID back on the answer,
// over UDP cut to the client's payload limit with TC set. Beyond
// maxInflight queries at once a query is answered SERVFAIL at once, so a
// silent upstream cannot make the proxy grow without bound.
//
// Queries in flight are bounded in bytes too, whichever their transport: a
// query holds its bytes, as received and as sent on, and what they decode
// to, and then the same of its answer until the answer has gone out. The
// first kQueryAllowance bytes are its own (bounded by maxInflight), the
// rest it borrows from inflightBudget, shared by all; a query that finds no
// room is answered SERVFAIL at once (from its question alone; one that has
// none is dropped), an answer that finds none is answered SERVFAIL. So a
// flood of big datagrams holds at most the budget, and small queries from
// others are still served from their own allowances.
//
// TCP clients are bounded each and all together, so that some that abuse
// it cannot keep the others out: at most maxTcpConnections are served at
// once (a newcomer takes the place of the one quiet longest, see
// ConnectionCap); a connection reads no further query while kMaxPipelined
// of its queries wait for their answers to go out or kTcpAnswerAllowance
// bytes of answers wait for its client; answers beyond that, and a query
// longer than kTcpInitialBuffer, borrow from tcpBudget, shared by all, and
// one that finds no room ends its connection; and a connection is closed
// when it has kept the proxy waiting for tcpIdleTimeout: for its next
// query, or for its client to take an answer.
#pragma once

#include <asio.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/byte_budget.h"
#include "common/connection_cap.h"
#include "common/result.h"
#include "common/service.h"
#include "daemon/dns/async.h"
#include "daemon/dns/dns_message.h"
#include "daemon/dns/upstream.h"

namespace ostrel::daemon::dns {

class BootstrapResolver;
class DnsProxy;
// What one query in flight holds: kQueryAllowance of its own, the rest
// borrowed from the budget all queries share.
using InflightHold = ByteBudget::Hold;

enum class Transport { Udp, Tcp };

// One query on its way through the proxy.
struct DnsContext {
  Message query;
  std::optional<Message> response;  // set by resolve()
  Transport transport = Transport::Udp;
  asio::ip::address client;
  size_t worker = 0;  // the I/O thread it runs on
  InflightHold* hold = nullptr;  // what it holds of the proxy's bytes; resolve() adds the answer
};

using RequestHandler = std::function<asio::awaitable<Result<void>>(DnsProxy&, DnsContext&)>;

struct ProxyConfig {
  asio::ip::address listenAddress = asio::ip::address_v4::loopback();
  uint16_t listenPort = 53;
  std::string upstream;  // an address form of upstream.h
  UpstreamOptions upstreamOptions;

  asio::ip::udp::endpoint bootstrap{asio::ip::make_address(service::kBootstrapResolver), 53};
  Duration bootstrapTimeout{5000};

  std::string meshSuffix = service::kMeshDNSSuffix;
  std::string meshResolver = service::kMeshResolver;
  Duration meshTimeout{2000};

  Duration tcpIdleTimeout{10000};
  // Lowered to a quarter of the descriptors this process may open: the
  // rest stay for UDP, upstreams, the control socket and the daemon's files.
  size_t maxTcpConnections = 256;
  Duration tcpShedAfter{1000};  // quiet this long, a connection may be shed at the cap
  // What TCP connections borrow together beyond their own bytes, for long
  // queries and for answers their clients have not taken.
  size_t tcpBudget = 4 * 1024 * 1024;
  RequestHandler handler;  // none: plain forwarding

  size_t threads = 0;        // I/O threads; 0: one per core, at most kMaxProxyThreads
  size_t maxInflight = 4096;  // queries at once, shared out among the threads
  // What queries in flight and their answers borrow together beyond
  // kQueryAllowance each.
  size_t inflightBudget = 4 * 1024 * 1024;
};

inline constexpr size_t kMaxProxyThreads = 4;
// Queries of one TCP connection read and not yet answered to its client.
inline constexpr int kMaxPipelined = 64;
// Bytes of answers a TCP connection holds for its client on its own.
inline constexpr size_t kTcpAnswerAllowance = 16 * 1024;
// Bytes a query in flight and its answer hold on their own: a small query
// with an answer of a few records.
inline constexpr size_t kQueryAllowance = 4 * 1024;

// The answer as it goes to the client: the query's ID, and over UDP no
// larger than the client accepts (records dropped, TC set).
std::string finalAnswer(const Message& query, Message& response, Transport transport);

class DnsProxy {
 public:
  // Checks the settings and builds the upstreams; binds nothing yet.
  static Result<std::shared_ptr<DnsProxy>> create(ProxyConfig config);
  ~DnsProxy();
  DnsProxy(const DnsProxy&) = delete;
  DnsProxy& operator=(const DnsProxy&) = delete;

  // Binds UDP and TCP on the listen address and starts serving.
  Result<void> start();
  // Stops listening, lets queries in flight finish until the deadline (at
  // most a second without one), then stops. Idempotent.
  void shutdown(std::optional<Clock::time_point> deadline = std::nullopt);

  // For handlers: sends the query to its upstream (the one of ctx.worker)
  // and sets ctx.response.
  asio::awaitable<Result<void>> resolve(DnsContext& ctx);
  // For handlers: runs blocking work off the proxy's thread and resumes on it.
  asio::awaitable<void> offload(std::function<void()> work);

  // The bound addresses (a listen port of 0 picks free ones: tests).
  asio::ip::udp::endpoint udpEndpoint() const { return udpBound_; }
  asio::ip::tcp::endpoint tcpEndpoint() const { return tcpBound_; }

  size_t threads() const { return workers_.size(); }

  // What TCP clients hold now: connections open (served, waiting for a
  // place or on their way out), and bytes of answers their clients have not
  // taken yet.
  struct TcpLoad {
    size_t connections = 0;
    size_t unwrittenBytes = 0;
  };
  TcpLoad tcpLoad() const { return {tcpConnections_.load(), unwrittenBytes_.load()}; }
  // What queries in flight and their answers hold now, counted as they are
  // held to the bound (own allowances and borrowed bytes together).
  size_t inflightBytes() const { return inflightBytes_.load(); }

  class TcpSession;
  struct Worker;

 private:
  explicit DnsProxy(ProxyConfig config);
  // Answer bytes for one query as received; "" when it gets none. The
  // caller has counted it in flight (admit) and keeps its hold.
  asio::awaitable<std::string> answer(Worker& w, std::string wire, Transport transport, asio::ip::address client,
                                      InflightHold& hold);
  // A query counted in flight on w, with what it holds; or its answer at
  // once: SERVFAIL when too many are in flight or its bytes find no room,
  // FORMERR or nothing for bytes that are no query.
  struct Admission {
    std::optional<std::string> now;
    std::unique_ptr<InflightHold> hold;
  };
  Admission admit(Worker& w, std::string_view wire, Transport transport);
  void release(Worker& w);
  asio::awaitable<void> serveUdp(Worker& w);
  asio::awaitable<void> answerUdp(Worker& w, std::string wire, asio::ip::udp::endpoint from,
                                  std::unique_ptr<InflightHold> hold);
  asio::awaitable<void> serveTcp();
  // A place among the connections served, waited for while there is none;
  // false when the listener closes meanwhile.
  asio::awaitable<bool> admitTcp(const std::shared_ptr<TcpSession>& session);
  // A connection has ended or given its place up: a newcomer waiting for
  // one may try again.
  void tcpPlaceFreed();
  Result<void> bind();
  Result<void> bindUdp(uint16_t port);

  ProxyConfig config_;
  // Before the workers: the connections' places and shares go with them.
  ConnectionCap tcpCap_;
  ByteBudget tcpBudget_;
  ByteBudget inflightBudget_;
  std::atomic<size_t> inflightBytes_{0};
  // Everything bound to an io_context is owned through pointers, so that
  // shutdown can take it down in order: listeners and pooled connections
  // first, then the io_contexts with the coroutine frames they still hold.
  std::vector<std::unique_ptr<Worker>> workers_;
  std::unique_ptr<asio::thread_pool> pool_;
  std::unique_ptr<BootstrapResolver> bootstrap_;
  std::unique_ptr<asio::ip::tcp::acceptor> tcp_;  // on the first worker
  std::unique_ptr<asio::steady_timer> acceptRest_;  // there too: waiting for a place
  asio::ip::udp::endpoint udpBound_;
  asio::ip::tcp::endpoint tcpBound_;
  size_t nextTcpWorker_ = 0;  // first worker only
  std::atomic<size_t> tcpConnections_{0};
  std::atomic<size_t> unwrittenBytes_{0};
  bool started_ = false;
  bool stopped_ = false;
};

}  // namespace ostrel::daemon::dns
