// A client QUIC connection on a UDP socket of its own, driven by one I/O
// thread that alone touches the session (ngtcp2 is not thread-safe).
//
// Packet path:
//   out: a pump copies a datagram into sendQueue() (a slot allocated once);
//        an idle I/O thread is woken through its eventfd; the thread turns
//        queued datagrams into packets while the congestion window allows
//        and sends them in batches (sendmmsg, with UDP segmentation offload).
//   in:  the thread receives in batches (recvmmsg, with UDP GRO) and hands
//        every datagram and stream byte to the handler, on the I/O thread,
//        telling it at the end of each batch (onPacketsReceived).
// A peer whose host answers with ICMP port unreachable (ECONNREFUSED on the
// connected socket) again and again, with nothing from the peer between, is
// gone: the connection ends at once instead of at the idle time-out. So is a
// peer that sends nothing at all for the configured silence limit while our
// packets wait for its answer (a path that drops everything says nothing).
// Each loop turn gives each direction a bounded share, so that a busy sender
// never starves the receiving of ACKs and answers.
// Other threads reach the session only through post(). Timers come from
// ngtcp2's expiry and bound every wait of the thread.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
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

class QuicConnection {
 public:
  // Datagrams queued for sending before the pump waits for room.
  static constexpr size_t kSendQueueSlots = 256;

  // Connects socket to remote, starts the I/O thread and waits for the
  // handshake. The handler is called on the I/O thread and must outlive the
  // connection's close(). Ends early on a stop request ("context canceled").
  static Result<std::unique_ptr<QuicConnection>> dial(UdpSocket socket, const SocketAddress& remote,
                                                      const QuicConfig& config, const QuicTlsConfig& tls,
                                                      QuicSessionHandler& handler, std::stop_token stop);
  ~QuicConnection();
  QuicConnection(const QuicConnection&) = delete;
  QuicConnection& operator=(const QuicConnection&) = delete;

  // Runs fn on the I/O thread; dropped once the connection has ended.
  void post(std::function<void(QuicSession&)> fn);
  // Sends CONNECTION_CLOSE with the application error (unless the
  // connection has ended already), stops the I/O thread and waits for it.
  // Later calls only wait. Not to be called on the I/O thread.
  void close(uint64_t code, std::string_view reason);
  // Closes the socket; the connection must be closed first.
  void closeSocket();

  // Outgoing datagram payloads, taken by the I/O thread in order.
  DatagramRing& sendQueue() { return sendQueue_; }
  // The largest datagram payload that fits a packet now (0 once ended).
  size_t maxDatagramPayload() const { return maxDatagram_.load(std::memory_order_relaxed); }
  // Waits until a datagram payload of n bytes fits (path-MTU discovery may
  // raise the limit after the handshake); false when the connection ends,
  // on a stop request or at the deadline first, and at once when the peer's
  // limits rule out n bytes for good.
  bool waitDatagramPayload(size_t n, std::stop_token stop, std::chrono::steady_clock::time_point deadline);
  // Why the connection ended; nothing while it is up.
  std::optional<Error> closeError() const;
  bool ended() const;
  const SocketAddress& localAddress() const { return local_; }

 private:
  QuicConnection(UdpSocket socket, std::unique_ptr<QuicSession> session, QuicSessionHandler& handler,
                 const QuicConfig& config);
  enum class Sent { Idle, Congested, Blocked, More };
  void run();
  Sent writePackets(SendBatch& tx);
  void receivePackets(RecvBatch& rx);
  void noteRefusals(size_t refusals);
  // The silence clock: started when packets await an answer and nothing
  // came from the peer since; past its deadline the connection ends.
  void noteUnanswered(QuicTime now);
  void checkSilence(QuicTime now);
  QuicTime silenceDeadline() const;
  void runPosted();
  void wake();
  void finish();

  UdpSocket socket_;
  SocketAddress local_;
  std::unique_ptr<QuicSession> session_;  // I/O thread only
  bool heard_ = false;                    // I/O thread: a packet came from the peer
  size_t refusals_ = 0;                   // I/O thread: port unreachables since then
  // I/O thread: since when packets have awaited an answer with nothing
  // from the peer; 0 while nothing waits or the peer was heard since.
  QuicTime unansweredSince_ = 0;
  const QuicTime silenceLimit_;
  QuicSessionHandler& handler_;
  UniqueFd wakeFd_;
  DatagramRing sendQueue_;
  std::atomic<size_t> maxDatagram_{0};
  std::atomic<size_t> datagramCeiling_{0};

  mutable std::mutex mu_;  // guards the fields below
  std::condition_variable_any changed_;
  std::vector<std::function<void(QuicSession&)>> posted_;
  std::optional<std::pair<uint64_t, std::string>> closeRequest_;
  bool handshakeDone_ = false;
  bool ended_ = false;
  std::optional<Error> error_;

  std::mutex joinMu_;
  std::thread thread_;
};

}  // namespace ostrel::engine
