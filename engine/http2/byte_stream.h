// A non-blocking byte stream: a TCP connection, or TLS over another stream
// (the tunnel's TLS inside an https proxy's). The owner polls fd() and then
// reads or writes until kWouldBlock.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "common/result.h"
#include "common/unique_fd.h"
#include "engine/http2/dial_context.h"

namespace ostrel::engine::http2 {

class ByteStream {
 public:
  virtual ~ByteStream() = default;
  // Bytes read, 0 at the peer's orderly end, kWouldBlock when none are there.
  virtual Result<size_t> read(std::span<uint8_t> out) = 0;
  // Bytes taken, kWouldBlock when none can be taken now. After kWouldBlock the
  // next write must offer at least the same bytes again.
  virtual Result<size_t> write(std::span<const uint8_t> data) = 0;
  // The descriptor to poll.
  virtual int fd() const = 0;
  // Bytes that read() can return without the descriptor becoming readable.
  virtual bool hasBuffered() const { return false; }
  // What a blocked write waits for (TLS may need to read to write).
  virtual short writeEvents() const { return 0x004; /* POLLOUT */ }
};

class TcpStream : public ByteStream {
 public:
  explicit TcpStream(UniqueFd fd) : fd_(std::move(fd)) {}
  Result<size_t> read(std::span<uint8_t> out) override;
  Result<size_t> write(std::span<const uint8_t> data) override;
  int fd() const override { return fd_.get(); }

 private:
  UniqueFd fd_;
};

// A TCP connection to ip:port (a literal address).
Result<std::unique_ptr<ByteStream>> dialTcp(const std::string& ip, uint16_t port, const DialContext& ctx);
// A TCP connection to host:port, trying each address the resolver gives.
Result<std::unique_ptr<ByteStream>> dialTcpHost(const std::string& host, uint16_t port, const DialContext& ctx);

// Blocking helpers over a non-blocking stream, bounded by ctx.
Result<void> writeFull(ByteStream& s, std::span<const uint8_t> data, const DialContext& ctx);
Result<size_t> readSome(ByteStream& s, std::span<uint8_t> out, const DialContext& ctx);

// Serves bytes read ahead (behind a proxy's answer) before the stream's own.
class PrefixedStream : public ByteStream {
 public:
  PrefixedStream(std::string prefix, std::unique_ptr<ByteStream> inner)
      : prefix_(std::move(prefix)), inner_(std::move(inner)) {}
  Result<size_t> read(std::span<uint8_t> out) override;
  Result<size_t> write(std::span<const uint8_t> data) override { return inner_->write(data); }
  int fd() const override { return inner_->fd(); }
  bool hasBuffered() const override { return !prefix_.empty() || inner_->hasBuffered(); }
  short writeEvents() const override { return inner_->writeEvents(); }

 private:
  std::string prefix_;
  std::unique_ptr<ByteStream> inner_;
};

}  // namespace ostrel::engine::http2
