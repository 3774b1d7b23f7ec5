// Packet path of one established connection, three tasks:
//   TUN-to-tunnel: a batch of NetBuffer buffers, held for the pump's life ->
//     one device read of up to a batch of packets at byte 1 (under readMu)
//     -> IpConnection::writePacket for each with 1 byte of headroom for the
//     context id, all but the last marked "more", so that the transport's
//     I/O thread is woken once per batch -> an ICMP answer, if any, offered
//     to the injection queue (never waits);
//   tunnel-to-TUN: IpConnection::readPackets (views, no copy) -> one device
//     write of the batch, which a device with offloads coalesces;
//   ICMP injector: injection queue -> device write.
// No lock is taken per packet: readMu once per batch, the rings of the
// transports are lock-free while they neither run empty nor fill up.
// The device takes concurrent writes; reads are serialised by readMu, held by
// the loop for its whole life, so a reader left over from an ended
// connection finishes before the next connection's first read. A stop on the
// child token (the teardown, or the caller's stop through it) closes the
// connection, which ends both pumps. Everything a task touches is shared
// with it, so a task still running past the grace uses nothing freed.
#include "engine/api/maintain_tunnel.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "common/event.h"
#include "common/service.h"
#include "common/text.h"
#include "engine/api/net_buffer.h"
#include "engine/config/engine_log.h"
#include "engine/connectip/packet.h"

namespace ostrel::engine {

Result<void> sleepCtx(std::stop_token stop, std::chrono::nanoseconds d) {
  if (d > std::chrono::nanoseconds::zero()) {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    cv.wait_for(lock, stop, d, [] { return false; });
  }
  if (stop.stop_requested()) return Error("context canceled");
  return {};
}

namespace {

// The errors of one connection: the first ends it. Room for two, as many as
// pumps report; a put never waits.
class ErrorQueue {
 public:
  void put(Error e) {
    {
      std::lock_guard lock(mu_);
      if (count_ == slots_.size()) return;
      slots_[count_++] = std::move(e);
    }
    cv_.notify_all();
  }
  // The first error, or the cancellation error when stop comes first (the
  // pumps then end on their own; a teardown never waits for a report).
  Error waitFirst(std::stop_token stop) {
    std::unique_lock lock(mu_);
    if (!cv_.wait(lock, stop, [&] { return count_ > 0; })) return Error("context canceled");
    return slots_[0];
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::array<Error, 2> slots_;
  size_t count_ = 0;
};

// ICMP answers on their way to the device. Packets are copied into slots
// that keep their capacity, and handed out by swapping, so a warm queue
// allocates nothing.
class IcmpQueue {
 public:
  static constexpr size_t kSlots = 32;

  // False when all slots are taken.
  bool offer(std::span<const uint8_t> packet) {
    {
      std::lock_guard lock(mu_);
      if (count_ == kSlots) return false;
      slots_[(head_ + count_++) % kSlots].assign(packet.begin(), packet.end());
    }
    cv_.notify_one();
    return true;
  }
  // The oldest packet, swapped into out; false once stop is requested.
  bool take(std::vector<uint8_t>& out, std::stop_token stop) {
    std::unique_lock lock(mu_);
    if (!cv_.wait(lock, stop, [&] { return count_ > 0; })) return false;
    out.swap(slots_[head_]);
    head_ = (head_ + 1) % kSlots;
    --count_;
    return true;
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::array<std::vector<uint8_t>, kSlots> slots_;
  size_t head_ = 0, count_ = 0;
};

// What the loop shares with every task it starts, stale ones included.
struct LoopShared {
  LoopShared(std::shared_ptr<TunnelDevice> d, size_t bufferCapacity) : device(std::move(d)), buffers(bufferCapacity) {}
  std::shared_ptr<TunnelDevice> device;
  NetBuffer buffers;
  std::mutex readMu;
};

// One established connection, shared by the loop and its three tasks.
struct Connection {
  std::shared_ptr<LoopShared> loop;
  std::shared_ptr<connectip::IpConnection> conn;
  bool useHTTP2 = false;
  std::stop_source child;
  ErrorQueue errors;
  IcmpQueue icmp;
  std::atomic<int> running{3};
  OneShot done;  // all three tasks have ended

