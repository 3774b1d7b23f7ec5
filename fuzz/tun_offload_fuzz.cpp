// The TUN device's offloads on arbitrary bytes: a virtio-net header and the
// packet behind it as a read returns them (the checksum finished, the
// super-packet split), and a batch of packets from the tunnel peer planned
// into writes, each write then checked as the kernel would take it.
// Input: byte 0 picks the coalescer's offloads (bits 0-1), the size of the
// splitter's buffers (bits 2-3) and whether the packet goes on in a pattern
// up to the largest read (bit 4); bytes 1-10 the header; bytes 11-12 the
// packet's length (big-endian); then the packet; then the batch, as records
// of a flags byte, a big-endian length and the bytes. A record's flags fix
// its lengths (bit 0) and its checksums (bit 1), and bits 2-7 add that many
// segments that follow on from it.
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

#include "engine/connectip/byte_order.h"
#include "engine/connectip/packet.h"
#include "engine/nativetun/tun_offload.h"

using namespace ostrel::engine;
using namespace ostrel::engine::offload;
using connectip::get16;
using connectip::get32;
using connectip::onesSum;
using connectip::put16;
using connectip::put32;
using Packet = std::vector<uint8_t>;

namespace {

#define CHECK(cond)                                                    \
  do {                                                                 \
    if (!(cond)) {                                                     \
      std::fprintf(stderr, "broken: %s (line %d)\n", #cond, __LINE__); \
      std::abort();                                                    \
    }                                                                  \
  } while (0)

constexpr uint8_t kTcp = 6, kUdp = 17;
constexpr uint8_t kFin = 0x01, kPsh = 0x08, kCwr = 0x80;
constexpr size_t kMaxBatch = 256;
// The kernel's bounds on the segmentation header of a write: 64 UDP
// segments at most, and a gso_size of 0xffff means something else.
constexpr size_t kMaxGsoSegments = 64;
constexpr uint16_t kGsoByFrags = 0xffff;

// The layers of a packet as the headers themselves state them, or nullopt
// when they do not fit it.
struct Layers {
  bool v6;
  uint8_t proto;
  size_t ipLen, headerLen;  // headerLen: through the TCP or UDP header
};

std::optional<Layers> layers(std::span<const uint8_t> p) {
  if (p.size() < 20) return std::nullopt;
  Layers l{};
  if ((p[0] >> 4) == 4) {
    l.ipLen = size_t(p[0] & 0x0f) * 4;
    if (l.ipLen < 20 || l.ipLen > p.size()) return std::nullopt;
    l.proto = p[9];
  } else if ((p[0] >> 4) == 6 && p.size() >= 40) {
    l.v6 = true;
    l.ipLen = 40;
    l.proto = p[6];
  } else {
    return std::nullopt;
  }
  if (l.proto == kTcp) {
    if (p.size() < l.ipLen + 20 || (p[l.ipLen + 12] >> 4) < 5) return std::nullopt;
    l.headerLen = l.ipLen + size_t(p[l.ipLen + 12] >> 4) * 4;
  } else if (l.proto == kUdp) {
    l.headerLen = l.ipLen + 8;
  } else {
    return std::nullopt;
  }
  if (l.headerLen > p.size()) return std::nullopt;
  return l;
}

uint32_t pseudo(std::span<const uint8_t> p, const Layers& l) {
  auto addr = l.v6 ? p.subspan(8, 32) : p.subspan(12, 8);
  return uint32_t(onesSum(addr)) + l.proto + uint32_t(p.size() - l.ipLen);
}

size_t checksumAt(const Layers& l) { return l.ipLen + (l.proto == kTcp ? 16 : 6); }

bool transportChecksumHolds(std::span<const uint8_t> p, const Layers& l) {
  return onesSum(p.subspan(l.ipLen), pseudo(p, l)) == 0xffff;
}

bool ipv4ChecksumHolds(std::span<const uint8_t> p, size_t ipLen) { return onesSum(p.first(ipLen)) == 0xffff; }

// ---------------------------------------------------------------- read side

void checkCompleteChecksum(const VnetHeader& h, std::span<const uint8_t> packet) {
  Packet p(packet.begin(), packet.end());
  size_t at = size_t(h.csumStart) + h.csumOffset;
  bool fits = at + 2 <= p.size();
  CHECK(completeChecksum(h, p) == fits);
  if (!fits) {
    CHECK(std::equal(p.begin(), p.end(), packet.begin()));
    return;
  }
  for (size_t i = 0; i < p.size(); ++i) CHECK(p[i] == packet[i] || i == at || i == at + 1);
  // The partial sum the field held, and the finished field, add up to zero.
  if (h.csumOffset % 2 == 0)
    CHECK(onesSum(std::span<const uint8_t>(p).subspan(h.csumStart), get16(&packet[at])) == 0xffff);
}

// The size of the splitter's buffers: room for any packet, for exactly the
// largest segment, for one byte less, or for a plain 1500-byte MTU.
size_t bufferSize(uint8_t pick, size_t largest) {
  switch (pick & 3) {
    case 0:
      return kMaxSuperPacket;
    case 1:
      return largest;
    case 2:
      return largest - 1;
    default:
      return 1500;
  }
}

void checkSegment(std::span<const uint8_t> p, const Layers& l, std::span<const uint8_t> s, size_t k, size_t count,
                  size_t skip) {
  // Its own packet: the lengths stated are its size, the checksums hold.
  auto checked = connectip::checkPacket(s);
  CHECK(checked && checked->size() == s.size());
  size_t pay = s.size() - l.headerLen;
  CHECK(std::equal(s.begin() + long(l.headerLen), s.end(), p.begin() + long(l.headerLen + skip)));
  if (l.v6) {
    CHECK(std::equal(p.begin(), p.begin() + 4, s.begin()) && std::equal(p.begin() + 6, p.begin() + 40, s.begin() + 6));
  } else {
    CHECK(s[0] == p[0] && s[1] == p[1] && get16(&s[2]) == s.size());
    CHECK(get16(&s[4]) == uint16_t(get16(&p[4]) + k));
    CHECK(std::equal(p.begin() + 6, p.begin() + 10, s.begin() + 6));
    CHECK(std::equal(p.begin() + 12, p.begin() + long(l.ipLen), s.begin() + 12));
    CHECK(ipv4ChecksumHolds(s, l.ipLen));
  }
  const uint8_t *pt = p.data() + l.ipLen, *st = s.data() + l.ipLen;
  if (l.proto == kTcp) {
    CHECK(get32(st + 4) == uint32_t(get32(pt + 4) + skip));
    uint8_t flags = pt[13];
    if (k + 1 < count) flags &= uint8_t(~(kFin | kPsh));
    if (k > 0) flags &= uint8_t(~kCwr);
    CHECK(st[13] == flags);
    CHECK(std::memcmp(pt, st, 4) == 0 && std::memcmp(pt + 8, st + 8, 5) == 0 && std::memcmp(pt + 14, st + 14, 2) == 0);
    CHECK(std::memcmp(pt + 18, st + 18, l.headerLen - l.ipLen - 18) == 0);
  } else {
    CHECK(std::memcmp(pt, st, 4) == 0 && get16(st + 4) == 8 + pay && get16(st + 6) != 0);
  }
  CHECK(transportChecksumHolds(s, l));
}

void checkSplitter(const VnetHeader& h, std::span<const uint8_t> p, uint8_t pick) {
  auto l = layers(p);
  uint8_t type = h.gsoType & ~VnetHeader::kGsoEcn;
  bool buildable = l && h.gsoSize > 0 &&
                   ((type == VnetHeader::kGsoTcpV4 && l->proto == kTcp && !l->v6) ||
                    (type == VnetHeader::kGsoTcpV6 && l->proto == kTcp && l->v6) ||
                    (type == VnetHeader::kGsoUdpL4 && l->proto == kUdp));
  Splitter s;
  CHECK(s.start(h, p) == buildable);
  if (!buildable) return;
  size_t payload = p.size() - l->headerLen, segment = h.gsoSize;
  size_t count = std::max<size_t>(1, (payload + segment - 1) / segment);
  Packet out(bufferSize(pick, l->headerLen + std::min(segment, payload)));
  size_t carried = 0;
  for (size_t k = 0; k < count; ++k) {
    CHECK(!s.done());
    size_t skip = k * segment, pay = std::min(segment, payload - skip);
    size_t n = s.next(out);
    CHECK(n <= out.size());
    if (out.size() < l->headerLen + pay) {
      CHECK(n == 0);
      carried += pay;  // skipped, as the device skips what its buffer cannot hold
      continue;
    }
    CHECK(n >= l->headerLen && n - l->headerLen <= payload - skip);
    checkSegment(p, *l, std::span(out).first(n), k, count, skip);
    carried += n - l->headerLen;
  }
  CHECK(s.done() && carried == payload);
}

// ---------------------------------------------------------------- write side

// The batch's packets, each in a buffer of its own so that the sanitizer
// stops any reference past one.
std::vector<Packet> cutBatch(std::span<const uint8_t> in) {
  std::vector<Packet> batch;
  while (in.size() >= 3 && batch.size() < kMaxBatch) {
    uint8_t flags = in[0];
    size_t len = std::min<size_t>(get16(&in[1]), in.size() - 3);
    Packet p(in.begin() + 3, in.begin() + 3 + long(len));
    in = in.subspan(3 + len);
    auto fix = [&](Packet& q, bool lengths, bool sums) {
      if (q.size() < 20) return;
      bool v6 = (q[0] >> 4) == 6;
      if (lengths && v6 && q.size() >= 40) put16(&q[4], uint16_t(q.size() - 40));
      if (lengths && !v6) put16(&q[2], uint16_t(q.size()));
      auto l = layers(q);
      if (!l) return;
      if (lengths && l->proto == kUdp) put16(&q[l->ipLen + 4], uint16_t(q.size() - l->ipLen));
      if (!sums) return;
      if (!l->v6) {
        put16(&q[10], 0);
        put16(&q[10], connectip::internetChecksum(std::span(q).first(l->ipLen)));
      }
      put16(&q[checksumAt(*l)], 0);
      uint16_t sum = connectip::internetChecksum(std::span(q).subspan(l->ipLen), pseudo(q, *l));
      put16(&q[checksumAt(*l)], l->proto == kUdp && sum == 0 ? 0xffff : sum);
    };
    fix(p, flags & 1, flags & 2);
    batch.push_back(p);
    // Segments that follow on: the sequence goes on, the payload differs.
    auto l = layers(p);
    for (size_t j = 1; j <= size_t(flags >> 2) && batch.size() < kMaxBatch; ++j) {
      Packet q = p;
      if (l) {
        size_t pay = q.size() - l->headerLen;
        for (size_t i = l->headerLen; i < q.size(); ++i) q[i] ^= uint8_t(j * 37 + 1);
        if (!l->v6) put16(&q[4], uint16_t(get16(&q[4]) + j));
        if (l->proto == kTcp) put32(&q[l->ipLen + 4], uint32_t(get32(&q[l->ipLen + 4]) + j * pay));
      }
      fix(q, flags & 1, true);
      batch.push_back(q);
    }
  }
  return batch;
}

bool overlaps(const iovec& v, const uint8_t* data, size_t size) {
  auto b = static_cast<const uint8_t*>(v.iov_base);
  return v.iov_len > 0 && size > 0 && b < data + size && data < b + v.iov_len;
}

// The flow a packet of the batch belongs to: version, addresses and
// protocol, and the ports where the packet shows them (behind IPv4 options
// or IPv6 extension headers; not in a fragment past the first, which may
// be of any flow of its hosts). None where the packet does not tell.
struct FlowOf {
  std::vector<uint8_t> hosts;
  std::optional<std::array<uint8_t, 4>> ports;
  bool mayShare(const FlowOf& o) const { return hosts == o.hosts && (!ports || !o.ports || ports == o.ports); }
};

std::optional<FlowOf> flowOf(const Packet& p) {
  if (p.size() < 20) return std::nullopt;
  size_t at, addr, addrLen;
  uint8_t proto;
  bool later = false;  // a fragment past the first
  if ((p[0] >> 4) == 4) {
    at = size_t(p[0] & 0x0f) * 4;
    if (at < 20) return std::nullopt;
    later = (get16(&p[6]) & 0x1fff) != 0;
    addr = 12, addrLen = 8, proto = p[9];
  } else if ((p[0] >> 4) == 6 && p.size() >= 40) {
    at = 40, addr = 8, addrLen = 32, proto = p[6];
    for (;;) {
      if (proto == 0 || proto == 43 || proto == 60) {  // hop-by-hop, routing, destination options
        if (p.size() < at + 2) return std::nullopt;
        proto = p[at];
        at += (size_t(p[at + 1]) + 1) * 8;
      } else if (proto == 44) {
        if (p.size() < at + 8) return std::nullopt;
        later = later || (get16(&p[at + 2]) & 0xfff8) != 0;
        proto = p[at];
        at += 8;
      } else {
        break;
      }
    }
  } else {
    return std::nullopt;
  }
  if (proto != kTcp && proto != kUdp) return std::nullopt;
  FlowOf f;
  f.hosts = {uint8_t(p[0] >> 4), proto};
  f.hosts.insert(f.hosts.end(), p.begin() + long(addr), p.begin() + long(addr + addrLen));
  if (!later) {
    if (p.size() < at + 4) return std::nullopt;
    f.ports.emplace();
    std::copy_n(p.begin() + long(at), 4, f.ports->begin());
  }
  return f;
}

// A joined write as the kernel takes it: a header it accepts, a checksum
// that holds once finished, and, cut again at gso_size, the very packets it
// was joined from but for the IPv4 id and the checksums the cut recomputes.
void checkJoined(const VnetHeader& h, std::span<const iovec> iov, const std::vector<Packet>& batch,
                 const std::vector<size_t>& members) {
  CHECK(h.flags == VnetHeader::kNeedsCsum && members.size() >= 2 && members.size() <= kMaxGsoSegments);
  const Packet& first = batch[members[0]];
  auto l = layers(first);
  CHECK(l && h.hdrLen == l->headerLen && iov[0].iov_len == kVnetHeaderSize + h.hdrLen);
  uint8_t type = l->proto == kUdp ? VnetHeader::kGsoUdpL4 : l->v6 ? VnetHeader::kGsoTcpV6 : VnetHeader::kGsoTcpV4;
  CHECK(h.gsoType == type && h.csumStart == l->ipLen && h.csumStart + h.csumOffset == checksumAt(*l));
  CHECK(h.gsoSize == first.size() - l->headerLen && h.gsoSize != kGsoByFrags);
  Packet whole(static_cast<const uint8_t*>(iov[0].iov_base) + kVnetHeaderSize,
               static_cast<const uint8_t*>(iov[0].iov_base) + iov[0].iov_len);
  for (size_t i = 0; i < members.size(); ++i) {
    const Packet& m = batch[members[i]];
    auto ml = layers(m);
    CHECK(ml && ml->headerLen == l->headerLen && ml->proto == l->proto);
    size_t pay = m.size() - l->headerLen;
    CHECK(pay > 0 && pay <= h.gsoSize && (i + 1 == members.size() || pay == h.gsoSize));
    // Only packets whose checksums hold are joined (IPv4 UDP may go without).
    CHECK(transportChecksumHolds(m, *ml) || (!ml->v6 && ml->proto == kUdp && get16(&m[ml->ipLen + 6]) == 0));
    CHECK(ml->v6 || ipv4ChecksumHolds(m, ml->ipLen));
    const iovec& v = iov[1 + i];
    whole.insert(whole.end(), static_cast<const uint8_t*>(v.iov_base),
                 static_cast<const uint8_t*>(v.iov_base) + v.iov_len);
  }
  CHECK(whole.size() <= kMaxSuperPacket);
  auto checked = connectip::checkPacket(whole);
  CHECK(checked && checked->size() == whole.size());
  if (!l->v6) CHECK(ipv4ChecksumHolds(whole, l->ipLen));
  if (l->proto == kUdp) CHECK(get16(&whole[l->ipLen + 4]) == whole.size() - l->ipLen);

  Packet finished = whole;
  CHECK(completeChecksum(h, finished));
  CHECK(transportChecksumHolds(finished, *l));
  Splitter s;
  CHECK(s.start(h, whole));
  // The urgent pointer means nothing without URG, which no joined segment has.
  auto rewritten = [&](size_t b) {
    size_t sum = checksumAt(*l), urgent = l->ipLen + 18;
    return (!l->v6 && (b == 4 || b == 5 || b == 10 || b == 11)) || b == sum || b == sum + 1 ||
           (l->proto == kTcp && (b == urgent || b == urgent + 1));
  };
  Packet out(kMaxSuperPacket);
  for (size_t i = 0; i < members.size(); ++i) {
    CHECK(!s.done());
    size_t n = s.next(out);
    const Packet& m = batch[members[i]];
    CHECK(n == m.size());
    for (size_t b = 0; b < n; ++b) CHECK(rewritten(b) || out[b] == m[b]);
  }
  CHECK(s.done());
}

void checkPlan(Coalescer& c, const std::vector<Packet>& batch) {
  std::vector<std::span<const uint8_t>> spans(batch.begin(), batch.end());
  std::vector<Packet> before = batch;
  c.plan(spans);
  CHECK(batch == before);  // never changed

  std::vector<size_t> order;  // the batch's packets in the order they are written
  std::vector<bool> seen(batch.size());
  // The packet not yet written whose bytes v references (empty ones share one address).
  auto written = [&](auto references) {
    for (size_t i = 0; i < batch.size(); ++i)
      if (!seen[i] && references(batch[i])) {
        seen[i] = true;
        order.push_back(i);
        return i;
      }
    CHECK(!"an iovec that references no packet of the batch, or one twice");
    return batch.size();
  };
  std::vector<const iovec*> headers;
  for (size_t w = 0; w < c.writes(); ++w) {
    auto iov = c.write(w);
    CHECK(iov.size() >= 2 && iov[0].iov_len >= kVnetHeaderSize);
    for (const Packet& p : batch) CHECK(!overlaps(iov[0], p.data(), p.size()));
    uint8_t raw[kVnetHeaderSize];
    std::memcpy(raw, iov[0].iov_base, kVnetHeaderSize);
    auto h = VnetHeader::decode(raw);
    if (!h.segmented()) {
      CHECK(iov.size() == 2 && iov[0].iov_len == kVnetHeaderSize);
      CHECK(std::all_of(raw, raw + kVnetHeaderSize, [](uint8_t b) { return b == 0; }));
      written([&](const Packet& p) { return iov[1].iov_base == p.data() && iov[1].iov_len == p.size(); });
      continue;
    }
    for (const iovec* other : headers)
      CHECK(!overlaps(iov[0], static_cast<const uint8_t*>(other->iov_base), other->iov_len));
    headers.push_back(&iov[0]);
    std::vector<size_t> members;
    for (const iovec& v : iov.subspan(1)) {
      members.push_back(written([&](const Packet& p) {
        return p.size() > h.hdrLen && v.iov_base == p.data() + h.hdrLen && v.iov_len == p.size() - h.hdrLen;
      }));
    }
    checkJoined(h, iov, batch, members);
  }

  // Every packet once, and each flow in the order it came.
  CHECK(order.size() == batch.size());
  std::vector<std::optional<FlowOf>> flows;
  for (const Packet& p : batch) flows.push_back(flowOf(p));
  for (size_t a = 0; a < order.size(); ++a)
    for (size_t b = a + 1; b < order.size(); ++b)
      if (flows[order[a]] && flows[order[b]] && flows[order[a]]->mayShare(*flows[order[b]])) CHECK(order[a] < order[b]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 + kVnetHeaderSize + 2) return 0;
  uint8_t mode = data[0];
  auto h = VnetHeader::decode(data + 1);
  std::span<const uint8_t> rest(data + 3 + kVnetHeaderSize, size - 3 - kVnetHeaderSize);
  size_t taken = std::min<size_t>(get16(data + 1 + kVnetHeaderSize), rest.size());
  Packet packet(rest.begin(), rest.begin() + long(taken));
  if (mode & 0x10)
    for (size_t i = taken; i < kMaxSuperPacket; ++i) packet.push_back(uint8_t(i * 7 + 3));
  rest = rest.subspan(taken);

  checkCompleteChecksum(h, packet);
  checkSplitter(h, packet, uint8_t(mode >> 2));

  // As the device plans batch after batch with one coalescer.
  Coalescer c(mode & 1, mode & 2);
  std::vector<Packet> batch = cutBatch(rest);
  checkPlan(c, batch);
  if (!batch.empty()) {
    batch.erase(batch.begin());
    checkPlan(c, batch);
  }
  return 0;
}
