// A packet device of the operating system (utun on macOS, a TUN device on
// Linux) as the engine sees it: batches of IP packets, read at an offset the
// caller keeps free in front of each (room for a transport's prefix), in the
// manner of wireguard-go's TUN device. The device's own header (utun's
// address family, Linux's packet information or virtio-net header) never
// lands in the caller's buffers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <stop_token>
#include <string>

#include "common/result.h"

namespace ostrel::engine {

// Error codes of TunDevice calls.
enum TunDeviceErrorCode {
  kDeviceClosed = 2001,   // close() was called; every later call fails too
  kDeviceStopped = 2002,  // the reader's stop was requested; the device goes on
};

class TunDevice {
 public:
  virtual ~TunDevice() = default;

  // Blocks until at least one packet has arrived and reads up to bufs.size()
  // of them: packet i lands in bufs[i] from offset on, its length in
  // sizes[i]. Returns the number of packets. A packet that the device must
  // split (a segmentation-offload one) into more than the buffers offered
  // is kept: the next read returns the rest first. A stop request ends the
  // wait with kDeviceStopped, close() with kDeviceClosed; neither consumes
  // a packet. One reader at a time.
  virtual Result<size_t> read(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes, size_t offset,
                              std::stop_token stop) = 0;

  // Writes the packets in order; a device may hand consecutive segments of
  // one flow to the system as one. Returns the number written. Safe from
  // several threads at once.
  virtual Result<size_t> write(std::span<const std::span<const uint8_t>> packets) = 0;

  // How many buffers a read should offer: a segmentation-offload packet of
  // 64 KiB splits into some fifty packets of a 1280-byte MTU.
  virtual size_t batchSize() const = 0;

  virtual int mtu() const = 0;
  virtual const std::string& name() const = 0;

  // Wakes every blocked reader (which fails with kDeviceClosed) and removes
  // the device with its addresses. Idempotent; safe from any thread,
  // concurrently with read() and write().
  virtual void close() = 0;
};

}  // namespace ostrel::engine
