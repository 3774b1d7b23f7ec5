// What the test edge does with tunnelled packets, whatever carries them: it
// answers them itself (addresses swapped, ICMP echo requests turned into
// replies) or hands them to a TUN device of its own: the engine's Linux
// device, with its offloads, so that one system call moves many packets of
// a bulk transfer each way.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "common/result.h"
#include "engine/nativetun/utun_device.h"
#include "engine/quic/datagram_ring.h"

namespace ostrel::edge {

using Bytes = std::vector<uint8_t>;

// The echo of a checked IP packet.
Bytes echoReply(std::span<const uint8_t> packet);

// The edge's TUN device with a thread that reads it and one that writes it,
// so that neither waits in the system calls of the other or of a
// transport's thread. Packets for the device queue in a ring of fixed slots
// (no allocation per packet); the writer takes what has gathered and writes
// it as one batch.
class EdgeTun {
 public:
  // Packets the kernel routes into the device, a batch at a time, on the
  // reader's thread; the views hold during the call.
  using Sink = std::function<void(std::span<const std::span<const uint8_t>> packets)>;
  // Creates the device (name may hold %d).
  static Result<std::unique_ptr<EdgeTun>> open(const std::string& name, Sink sink);
  ~EdgeTun();

  const std::string& name() const { return device_->name(); }
  // Queues a packet for the device; a full queue drops it, as a router's
  // does. more: another follows at once, so the writer is woken only by a
  // call without it or by flush(). Safe from any thread.
  Result<void> write(std::span<const uint8_t> packet, bool more = false);
  void flush();

 private:
  static constexpr size_t kQueueSlots = 2048;
  static constexpr size_t kSlotSize = 2048;  // a datagram's packet, at most
  EdgeTun() : out_(kQueueSlots, kSlotSize) {}
  void readLoop(std::stop_token stop);
  void writeLoop();

  std::shared_ptr<engine::UtunDevice> device_;
  Sink sink_;
  engine::DatagramRing out_;
  std::mutex produce_;  // the ring takes one producer at a time
  std::jthread reader_;
  std::thread writer_;
};

}  // namespace ostrel::edge
