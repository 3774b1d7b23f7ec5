// The offloads of a Linux TUN device opened with IFF_VNET_HDR and
// TUNSETOFFLOAD. Every packet read from or written to such a device has a
// virtio-net header in front of it, which may say that
//   - the packet stands for several (segmentation offload): a TCP packet of
//     up to 64 KiB whose payload the receiver cuts into pieces of gso_size
//     bytes (TSO), or the same for UDP (USO). Read from the device, such a
//     packet is split here into packets of the device's MTU with headers and
//     checksums of their own (Splitter); on the way in, consecutive segments
//     of one flow are coalesced here into one (Coalescer), which the kernel
//     carries whole or splits again, so that one write moves many;
//   - the transport checksum is left to the receiver (NEEDS_CSUM, the
//     kernel's partial checksum): completed here (completeChecksum).
// Packets that are neither pass as they are, behind a header of zeros.
#pragma once

#include <sys/uio.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace ostrel::engine::offload {

inline constexpr size_t kVnetHeaderSize = 10;
// The largest packet a read returns: an IP packet of 64 KiB at most.
inline constexpr size_t kMaxSuperPacket = 65535;

struct VnetHeader {
  static constexpr uint8_t kNeedsCsum = 1;
  static constexpr uint8_t kGsoNone = 0, kGsoTcpV4 = 1, kGsoTcpV6 = 4, kGsoUdpL4 = 5, kGsoEcn = 0x80;

  uint8_t flags = 0, gsoType = 0;
  uint16_t hdrLen = 0, gsoSize = 0, csumStart = 0, csumOffset = 0;

  // The kernel's byte order: the machine's own, as TUN devices have by default.
  static VnetHeader decode(const uint8_t* p);
  void encode(uint8_t* p) const;
  bool segmented() const { return (gsoType & ~kGsoEcn) != kGsoNone; }
};

// Writes the checksum the kernel left to us into the packet (the sum from
// csumStart to the end, seeded with the partial sum the field holds); false
// when the header points outside the packet.
bool completeChecksum(const VnetHeader& h, std::span<uint8_t> packet);

// The packets a segmentation-offload packet stands for, one after the other.
class Splitter {
 public:
  // Takes the packet (it must stay in place until done()); false when it is
  // no TCP or UDP packet whose segments this can build.
  bool start(const VnetHeader& h, std::span<const uint8_t> packet);
  bool done() const { return next_ >= count_; }
  // The next packet, written to out; its size, or 0 when out cannot hold it
  // (that one is skipped).
  size_t next(std::span<uint8_t> out);

 private:
  std::span<const uint8_t> packet_;
  bool v6_ = false, tcp_ = false;
  size_t ipLen_ = 0, headerLen_ = 0, segment_ = 0, payload_ = 0;
  size_t next_ = 0, count_ = 0;
  uint32_t pseudo_ = 0;  // addresses and protocol of the pseudo-header
};

// Plans the writes of a batch of IP packets: runs of consecutive TCP
// segments of one flow (and with udp, UDP datagrams of one flow and one
// size) become one packet with a segmentation header; all others go alone
// behind a header of zeros. Packets keep their order within each flow.
// Only packets whose checksums hold are joined, so that the kernel, which
// trusts a coalesced packet's payload, never accepts one that was damaged
// on its way. Packets are never changed or copied: a joined packet's new
// headers are built in buffers of the plan, the payloads are referenced.
class Coalescer {
 public:
  Coalescer(bool tcp, bool udp) : tcp_(tcp), udp_(udp) {}

  void plan(std::span<const std::span<const uint8_t>> packets);
  size_t writes() const { return writes_.size(); }
  // The buffers of write i, header first; valid until the next plan().
  std::span<const iovec> write(size_t i) const {
    return std::span(iovs_).subspan(writes_[i].first, writes_[i].count);
  }
  // Packets the plan joined into others (for the statistics of tests).
  size_t joined() const { return joined_; }

 private:
  static constexpr size_t kMaxHeaders = 60 + 60;
  static constexpr size_t kMaxSegments = 64;
  static constexpr size_t kOpenGroups = 16;
  enum class Kind : uint8_t { Single, Tcp, Udp };
  struct Parsed {
    Kind kind = Kind::Single;
    bool v6 = false, push = false;
    uint16_t ipLen = 0, headerLen = 0;
    uint32_t payload = 0, seq = 0;
  };
  struct Group {
    uint32_t first, last, count;
    uint32_t payload, segment, nextSeq;
    bool open, push;
  };
  struct Write {
    size_t first, count;
  };

  Parsed parse(std::span<const uint8_t> p) const;
  bool sameFlow(const Parsed& a, std::span<const uint8_t> pa, std::span<const uint8_t> pb) const;
  bool canJoin(const Group& g, const Parsed& q, std::span<const uint8_t> qp) const;
  void closeFlow(std::span<const uint8_t> qp);
  void emit(const Group& g);

  bool tcp_, udp_;
  std::span<const std::span<const uint8_t>> packets_;
  std::vector<Parsed> parsed_;
  std::vector<uint32_t> next_;  // the group member after each packet
  std::vector<Group> groups_;
  std::vector<uint32_t> open_;  // groups that may still grow
  std::vector<std::array<uint8_t, kVnetHeaderSize + kMaxHeaders>> headers_;
  std::vector<iovec> iovs_;
  std::vector<Write> writes_;
  size_t joined_ = 0;
};

}  // namespace ostrel::engine::offload
