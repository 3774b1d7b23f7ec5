// A packet device of the operating system (utun on macOS, a TUN device on
// Linux) as the engine sees it: batches of IP packets at a header offset,
// the bytes the device keeps in front of each packet (4 for utun and for
// Linux's packet-information header).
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
  // sizes[i]; bufs[i][0, offset) may be overwritten. Returns the number of
  // packets. A stop request ends the wait with kDeviceStopped, close() with
  // kDeviceClosed; neither consumes a packet. One reader at a time.
  virtual Result<size_t> read(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes, size_t offset,
                              std::stop_token stop) = 0;

  // Writes the packets bufs[i][offset, end); bufs[i][0, offset) is room for
  // the device's header, which write fills in. Returns the number written.
  // Safe from several threads at once.
  virtual Result<size_t> write(std::span<const std::span<uint8_t>> bufs, size_t offset) = 0;

  virtual int mtu() const = 0;
  virtual const std::string& name() const = 0;

  // Wakes every blocked reader (which fails with kDeviceClosed) and removes
  // the device with its addresses. Idempotent; safe from any thread,
  // concurrently with read() and write().
  virtual void close() = 0;
};

}  // namespace ostrel::engine