  void taskEnded() {
    if (running.fetch_sub(1) == 1) done.signal();
  }
};

void pumpTunToTunnel(Connection& c) {
  auto token = c.child.get_token();
  NetBuffer& pool = c.loop->buffers;
  TunnelDevice& device = *c.loop->device;
  std::vector<NetBuffer::Buffer> held(std::max<size_t>(1, device.batchSize()));
  std::vector<std::span<uint8_t>> bufs(held.size());
  std::vector<size_t> sizes(held.size());
  for (size_t i = 0; i < held.size(); ++i) bufs[i] = held[i] = pool.Get();
  struct GiveBack {
    NetBuffer& pool;
    std::vector<NetBuffer::Buffer>& held;
    ~GiveBack() {
      for (auto& b : held) pool.Put(std::move(b));
    }
  } giveBack{pool, held};
  while (!token.stop_requested()) {
    auto n = [&] {
      std::lock_guard lock(c.loop->readMu);
      return device.readPackets(bufs, sizes, connectip::kPacketHeadroom, token);
    }();
    if (token.stop_requested()) return;  // the packets, if any, belonged to the ended connection
    if (!n) {
      c.errors.put(n.error().wrap("failed to read from TUN device: "));
      return;
    }
    for (size_t i = 0; i < *n; ++i) {
      auto icmp = c.conn->writePacket(bufs[i], connectip::kPacketHeadroom, sizes[i], i + 1 < *n);
      if (!icmp) {
        if (connectip::isClosedError(icmp.error())) {
          c.errors.put(icmp.error().wrap("connection closed while writing to IP connection: "));
          return;
        }
        logf("Error writing to IP connection: {}, continuing...", icmp.error().message());
        continue;
      }
      if (!icmp->empty() && !c.icmp.offer(*icmp)) logLine("Dropping ICMP packet: injector queue full");
    }
  }
}

void pumpTunnelToTun(Connection& c) {
  std::vector<std::span<const uint8_t>> packets(std::max<size_t>(1, c.loop->device->batchSize()));
  for (;;) {
    auto n = c.conn->readPackets(packets);
    if (!n) {
      // HTTP/2 framing cannot skip a bad capsule; over HTTP/3 only the close
      // error ends the connection, a bad datagram is skipped.
      if (c.useHTTP2 || connectip::isClosedError(n.error())) {
        c.errors.put(n.error().wrap("connection closed while reading from IP connection: "));
        return;
      }
      logf("Error reading from IP connection: {}, continuing...", n.error().message());
      continue;
    }
    if (auto w = c.loop->device->writePackets(std::span(packets).first(*n)); !w) {
      c.errors.put(w.error().wrap("failed to write to TUN device: "));
      return;
    }
  }
}

void injectIcmp(Connection& c) {
  std::vector<uint8_t> packet;
  packet.reserve(connectip::kMaxIcmpAnswer);
  auto token = c.child.get_token();
  while (c.icmp.take(packet, token))
    if (auto w = c.loop->device->writePacket(packet); !w)
      logf("Error writing ICMP to TUN device: {}, continuing...", w.error().message());
}

// The tasks of one connection. Joined once they have ended; a set still
// running after the grace is kept and joined later, or let go at the end.
struct Tasks {
  std::shared_ptr<Connection> shared;
  std::array<std::thread, 3> threads;

  void join() {
    for (auto& t : threads)
      if (t.joinable()) t.join();
  }
  void detach() {
    for (auto& t : threads)
      if (t.joinable()) t.detach();
  }
};

Tasks startTasks(std::shared_ptr<Connection> c) {
  Tasks tasks{c, {}};
  auto run = [c](void (*body)(Connection&)) {
    return std::thread([c, body] {
      body(*c);
      c->taskEnded();
    });
  };
  tasks.threads = {run(injectIcmp), run(pumpTunToTunnel), run(pumpTunnelToTun)};
  return tasks;
}

class TunnelLoop {
 public:
  TunnelLoop(std::stop_token stop, MaintainTunnelConfig cfg)
      : stop_(std::move(stop)),
        cfg_(std::move(cfg)),
        shared_(std::make_shared<LoopShared>(cfg_.Device, size_t(std::max(cfg_.MTU, 0)) + 1)) {}

