// The utun device. On Linux (the only backend built here) it is a TUN device
// from /dev/net/tun named like macOS's ("utun%d" lets the kernel pick the
// unit), with the 4-byte packet-information header standing in for utun's
// address-family header. The descriptor is non-blocking and every wait polls
// it together with two event descriptors, one for close() and one for a
// reader's stop, so no read outlives the device or takes another device's
// packets.
#pragma once

#include <atomic>
#include <memory>
#include <shared_mutex>
#include <string>

#include "common/unique_fd.h"
#include "engine/nativetun/tun_device.h"

namespace ostrel::engine {

// Bytes in front of every packet on a utun device.
inline constexpr size_t kUtunHeaderOffset = 4;

class UtunDevice final : public TunDevice {
 public:
  // name: "utun" picks the next free unit, "utun7" asks for that one.
  static Result<std::shared_ptr<UtunDevice>> create(const std::string& name, int mtu);
  ~UtunDevice() override;

  Result<size_t> read(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes, size_t offset,
                      std::stop_token stop) override;
  Result<size_t> write(std::span<const std::span<uint8_t>> bufs, size_t offset) override;
  int mtu() const override { return mtu_; }
  const std::string& name() const override { return name_; }
  void close() override;

 private:
  UtunDevice() = default;
  Result<size_t> readOne(std::span<uint8_t> buf, size_t offset, std::stop_token& stop);

  std::string name_;
  int mtu_ = 0;
  UniqueFd fd_, closeWake_, stopWake_;
  std::atomic<bool> closed_{false};
  // Shared by every read and write around its system calls; close() takes it
  // exclusively before the descriptor goes, so none ever uses a stale number.
  std::shared_mutex fdMu_;
};

}  // namespace ostrel::engine
