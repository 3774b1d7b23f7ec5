// The CONNECT-IP pieces both transports share: varints, capsules and their
// incremental reader, packet checks, ICMP answers, the packet ring.
#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "engine/connectip/address_assignment.h"
#include "engine/connectip/capsule.h"
#include "engine/connectip/context_id.h"
#include "engine/connectip/ip_connection.h"
#include "engine/connectip/packet.h"
#include "engine/connectip/packet_ring.h"
#include "engine/connectip/varint.h"

namespace ostrel::engine::connectip {
namespace {

using Bytes = std::vector<uint8_t>;

// hex reads pairs of hex digits and skips spaces before each pair, so "00 04 0a00" gives 00 04 0a
// 00; a space inside a pair is not handled.
Bytes hex(std::string_view s) {
  Bytes out;
  for (size_t i = 0; i + 1 < s.size(); i += 2) {
    while (s[i] == ' ') ++i;
    out.push_back(uint8_t(std::stoi(std::string(s.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// The top two bits of the first byte give the length (1, 2, 4 or 8 bytes). 63 fits one byte as 3f,
// but 64 needs two and becomes 4040. 16383 is the two-byte limit (7fff), and 16384 takes four
// bytes (80004000). kVarintMax fills all eight.
TEST(Varint, RfcExamplesAndBoundaries) {
  struct Case {
    uint64_t v;
    const char* wire;
  } cases[] = {{37, "25"},           {15293, "7bbd"},           {494878333, "9d7f3e7d"},
               {151288809941952652, "c2197c5eff14e88c"}, {63, "3f"}, {64, "4040"}, {16383, "7fff"},
               {16384, "80004000"}, {kVarintMax, "ffffffffffffffff"}};
  for (const auto& c : cases) {
    Bytes out;
    appendVarint(out, c.v);
    EXPECT_EQ(out, hex(c.wire)) << c.v;
    auto back = readVarint(out);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->value, c.v);
    EXPECT_EQ(back->size, out.size());
    // With the last byte removed, the read must fail rather than return a shorter value.
    EXPECT_FALSE(readVarint(std::span(out).first(out.size() - 1)));
  }
  // A longer encoding than needed is still valid on input.
  EXPECT_EQ(readVarint(hex("4025"))->value, 37u);
}

Bytes ipv4Packet(size_t total, uint8_t proto = 17, bool df = true) {
  Bytes p(total, 0xab);
  p[0] = 0x45;
  p[1] = 0;
  p[2] = uint8_t(total >> 8);
  p[3] = uint8_t(total);
  p[6] = df ? 0x40 : 0;
  p[7] = 0;
  p[8] = 64;
  p[9] = proto;
  p[10] = p[11] = 0;
  Bytes src = {10, 0, 0, 2}, dst = {192, 0, 2, 1};
  std::copy(src.begin(), src.end(), p.begin() + 12);
  std::copy(dst.begin(), dst.end(), p.begin() + 16);
  return p;
}

// ipv6Packet sets version 6, a payload length of total − 40, the next header and a hop limit of
// 64, sent from 2000::2 to 2000::9. The body is filled with 0xcd.
Bytes ipv6Packet(size_t total, uint8_t next = 17) {
  Bytes p(total, 0xcd);
  p[0] = 0x60;
  p[1] = p[2] = p[3] = 0;
  p[4] = uint8_t((total - 40) >> 8);
  p[5] = uint8_t(total - 40);
  p[6] = next;
  p[7] = 64;
  for (int i = 0; i < 16; ++i) p[8 + i] = uint8_t(i == 0 ? 0x20 : i == 15 ? 2 : 0);
  for (int i = 0; i < 16; ++i) p[24 + i] = uint8_t(i == 0 ? 0x20 : i == 15 ? 9 : 0);
  return p;
}

TEST(Capsules, ControlCapsulesRoundTrip) {
  // The two assigned addresses carry request ids 0 and 7; the routes below cover all of IPv4 and
  // all of IPv6, with protocol 0.
  std::vector<AssignedAddress> addrs = {{0, *IpPrefix::parse("172.16.0.2/32")},
                                        {7, *IpPrefix::parse("2606:4700:110::/64")}};
  std::vector<IpRoute> routes = {{*IpAddress::parse("0.0.0.0"), *IpAddress::parse("255.255.255.255"), 0},
                                 {*IpAddress::parse("::"), *IpAddress::parse("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"), 0}};
  Bytes stream;
  appendAddressCapsule(stream, kAddressAssignCapsule, addrs);
  appendRouteAdvertisement(stream, routes);
  appendCapsule(stream, 0x4242, Bytes(300, 1));  // unknown: skipped
  // The header is built in a buffer of kMaxDatagramCapsuleHeader bytes, and its returned length is
  // used. The packet follows it directly, and splitContextId later finds kIpPacketContextId in
  // front of it.
  uint8_t header[kMaxDatagramCapsuleHeader];
  Bytes packet = ipv4Packet(40);
  size_t n = writeDatagramCapsuleHeader(header, packet.size());
  stream.insert(stream.end(), header, header + n);
  stream.insert(stream.end(), packet.begin(), packet.end());

  // Whole, and one byte at a time: the same capsules come out.
  for (size_t piece : {stream.size(), size_t(1), size_t(7)}) {
    AddressAssignment assignment;
    std::vector<Bytes> datagrams;
    // DATAGRAM capsules go to the packet list, and every other type goes to AddressAssignment.
    CapsuleReader reader([&](uint64_t type, std::span<const uint8_t> value) -> Result<void> {
      if (type == kDatagramCapsule) {
        auto split = splitContextId(value);
        EXPECT_EQ(split->contextId, kIpPacketContextId);
        datagrams.emplace_back(split->payload.begin(), split->payload.end());
        return {};
      }
      return assignment.handleCapsule(type, value);
    });
    // The min call cuts the last piece short when the stream length is not a multiple of the piece
    // size.
    for (size_t i = 0; i < stream.size(); i += piece)
      ASSERT_TRUE(reader.feed(std::span(stream).subspan(i, std::min(piece, stream.size() - i))));
    // atBoundary means no part of a capsule is left buffered in the reader.
    EXPECT_TRUE(reader.atBoundary());
    EXPECT_EQ(assignment.addresses(), addrs);
    EXPECT_EQ(assignment.routes(), routes);
    ASSERT_EQ(datagrams.size(), 1u) << piece;
    EXPECT_EQ(datagrams[0], packet);
  }
}

TEST(Capsules, MalformedControlCapsulesAreErrors) {
  struct Case {
    const char* name;
    uint64_t type;
    const char* value;
    const char* error;
  } cases[] = {
      {"assign bad version", kAddressAssignCapsule, "00 05 0a000002 20", "ADDRESS_ASSIGN: invalid IP version 5"},
      {"assign truncated", kAddressAssignCapsule, "00 04 0a00", "ADDRESS_ASSIGN: truncated"},
      {"assign long prefix", kAddressAssignCapsule, "00 04 0a000002 21", "ADDRESS_ASSIGN: invalid prefix length 33"},
      {"assign host bits", kAddressAssignCapsule, "00 04 0a000002 18",
       "ADDRESS_ASSIGN: address has bits beyond its prefix length"},
      {"request id 0", kAddressRequestCapsule, "00 04 00000000 00", "ADDRESS_REQUEST: request id 0"},
      {"route reversed", kRouteAdvertisementCapsule, "04 0a000002 0a000001 00",
       "ROUTE_ADVERTISEMENT: range start after its end"},
      {"route overlap", kRouteAdvertisementCapsule, "04 0a000000 0a0000ff 00 04 0a000080 0a0001ff 00",
       "ROUTE_ADVERTISEMENT: ranges out of order or overlapping"},
      {"route v6 before v4", kRouteAdvertisementCapsule,
       "06 00000000000000000000000000000000 00000000000000000000000000000001 00 04 0a000000 0a0000ff 00",
       "ROUTE_ADVERTISEMENT: ranges out of order or overlapping"},
  };
  for (const auto& c : cases) {
    Bytes value = hex(c.value);
    // Requests are checked by parseAddressRequest, and its error is wrapped as a Result<void>; the
    // other types go to a fresh AddressAssignment.
    Result<void> r = c.type == kAddressRequestCapsule ? Result<void>(parseAddressRequest(value).error())
                                                      : AddressAssignment().handleCapsule(c.type, value);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.error) << c.name;
  }
  // The same request with id 1 parses, so only id 0 is refused.
  EXPECT_TRUE(parseAddressRequest(hex("01 04 00000000 00")));
}

TEST(Capsules, ReaderStopsForGoodOnAnError) {
  int calls = 0;
  CapsuleReader reader([&](uint64_t, std::span<const uint8_t>) -> Result<void> {
    ++calls;
    return Error("bad capsule");
  });
  Bytes stream;
  appendCapsule(stream, kAddressAssignCapsule, Bytes{});
  // After the first error the reader stays failed: the second feed returns the same error without
  // calling the callback again.
  EXPECT_EQ(reader.feed(stream).error().message(), "bad capsule");
  EXPECT_EQ(reader.feed(stream).error().message(), "bad capsule");
  EXPECT_EQ(calls, 1);

  // A known capsule too large to buffer fails as soon as its header is read;
  // an unknown one of any size is skipped.
  CapsuleReader big([](uint64_t, std::span<const uint8_t>) -> Result<void> { return {}; });
  Bytes header;
  // Type 0x1234567 is unknown and its length is 2^40. The header alone is accepted, and the reader
  // is left mid-capsule, waiting to skip the value.
  appendVarint(header, 0x1234567);
  appendVarint(header, uint64_t(1) << 40);
  EXPECT_TRUE(big.feed(header));
  EXPECT_FALSE(big.atBoundary());
  Bytes huge;
  appendVarint(huge, kDatagramCapsule);
  // The oversized DATAGRAM capsule is fed one byte at a time to show that it fails as soon as its
  // length varint is complete; the expected text names type 0 and kMaxCapsuleValue + 1 bytes.
  appendVarint(huge, kMaxCapsuleValue + 1);
  CapsuleReader tooLarge([](uint64_t, std::span<const uint8_t>) -> Result<void> { return {}; });
  for (uint8_t b : huge) {
    auto r = tooLarge.feed(std::span(&b, 1));
    if (!r) {
      EXPECT_EQ(r.error().message(), "capsule of type 0 too large (65544 bytes)");
      return;
    }
  }
  // Reached only if no byte of the header was refused.
  ADD_FAILURE() << "oversized capsule accepted";
}

TEST(Packets, Checks) {
  // padded has 40 bytes but a total length of 28, and checkPacket returns only the first 28. IHL 4
  // (0x44) is a header shorter than 20 bytes. longTotal claims 29 bytes where 28 exist.
  Bytes padded = ipv4Packet(28);
  padded.resize(40, 0);
  Bytes badIhl = ipv4Packet(28);
  badIhl[0] = 0x44;
  Bytes longTotal = ipv4Packet(28);
  longTotal[3] = 29;
  struct Case {
    const char* name;
    Bytes packet;
    size_t want;  // 0: refused
  } cases[] = {
      {"ipv4", ipv4Packet(28), 28},      {"ipv4 padded", padded, 28},   {"ipv6", ipv6Packet(48), 48},
      {"empty", {}, 0},                  {"version 5", Bytes{0x50, 0}, 0}, {"short ipv4", ipv4Packet(28), 0},
      {"bad ihl", badIhl, 0},            {"total beyond data", longTotal, 0}, {"short ipv6", Bytes(39, 0x60), 0},
  };
  // "short ipv4" is cut to 19 bytes, one short of a header, after the array is built from a full
  // packet.
  cases[5].packet.resize(19);
  for (const auto& c : cases) {
    auto r = checkPacket(c.packet);
    if (c.want == 0) {
      ASSERT_FALSE(r) << c.name;
      // Every refusal carries the kBadPacket code, not only a message.
      EXPECT_EQ(r.error().code(), kBadPacket) << c.name;
    } else {
      ASSERT_TRUE(r) << c.name << ": " << r.error().message();
      EXPECT_EQ(r->size(), c.want) << c.name;
    }
  }
  EXPECT_EQ(checkPacket(Bytes{0x50, 0}).error().message(), "invalid IP version 5");
}

TEST(Packets, FragmentationNeededForIpv4) {
  Bytes big = ipv4Packet(1500);
  Bytes out(kMaxIcmpAnswer);
  size_t n = composePacketTooBig(big, 1280, out);
  ASSERT_EQ(n, 576u);
  out.resize(n);
  ASSERT_TRUE(checkPacket(out));
  // A checksum taken over a region that includes its own correct checksum field sums to zero.
  EXPECT_EQ(internetChecksum(std::span(out).first(20)), 0);   // header checksum
  EXPECT_EQ(internetChecksum(std::span(out).subspan(20)), 0); // ICMP checksum
  EXPECT_EQ(out[9], 1);
  EXPECT_EQ(Bytes(out.begin() + 12, out.begin() + 16), (Bytes{192, 0, 2, 1}));
  EXPECT_EQ(Bytes(out.begin() + 16, out.begin() + 20), (Bytes{10, 0, 0, 2}));
  EXPECT_EQ(out[20], 3);
  EXPECT_EQ(out[21], 4);
  EXPECT_EQ(out[26] << 8 | out[27], 1280);
  EXPECT_TRUE(std::equal(out.begin() + 28, out.end(), big.begin()));

  Bytes small = ipv4Packet(60);
  // When the packet is smaller than the cap it is quoted whole: 20 + 8 + 60 = 88 bytes.
  EXPECT_EQ(composePacketTooBig(small, 40, out = Bytes(kMaxIcmpAnswer)), 20u + 8 + 60);
  // Without DF the packet is not refused this way; ICMP errors are never answered.
  EXPECT_EQ(composePacketTooBig(ipv4Packet(1500, 17, false), 1280, out), 0u);
  // An ICMP type 3 error gets no answer, but an echo request (type 8) of 1500 bytes with DF does.
  Bytes icmpError = ipv4Packet(100, 1);
  icmpError[20] = 3;
  EXPECT_EQ(composePacketTooBig(icmpError, 1280, out), 0u);
  Bytes echo = ipv4Packet(1500, 1);
  echo[20] = 8;
  EXPECT_GT(composePacketTooBig(echo, 1280, out), 0u);
}

TEST(Packets, PacketTooBigForIpv6) {
  Bytes big = ipv6Packet(1500);
  Bytes out(kMaxIcmpAnswer);
  size_t n = composePacketTooBig(big, 1280, out);
  // The IPv6 answer is cut to 1280 bytes: 40 of header, 8 of ICMPv6 and 1232 of the packet. It is
  // next header 58, type 2, with the 32-bit MTU in bytes 44–47, and its source and destination are
  // swapped.
  ASSERT_EQ(n, 1280u);
  ASSERT_TRUE(checkPacket(out));
  EXPECT_EQ(out[6], 58);
  EXPECT_EQ(out[40], 2);
  EXPECT_EQ(uint32_t(out[44]) << 24 | out[45] << 16 | out[46] << 8 | out[47], 1280u);
  EXPECT_TRUE(std::equal(out.begin() + 8, out.begin() + 24, big.begin() + 24));
  EXPECT_TRUE(std::equal(out.begin() + 24, out.begin() + 40, big.begin() + 8));
  // Checksum over the pseudo-header and the message comes out as zero.
  Bytes pseudo(out.begin() + 8, out.begin() + 40);
  size_t len = n - 40;
  // The pseudo-header is both addresses (32 bytes), then a 32-bit length, then three zero bytes
  // and next header 58.
  pseudo.insert(pseudo.end(), {0, 0, uint8_t(len >> 8), uint8_t(len), 0, 0, 0, 58});
  pseudo.insert(pseudo.end(), out.begin() + 40, out.begin() + n);
  EXPECT_EQ(internetChecksum(pseudo), 0);
  // ICMPv6 type 1 is an error message, so it is not answered.
  Bytes error = ipv6Packet(100, 58);
  error[40] = 1;
  EXPECT_EQ(composePacketTooBig(error, 1280, out), 0u);
}

TEST(PacketRing, CarriesPacketsInOrderAcrossWrapsBetweenThreads) {
  // Both threads seed the generator with 7, so the consumer knows every size the producer picks.
  // 20000 packets of 1 to 1400 bytes in 4096 bytes force many wraps and blocking waits on both
  // sides; the bytes (i + j) check both order and content.
  PacketRing ring(4096);
  constexpr int kPackets = 20000;
  std::thread producer([&] {
    std::mt19937 rng(7);
    for (int i = 0; i < kPackets; ++i) {
      size_t size = 1 + rng() % 1400;
      auto room = ring.reserve(size, true);
      ASSERT_TRUE(room);
      for (size_t j = 0; j < size; ++j) (*room)[j] = uint8_t(i + j);
      ring.commit(size);
    }
  });
  std::mt19937 rng(7);
  for (int i = 0; i < kPackets; ++i) {
    size_t size = 1 + rng() % 1400;
    auto p = ring.front(true);
    ASSERT_TRUE(p);
    ASSERT_EQ(p->size(), size) << i;
    for (size_t j = 0; j < size; ++j) ASSERT_EQ((*p)[j], uint8_t(i + j));
    ring.pop();
  }
  producer.join();
  EXPECT_TRUE(ring.empty());
  // Once every packet is popped, the whole capacity is free again, including any room skipped at a
  // wrap.
  EXPECT_EQ(ring.freeBytes(), 4096u);
}

TEST(PacketRing, CloseDrainsThenFailsAndWakesWaiters) {
  PacketRing ring(64);
  int writable = 0;
  // The callback fires when free room rises to 40 bytes.
  ring.setOnWritable(40, [&] { ++writable; });
  auto room = ring.reserve(10, false);
  ASSERT_EQ(room->size(), 10u);
  // commit may take fewer bytes than were reserved; only 4 of the 10 become a packet.
  ring.commit(4);
  ASSERT_EQ(ring.reserve(20, false)->size(), 20u);
  ring.commit(20);
  // An empty span means "not now", while a failure means the size can never fit a 64-byte ring.
  ASSERT_EQ(ring.reserve(40, false)->size(), 0u);  // full: poll says no
  EXPECT_FALSE(ring.reserve(100, false));          // never fits
  ring.pop();  // free room rises from 32 to 40 bytes: the low-water mark
  EXPECT_EQ(writable, 1);
  std::thread waiter([&] {
    // 60 bytes cannot fit while the 20-byte packet remains, so this waits until close wakes it
    // with a closed error.
    auto r = ring.reserve(60, true);
    EXPECT_FALSE(r);
    EXPECT_TRUE(isClosedError(r.error()));
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ring.close(Error("stream reset"));
  waiter.join();
  // After close, committed packets can still be read; only once they are drained does front report
  // the close error.
  auto last = ring.front(false);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->size(), 20u);
  ring.pop();
  // The pop after close may call the callback again, so only a lower bound is checked.
  EXPECT_GE(writable, 1);
  auto after = ring.front(true);
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().message(), "stream reset");
  EXPECT_TRUE(isClosedError(after.error()));
}

}  // namespace
}  // namespace ostrel::engine::connectip
