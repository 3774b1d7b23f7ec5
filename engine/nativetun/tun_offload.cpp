/*
 * Implements the virtio-net offloads of a Linux TUN device: the header codec, completion of a
 * partial transport checksum, splitting of a super-segment, and coalescing of a batch for writing.
 * A Splitter is started on one super-segment, then asked for one segment at a time until done();
 * each segment is a copy of the shared headers with lengths, IPv4 identification, TCP sequence
 * number, flags and checksums rewritten. A Coalescer's plan() parses each packet once and links
 * each group's members through next_ in arrival order. It then emits every group as a run of
 * iovecs: a zero header and the packet for a lone one, or a built header followed by references to
 * each member's payload.
 */
#include "engine/nativetun/tun_offload.h"

#include <algorithm>
#include <cstring>

#include "engine/connectip/byte_order.h"
#include "engine/connectip/packet.h"

namespace ostrel::engine::offload {

namespace {

using connectip::get16;
using connectip::get32;
using connectip::internetChecksum;
using connectip::onesSum;
using connectip::put16;
using connectip::put32;

constexpr uint8_t kTcp = 6, kUdp = 17;
constexpr uint8_t kTcpFin = 0x01, kTcpPsh = 0x08, kTcpAck = 0x10, kTcpCwr = 0x80;
constexpr size_t kIpv4Header = 20, kIpv6Header = 40, kTcpHeader = 20, kUdpHeader = 8;


// The packet's two addresses, as they enter the pseudo-header.
std::span<const uint8_t> addresses(std::span<const uint8_t> p) {
  // IPv4 keeps source and destination at bytes 12 to 19, IPv6 at bytes 8 to 39; both pairs are
  // contiguous, so one span covers them.
  return (p[0] >> 4) == 4 ? p.subspan(12, 8) : p.subspan(8, 32);
}

// Addresses and protocol of the pseudo-header; the length is added by the caller.
uint32_t pseudoSum(std::span<const uint8_t> p, uint8_t proto) { return uint32_t(onesSum(addresses(p))) + proto; }

// Sums the transport segment with its checksum field in place, seeded with the pseudo-header and
// the transport length; an intact segment gives 0xffff.
bool checksumHolds(std::span<const uint8_t> p, size_t ipLen, uint8_t proto) {
  uint32_t pseudo = pseudoSum(p, proto) + uint32_t(p.size() - ipLen);
  return onesSum(p.subspan(ipLen), pseudo) == 0xffff;
}

// The field is zeroed first because the header checksum is taken over the header that contains it.
void putIpv4Checksum(uint8_t* ip, size_t ipLen) {
  ip[10] = ip[11] = 0;
  put16(ip + 10, internetChecksum({ip, ipLen}));
}

constexpr std::array<uint8_t, kVnetHeaderSize> kPlainHeader{};

}  // namespace

// The 16-bit fields are copied byte for byte in the machine's order, so nothing is swapped and p
// may have any alignment.
VnetHeader VnetHeader::decode(const uint8_t* p) {
  VnetHeader h;
  h.flags = p[0];
  h.gsoType = p[1];
  std::memcpy(&h.hdrLen, p + 2, 2);
  std::memcpy(&h.gsoSize, p + 4, 2);
  std::memcpy(&h.csumStart, p + 6, 2);
  std::memcpy(&h.csumOffset, p + 8, 2);
  return h;
}

void VnetHeader::encode(uint8_t* p) const {
  p[0] = flags;
  p[1] = gsoType;
  std::memcpy(p + 2, &hdrLen, 2);
  std::memcpy(p + 4, &gsoSize, 2);
  std::memcpy(p + 6, &csumStart, 2);
  std::memcpy(p + 8, &csumOffset, 2);
}

bool completeChecksum(const VnetHeader& h, std::span<uint8_t> packet) {
  // The field lies csumOffset bytes past csumStart; bounding the field's end by the packet size
  // also bounds start.
  size_t start = h.csumStart, at = start + h.csumOffset;
  if (at + 2 > packet.size()) return false;
  // The field already holds the kernel's partial pseudo-header sum, so summing from csumStart to
  // the end over it gives the final checksum.
  uint16_t sum = internetChecksum(std::span<const uint8_t>(packet).subspan(start));
  put16(packet.data() + at, sum == 0 ? 0xffff : sum);  // 0 would mean "no checksum" to UDP
  return true;
}

// ---------------------------------------------------------------- Splitter

bool Splitter::start(const VnetHeader& h, std::span<const uint8_t> p) {
  // Resetting count_ first makes done() true after a failed start, so no segment of a rejected
  // packet is ever taken.
  next_ = count_ = 0;
  if (p.size() < kIpv4Header) return false;
  uint8_t proto;
  if ((p[0] >> 4) == 4) {
    v6_ = false;
    // IHL counts 32-bit words; a value under 5 is rejected by the ipLen_ check below.
    ipLen_ = size_t(p[0] & 0x0f) * 4;
    proto = p[9];
  } else if ((p[0] >> 4) == 6 && p.size() >= kIpv6Header) {
    v6_ = true;
    ipLen_ = kIpv6Header;
    proto = p[6];  // the kernel segments no packet with extension headers in front of TCP or UDP
  } else {
    return false;
  }
  uint8_t type = h.gsoType & ~VnetHeader::kGsoEcn;
  if (type == VnetHeader::kGsoTcpV4 || type == VnetHeader::kGsoTcpV6) {
    // The IP version must agree with the GSO type, and the fixed TCP header must be present before
    // its data-offset byte is read.
    if (proto != kTcp || v6_ != (type == VnetHeader::kGsoTcpV6) || p.size() < ipLen_ + kTcpHeader) return false;
    tcp_ = true;
    headerLen_ = ipLen_ + size_t(p[ipLen_ + 12] >> 4) * 4;
    if (headerLen_ < ipLen_ + kTcpHeader) return false;
  } else if (type == VnetHeader::kGsoUdpL4) {
    if (proto != kUdp) return false;
    tcp_ = false;
    headerLen_ = ipLen_ + kUdpHeader;
  } else {
    return false;
  }
  // gsoSize 0 would divide by zero in the count below.
  if (ipLen_ < kIpv4Header || headerLen_ > p.size() || h.gsoSize == 0) return false;
  packet_ = p;
  segment_ = h.gsoSize;
  payload_ = p.size() - headerLen_;
  // Rounds up: a 3000-byte payload with gsoSize 1240 gives 3 segments of 1240, 1240 and 520 bytes;
  // an empty payload still yields one header-only packet.
  count_ = std::max<size_t>(1, (payload_ + segment_ - 1) / segment_);
  pseudo_ = pseudoSum(p, proto);
  return true;
}

size_t Splitter::next(std::span<uint8_t> out) {
  // next_ advances even when out is too small, so that segment is skipped rather than retried.
  size_t k = next_++;
  size_t skip = k * segment_;
  // The inner min keeps the subtraction from wrapping for a call past the last segment.
  size_t pay = std::min(segment_, payload_ - std::min(skip, payload_));
  size_t size = headerLen_ + pay;
  if (out.size() < size) return 0;
  uint8_t* ip = out.data();
  std::memcpy(ip, packet_.data(), headerLen_);
  std::memcpy(ip + headerLen_, packet_.data() + headerLen_ + skip, pay);
  if (v6_) {
    put16(ip + 4, uint16_t(size - kIpv6Header));
  } else {
    put16(ip + 2, uint16_t(size));
    put16(ip + 4, uint16_t(get16(ip + 4) + k));  // as the kernel numbers the segments it cuts
    putIpv4Checksum(ip, ipLen_);
  }
  uint8_t* l4 = ip + ipLen_;
  size_t l4len = size - ipLen_;
  uint8_t* field;
  if (tcp_) {
    // Each segment's sequence number is the original plus its payload offset: with seq 1000 and
    // gsoSize 1240, segment 2 starts at 3480.
    put32(l4 + 4, uint32_t(get32(l4 + 4) + skip));
    // FIN and PSH stay only on the last segment, CWR only on the first.
    if (k + 1 < count_) l4[13] &= uint8_t(~(kTcpFin | kTcpPsh));
    if (k > 0) l4[13] &= uint8_t(~kTcpCwr);
    field = l4 + 16;
  } else {
    put16(l4 + 4, uint16_t(l4len));
    field = l4 + 6;
  }
  field[0] = field[1] = 0;
  // The pseudo-header needs this segment's own transport length, added here to the
  // addresses-and-protocol part taken in start().
  uint16_t sum = internetChecksum({l4, l4len}, pseudo_ + uint32_t(l4len));
  // A computed UDP checksum of 0 goes out as 0xffff; TCP has no such reserved value.
  put16(field, !tcp_ && sum == 0 ? 0xffff : sum);
  return size;
}

// ---------------------------------------------------------------- Coalescer

Coalescer::Parsed Coalescer::parse(std::span<const uint8_t> p) const {
  // A packet failing any check stays Kind::Single and is written alone.
  Parsed r;
  if (p.size() < kIpv4Header) return r;
  uint8_t proto;
  // The mask 0x3fff covers the more-fragments flag and the fragment offset, so only the
  // don't-fragment bit may be set.
  if ((p[0] >> 4) == 4) {
    // No options, no fragment, the length the header states, and a header
    // checksum that holds: the joined packet's header gets a new one.
    if ((p[0] & 0x0f) != 5 || get16(&p[2]) != p.size() || (get16(&p[6]) & 0x3fff) != 0 ||
        onesSum(p.first(kIpv4Header)) != 0xffff)
      return r;
    r.ipLen = kIpv4Header;
    proto = p[9];
  } else if ((p[0] >> 4) == 6 && p.size() >= kIpv6Header && kIpv6Header + get16(&p[4]) == p.size()) {
    r.v6 = true;
    r.ipLen = kIpv6Header;
    proto = p[6];
  } else {
    return r;
  }
  const uint8_t* l4 = p.data() + r.ipLen;
  if (proto == kTcp && tcp_ && p.size() >= r.ipLen + kTcpHeader) {
    size_t headerLen = r.ipLen + size_t(l4[12] >> 4) * 4;
    uint8_t flags = l4[13];
    // The segment must carry payload, and its flags must be exactly ACK or ACK with PSH; any other
    // flag keeps it alone.
    if (headerLen < r.ipLen + kTcpHeader || headerLen >= p.size() || (flags & ~kTcpPsh) != kTcpAck) return r;
    if (!checksumHolds(p, r.ipLen, kTcp)) return r;
    r.kind = Kind::Tcp;
    r.headerLen = uint16_t(headerLen);
    r.seq = get32(l4 + 4);
    r.push = flags & kTcpPsh;
  } else if (proto == kUdp && udp_ && p.size() > r.ipLen + kUdpHeader) {
    if (get16(l4 + 4) != p.size() - r.ipLen) return r;
    // An IPv4 UDP checksum of 0 means none was sent, so there is nothing to verify; over IPv6
    // every value is verified.
    bool unchecked = !r.v6 && get16(l4 + 6) == 0;
    if (!unchecked && !checksumHolds(p, r.ipLen, kUdp)) return r;
    r.kind = Kind::Udp;
    r.headerLen = uint16_t(r.ipLen + kUdpHeader);
  } else {
    return r;
  }
  r.payload = uint32_t(p.size() - r.headerLen);
  return r;
}

// Same addresses, protocol and ports (a flow whose packets keep their order).
// A packet whose ports cannot be found (behind IPv6 extension headers, or
// in another fragment) counts as of the flow.
bool Coalescer::sameFlow(const Parsed& a, std::span<const uint8_t> pa, std::span<const uint8_t> pb) const {
  if ((pb[0] >> 4) != (pa[0] >> 4) || pb.size() < a.ipLen) return false;
  auto addr = addresses(pa);
  if (std::memcmp(addr.data(), addresses(pb).data(), addr.size()) != 0) return false;
  size_t ports = a.ipLen;
  if (a.v6) {
    // A different IPv6 next header is another flow only when pb's is TCP or UDP; otherwise pb's
    // ports sit behind extension headers.
    if (pa[6] != pb[6]) return pb[6] != kTcp && pb[6] != kUdp;
  } else {
    if (pa[9] != pb[9]) return false;
    // A fragment with a non-zero offset carries no ports, so it counts as of the flow.
    if ((get16(&pb[6]) & 0x1fff) != 0) return true;
    ports = size_t(pb[0] & 0x0f) * 4;  // behind its options
  }
  // The first four transport bytes are the source and destination ports of TCP and UDP alike.
  return pb.size() >= ports + 4 && std::memcmp(pa.data() + a.ipLen, pb.data() + ports, 4) == 0;
}

bool Coalescer::canJoin(const Group& g, const Parsed& q, std::span<const uint8_t> qp) const {
  const Parsed& f = parsed_[g.first];
  std::span<const uint8_t> fp = packets_[g.first];
  if (!g.open || f.kind != q.kind || q.headerLen != f.headerLen || g.count >= kMaxSegments) return false;
  // g.segment is the first member's payload: a later member may be shorter but never longer, and
  // the count and 64 KiB caps bound what the kernel receives.
  if (q.payload > g.segment || f.headerLen + g.payload + q.payload > kMaxSuperPacket) return false;
  // What the joined packet's one header says for all of them.
  if (f.v6 ? std::memcmp(fp.data(), qp.data(), 4) != 0 || fp[7] != qp[7]
           : fp[1] != qp[1] || fp[8] != qp[8] || (fp[6] & 0x40) != (qp[6] & 0x40))
    return false;
  // The joined packet keeps only the first member's TCP header, so the next segment must start
  // where the group's payload ends, with the same acknowledgment number, window and options.
  if (f.kind == Kind::Tcp) {
    const uint8_t *ft = fp.data() + f.ipLen, *qt = qp.data() + f.ipLen;
    size_t options = f.headerLen - f.ipLen - kTcpHeader;
    if (q.seq != g.nextSeq || std::memcmp(ft + 8, qt + 8, 4) != 0 || std::memcmp(ft + 14, qt + 14, 2) != 0 ||
        std::memcmp(ft + kTcpHeader, qt + kTcpHeader, options) != 0)
      return false;
  }
  return true;
}

void Coalescer::closeFlow(std::span<const uint8_t> qp) {
  std::erase_if(open_, [&](uint32_t gi) {
    const Group& g = groups_[gi];
    if (!sameFlow(parsed_[g.first], packets_[g.first], qp)) return false;
    groups_[gi].open = false;
    return true;
  });
}

void Coalescer::plan(std::span<const std::span<const uint8_t>> packets) {
  packets_ = packets;
  parsed_.resize(packets.size());
  next_.assign(packets.size(), UINT32_MAX);
  groups_.clear();
  open_.clear();
  iovs_.clear();
  writes_.clear();
  joined_ = 0;
  for (uint32_t i = 0; i < packets.size(); ++i) {
    std::span<const uint8_t> p = packets[i];
    Parsed& q = parsed_[i];
    q = parse(p);
    if (q.kind != Kind::Single) {
      // closeFlow below leaves at most one open group per flow, so this finds that flow's group if
      // it has one.
      auto it = std::find_if(open_.rbegin(), open_.rend(), [&](uint32_t gi) {
        return sameFlow(parsed_[groups_[gi].first], packets_[groups_[gi].first], p);
      });
      if (it != open_.rend() && canJoin(groups_[*it], q, p)) {
        Group& g = groups_[*it];
        // Linking after the group's last member lets emit() walk the payloads in arrival order.
        next_[g.last] = i;
        g.last = i;
        ++g.count;
        g.payload += q.payload;
        // Example: a group starting at seq 1000 with two 1240-byte members expects 3480 next.
        g.nextSeq += q.payload;
        g.push = q.push;
        ++joined_;
        if (q.push || q.payload < g.segment) {  // nothing may follow it
          g.open = false;
          // std::next(it).base() is the forward iterator to the element it points at.
          open_.erase(std::next(it).base());
        }
        continue;
      }
    }
    if (p.size() >= kIpv4Header) closeFlow(p);  // a later packet of the flow must not overtake this one
    // A PSH segment ends its data, so its group starts closed; a Single packet never takes
    // members.
    bool open = q.kind != Kind::Single && !q.push;
    groups_.push_back({i, i, 1, q.payload, q.payload, q.seq + q.payload, open, q.push});
    if (open) {
      // At most 16 groups stay open; the oldest is closed to make room and is written as it
      // stands.
      if (open_.size() == kOpenGroups) {
        groups_[open_.front()].open = false;
        open_.erase(open_.begin());
      }
      open_.push_back(uint32_t(groups_.size() - 1));
    }
  }
  // One header buffer per group, kept across plans, so it only grows when a batch has more groups
  // than any before.
  headers_.resize(std::max(headers_.size(), groups_.size()));
  for (size_t gi = 0; gi < groups_.size(); ++gi) {
    // Groups are written in the order of their first packets; each write records its range of
    // iovs_.
    writes_.push_back({iovs_.size(), 0});
    emit(groups_[gi]);
    writes_.back().count = iovs_.size() - writes_.back().first;
  }
}

void Coalescer::emit(const Group& g) {
  std::span<const uint8_t> fp = packets_[g.first];
  if (g.count == 1) {
    iovs_.push_back({const_cast<uint8_t*>(kPlainHeader.data()), kVnetHeaderSize});
    iovs_.push_back({const_cast<uint8_t*>(fp.data()), fp.size()});
    return;
  }
  const Parsed& f = parsed_[g.first];
  // The group's index in groups_ picks its buffer; the longest header accepted (40 for IPv6 plus
  // 60 for TCP) fits the 120 bytes after the vnet header.
  uint8_t* header = headers_[size_t(&g - groups_.data())].data();
  uint8_t* ip = header + kVnetHeaderSize;
  std::memcpy(ip, fp.data(), f.headerLen);
  // Example: three IPv4 TCP members with 20-byte TCP headers and 1240-byte payloads give total 40
  // + 3720 = 3760.
  size_t total = f.headerLen + g.payload;
  if (f.v6) {
    put16(ip + 4, uint16_t(total - kIpv6Header));
  } else {
    put16(ip + 2, uint16_t(total));
    putIpv4Checksum(ip, f.ipLen);
  }
  uint8_t* l4 = ip + f.ipLen;
  uint32_t l4len = uint32_t(total - f.ipLen);
  bool tcp = f.kind == Kind::Tcp;
  uint8_t* field;
  if (tcp) {
    // The first member never has PSH (it would have closed the group), so PSH is set when the last
    // one had it.
    if (g.push) l4[13] |= kTcpPsh;
    field = l4 + 16;
  } else {
    put16(l4 + 4, uint16_t(l4len));
    field = l4 + 6;
  }
  // The kernel finishes the checksum from here over the whole payload.
  put16(field, onesSum({}, pseudoSum(fp, tcp ? kTcp : kUdp) + l4len));
  // gsoSize is the first member's payload, which every member but the last carries exactly.
  VnetHeader h;
  h.flags = VnetHeader::kNeedsCsum;
  h.gsoType = tcp ? (f.v6 ? VnetHeader::kGsoTcpV6 : VnetHeader::kGsoTcpV4) : VnetHeader::kGsoUdpL4;
  h.hdrLen = f.headerLen;
  h.gsoSize = uint16_t(g.segment);
  h.csumStart = f.ipLen;
  h.csumOffset = tcp ? 16 : 6;
  h.encode(header);
  iovs_.push_back({header, kVnetHeaderSize + f.headerLen});
  // Each member contributes only its payload; its headers match the first member's in length.
  for (uint32_t m = g.first; m != UINT32_MAX; m = next_[m])
    iovs_.push_back({const_cast<uint8_t*>(packets_[m].data()) + f.headerLen, parsed_[m].payload});
}

}  // namespace ostrel::engine::offload