  ~TunnelLoop() {
    reapStale();
    for (auto& t : stale_) t.detach();  // they hold what they use; the device's close ends them
  }

  void run() {
    while (!stop_.stop_requested()) {
      reapStale();
      if (!cfg_.AlwaysReconnect && !waitForActivity()) continue;
      if (stop_.stop_requested()) return;
      logf("Establishing MASQUE connection to {}", cfg_.Endpoint.toString());
      auto attempt = connect();
      if (!attempt) {
        logf("Failed to connect tunnel: {}", attempt.error().message());
      } else if (attempt->response.statusCode != 200) {
        logf("Tunnel connection failed: {}", attempt->response.status());
        attempt->close();
      } else {
        serve(*attempt);
      }
      if (!sleepCtx(stop_, cfg_.ReconnectDelay)) return;
    }
  }

 private:
  Result<TunnelConnection> connect() {
    if (cfg_.Connect) return cfg_.Connect(stop_);
    return ConnectTunnel(stop_, cfg_.TLSConfig, DefaultQuicConfig(cfg_.KeepalivePeriod, cfg_.InitialPacketSize),
                         service::kConnectURI, cfg_.Endpoint, cfg_.UseHTTP2);
  }

  // One packet of outbound traffic, dropped; false when the cycle starts over.
  bool waitForActivity() {
    logLine("Tunnel idle. Waiting for outbound activity before reconnecting...");
    NetBuffer::Buffer buf = shared_->buffers.Get();
    auto n = cfg_.Device->readPacket(std::span(buf).subspan(connectip::kPacketHeadroom), stop_);
    shared_->buffers.Put(std::move(buf));
    if (stop_.stop_requested()) return false;
    if (!n) {
      logf("Failed to read from TUN device while waiting for activity: {}", n.error().message());
      [[maybe_unused]] auto slept = sleepCtx(stop_, cfg_.ReconnectDelay);
      return false;
    }
    logf("Detected outbound activity ({} bytes). Reconnecting...", *n);
    return true;
  }

  void runHook(const std::string& path, const char* event) const {
    if (path.empty()) return;
    HookEnvMap env = cfg_.HookEnv;
    env["VADRO_EVENT"] = event;
    env["VADRO_ENDPOINT"] = cfg_.Endpoint.toString();
    RunHook(path, env);
  }

  void serve(const TunnelConnection& attempt) {
    logLine("Connected to MASQUE server");
    if (cfg_.OnConnectFunc) cfg_.OnConnectFunc();
    runHook(cfg_.OnConnect, "connect");

    auto c = std::make_shared<Connection>();
    c->loop = shared_;
    c->conn = attempt.connection;
    c->useHTTP2 = cfg_.UseHTTP2;
    // The caller's stop ends the connection; ending the connection closes it.
    std::stop_callback link(stop_, [c] { c->child.request_stop(); });
    std::stop_callback closer(c->child.get_token(), [c] { c->conn->close(); });
    Tasks tasks = startTasks(c);

    Error first = c->errors.waitFirst(stop_);
    if (!stop_.stop_requested()) logf("Tunnel connection lost: {}. Reconnecting...", first.message());
    if (cfg_.OnDisconnectFunc) cfg_.OnDisconnectFunc();
    runHook(cfg_.OnDisconnect, "disconnect");

    c->child.request_stop();
    c->conn->close();
    if (c->done.waitFor(cfg_.TeardownGrace)) {
      tasks.join();
    } else {
      logf("Pump shutdown grace of {} expired; a stale TUN reader may still be parked (readMu will serialize next "
           "cycle)",
           goDuration(std::chrono::nanoseconds(cfg_.TeardownGrace).count()));
      stale_.push_back(std::move(tasks));
    }
    attempt.close();
  }

  void reapStale() {
    std::erase_if(stale_, [](Tasks& t) {
      if (!t.shared->done.signalled()) return false;
      t.join();
      return true;
    });
  }

  std::stop_token stop_;
  MaintainTunnelConfig cfg_;
  std::shared_ptr<LoopShared> shared_;
  std::vector<Tasks> stale_;
};

}  // namespace

void MaintainTunnel(std::stop_token stop, MaintainTunnelConfig cfg) {
  TunnelLoop loop(std::move(stop), std::move(cfg));
  loop.run();
}

}  // namespace ostrel::engine
