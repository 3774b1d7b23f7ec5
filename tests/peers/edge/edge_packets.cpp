/*
 * Builds echo replies for tunnelled packets and runs the edge's TUN device. echoReply swaps source
 * and destination addresses and turns ICMP and ICMPv6 echo requests into replies with fresh
 * checksums; other packets return with only their addresses swapped. EdgeTun owns a utun device
 * and two threads: a reader handing batches of packets to the sink, and a writer draining out_,
 * which write fills under produce_. Teardown stops the reader, closes the queue so the writer
 * ends, then closes the device.
 */
#include "tests/peers/edge/edge_packets.h"

#include <cstring>

#include "engine/connectip/byte_order.h"
#include "engine/connectip/packet.h"

namespace ostrel::edge {

namespace {

// The device's MTU: that of an Ethernet link, as behind a real edge.
constexpr int kEdgeMtu = 1500;

using engine::connectip::put16;

void fixIcmpv6Checksum(Bytes& p) {
  // The ICMPv6 message length follows the 40-byte IPv6 header.
  size_t len = p.size() - 40;
  // The pseudo-header: both addresses (bytes 8 to 40), 32-bit length, three zero bytes, next
  // header 58.
  Bytes pseudo(p.begin() + 8, p.begin() + 40);
  pseudo.insert(pseudo.end(), {uint8_t(len >> 24), uint8_t(len >> 16), uint8_t(len >> 8), uint8_t(len), 0, 0, 0, 58});
  // The checksum field must be zero while summing.
  p[42] = p[43] = 0;
  pseudo.insert(pseudo.end(), p.begin() + 40, p.end());
  put16(&p[42], engine::connectip::internetChecksum(pseudo));
}

}  // namespace

Bytes echoReply(std::span<const uint8_t> packet) {
  Bytes p(packet.begin(), packet.end());
  // The version nibble; anything other than 4 is handled as IPv6.
  if ((p[0] >> 4) == 4) {
    // Swapping addresses leaves the one's-complement sum, and so the IPv4 header checksum,
    // unchanged.
    std::swap_ranges(p.begin() + 12, p.begin() + 16, p.begin() + 16);
    size_t ihl = size_t(p[0] & 0x0f) * 4;
    // Protocol 1 is ICMP and type 8 an echo request; the size check ensures an 8-byte ICMP header.
    if (p[9] == 1 && p.size() >= ihl + 8 && p[ihl] == 8) {
      p[ihl] = 0;  // echo reply
      p[ihl + 2] = p[ihl + 3] = 0;
      put16(&p[ihl + 2], engine::connectip::internetChecksum(std::span(p).subspan(ihl)));
    }
  } else {
    std::swap_ranges(p.begin() + 8, p.begin() + 24, p.begin() + 24);
    // Only ICMPv6 (58) directly after the fixed header is handled; type 128 becomes reply 129.
    if (p[6] == 58 && p.size() >= 48 && p[40] == 128) {
      p[40] = 129;
      fixIcmpv6Checksum(p);
    }
  }
  return p;
}

Result<std::unique_ptr<EdgeTun>> EdgeTun::open(const std::string& name, Sink sink) {
  std::unique_ptr<EdgeTun> t(new EdgeTun);
  auto device = engine::UtunDevice::create(name, kEdgeMtu);
  if (!device) return device.error();
  t->device_ = std::move(*device);
  t->sink_ = std::move(sink);
  // Both threads capture the raw pointer; the destructor joins them before the object is freed.
  t->reader_ = std::jthread([raw = t.get()](std::stop_token stop) { raw->readLoop(stop); });
  t->writer_ = std::thread([raw = t.get()] { raw->writeLoop(); });
  return t;
}

EdgeTun::~EdgeTun() {
  // The reader stops first so the sink is not called during teardown.
  reader_.request_stop();
  if (reader_.joinable()) reader_.join();
  out_.close(Error("edge stopping"));
  if (writer_.joinable()) writer_.join();
  device_->close();
}

void EdgeTun::readLoop(std::stop_token stop) {
  const size_t batch = device_->batchSize();
  std::vector<Bytes> storage(batch, Bytes(kSlotSize));
  std::vector<std::span<uint8_t>> bufs(storage.begin(), storage.end());
  std::vector<size_t> sizes(batch);
  std::vector<std::span<const uint8_t>> packets(batch);
  for (;;) {
    auto n = device_->read(bufs, sizes, 0, stop);
    if (!n) {
      // Stop and close end the loop; other read errors are retried.
      if (n.error().code() == engine::kDeviceStopped || n.error().code() == engine::kDeviceClosed) return;
      continue;
    }
    for (size_t i = 0; i < *n; ++i) packets[i] = bufs[i].first(sizes[i]);
    sink_(std::span(packets).first(*n));
  }
}

void EdgeTun::writeLoop() {
  std::vector<std::span<const uint8_t>> packets(device_->batchSize());
  for (;;) {
    auto n = out_.nextBatch(packets);
    if (!n) return;  // closed
    (void)device_->write(std::span(packets).first(*n));  // what the kernel refuses is lost, as on a wire
  }
}

Result<void> EdgeTun::write(std::span<const uint8_t> packet, bool more) {
  std::lock_guard lock(produce_);
  // The lock serialises producers; a full queue fails at once rather than blocking.
  if (!out_.tryPush({}, packet, !more)) return Error("tun queue full");
  return {};
}

void EdgeTun::flush() { out_.wake(); }

}  // namespace ostrel::edge
