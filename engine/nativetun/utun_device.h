// The utun device. On Linux (the only backend built here) it is a TUN device
// from /dev/net/tun named like macOS's ("utun%d" lets the kernel pick the
// unit). The descriptor is non-blocking and every wait polls it together
// with two event descriptors, one for close() and one for a reader's stop,
// so no read outlives the device or takes another device's packets.
//
// Two ways of moving packets, chosen when the device is made:
//   offloads (IFF_VNET_HDR with TUNSETOFFLOAD for checksums, TSO and, where
//     the kernel has it, USO): a read may return a TCP super-segment of up
//     to 64 KiB, split here into packets of the MTU; a write coalesces
//     consecutive segments of a flow into one (tun_offload.h). One system
//     call moves some fifty packets of a bulk transfer.
//   plain (the 4-byte packet-information header, which stands in for
//     utun's address-family header): one system call per packet; used when
//     the kernel refuses the offloads, or when asked for.
// Either way the header goes into a buffer of the device (readv, writev),
// so packets are read straight into the caller's buffers and written from
// them, never staged.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "common/unique_fd.h"
#include "engine/nativetun/tun_device.h"
#include "engine/nativetun/tun_offload.h"

namespace ostrel::engine {

// Bytes in front of every packet on a macOS utun device (its address family).
inline constexpr size_t kUtunHeaderOffset = 4;

class UtunDevice final : public TunDevice {
 public:
  // name: "utun" picks the next free unit, "utun7" asks for that one.
  // offloads false: the plain way even where the kernel has offloads.
  static Result<std::shared_ptr<UtunDevice>> create(const std::string& name, int mtu, bool offloads = true);
  ~UtunDevice() override;

  Result<size_t> read(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes, size_t offset,
                      std::stop_token stop) override;
  Result<size_t> write(std::span<const std::span<const uint8_t>> packets) override;
  size_t batchSize() const override { return vnet_ ? 128 : 32; }
  int mtu() const override { return mtu_; }
  const std::string& name() const override { return name_; }
  void close() override;

  // Whether the kernel took the offloads (TCP, and also UDP).
  bool offloads() const { return vnet_; }
  bool udpOffload() const { return uso_; }
  // Super-segments that reads split, and packets that writes joined into
  // others, in all.
  uint64_t split() const { return split_.load(std::memory_order_relaxed); }
  uint64_t coalesced() const { return coalesced_.load(std::memory_order_relaxed); }

 private:
  UtunDevice() : coalescer_(true, false) {}
  Result<void> open(const std::string& wanted, bool offloads);
  // Takes one packet from the descriptor; false when none is queued. A
  // packet lands in buf at offset with its size in size; a super-segment
  // goes to splitter_ (more_ set, size 0); one that cannot be used is
  // dropped (size 0).
  Result<bool> receive(std::span<uint8_t> buf, size_t offset, size_t& size);
  size_t takeSplit(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes, size_t offset, size_t count);
  Result<size_t> writePlain(std::span<const std::span<const uint8_t>> packets);
  Result<size_t> writeOffloaded(std::span<const std::span<const uint8_t>> packets);

  std::string name_;
  int mtu_ = 0;
  bool vnet_ = false, uso_ = false;
  UniqueFd fd_, closeWake_, stopWake_;
  std::atomic<bool> closed_{false};
  // Shared by every read and write around its system calls; close() takes it
  // exclusively before the descriptor goes, so none ever uses a stale number.
  std::shared_mutex fdMu_;

  // The reader's: the header of the packet read, the part of a super-segment
  // that did not fit the caller's buffer, and what is left of its packets.
  uint8_t header_[offload::kVnetHeaderSize] = {};
  std::vector<uint8_t> spill_;
  offload::Splitter splitter_;
  bool more_ = false;
  std::atomic<uint64_t> split_{0};

  std::mutex writeMu_;  // the writers' plan
  offload::Coalescer coalescer_;
  std::atomic<uint64_t> coalesced_{0};
};

}  // namespace ostrel::engine
