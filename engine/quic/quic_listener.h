// A QUIC server on one UDP socket, for the test edge and the benchmarks:
// one thread serves every connection, told apart by the client's address
// (test clients neither migrate nor share an address). With a stateless
// reset secret in its QuicConfig it answers short-header packets of
// connections it does not know with a stateless reset.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "common/result.h"
#include "common/unique_fd.h"
#include "engine/quic/datagram_ring.h"
#include "engine/quic/quic_config.h"
#include "engine/quic/quic_session.h"
#include "engine/quic/quic_tls.h"
#include "engine/quic/udp_socket.h"

namespace ostrel::engine {

// What the loop thread gives a connection's handler: its session and the
// queue its datagrams go out from (tryPush; the loop never blocks).
struct QuicPeer {
  QuicSession& session;
  DatagramRing& datagrams;
  SocketAddress remote;
};

class QuicListener {
 public:
  static constexpr size_t kPeerDatagramSlots = 1024;
  // Makes the handler of a new connection; it is called on the loop thread,
  // like every handler call, and the handler lives as long as its peer.
  using Accept = std::function<std::unique_ptr<QuicSessionHandler>(QuicPeer& peer)>;

  static Result<std::unique_ptr<QuicListener>> listen(const SocketAddress& local, const QuicConfig& config,
                                                      const QuicTlsConfig& tls, Accept accept);
  // Stops the loop; open connections end without a CONNECTION_CLOSE.
  ~QuicListener();
  QuicListener(const QuicListener&) = delete;
  QuicListener& operator=(const QuicListener&) = delete;

  const SocketAddress& address() const { return socket_.local(); }
  // Runs fn on the loop thread.
  void post(std::function<void()> fn);

 private:
  struct Peer;
  QuicListener(UdpSocket socket, const QuicConfig& config, const QuicTlsConfig& tls, Accept accept);
  void run();
  void receive(std::span<const uint8_t> packet, const SocketAddress& from);
  void sendStatelessReset(std::span<const uint8_t> packet, const SocketAddress& to);
  // True when a peer has more to send than one turn allows.
  bool writeAll(SendBatch& tx);
  QuicTime nextExpiry() const;

  UdpSocket socket_;
  QuicConfig config_;
  QuicTlsConfig tls_;
  Accept accept_;
  UniqueFd wakeFd_;
  std::map<SocketAddress, std::unique_ptr<Peer>> peers_;  // loop thread only

  std::mutex mu_;  // guards posted_ and stop_
  std::vector<std::function<void()>> posted_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace ostrel::engine
