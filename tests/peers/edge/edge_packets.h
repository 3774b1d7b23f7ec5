// What the test edge does with tunnelled packets, whatever carries them: it
// answers them itself (addresses swapped, ICMP echo requests turned into
// replies) or hands them to a TUN device of its own (Linux /dev/net/tun,
// with the 4-byte packet-information header).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "common/result.h"
#include "common/unique_fd.h"

namespace ostrel::edge {

using Bytes = std::vector<uint8_t>;

// The echo of a checked IP packet.
Bytes echoReply(std::span<const uint8_t> packet);

class EdgeTun {
 public:
  using Sink = std::function<void(std::span<const uint8_t> packet)>;
  // Creates the device (name may hold %d); packets the kernel routes into it
  // go to sink, from a reader thread of its own.
  static Result<std::unique_ptr<EdgeTun>> open(const std::string& name, Sink sink);
  ~EdgeTun();

  const std::string& name() const { return name_; }
  Result<void> write(std::span<const uint8_t> packet);

 private:
  EdgeTun() = default;
  void readLoop();

  UniqueFd fd_, stop_;
  std::string name_;
  Sink sink_;
  std::thread reader_;
};

}  // namespace ostrel::edge
