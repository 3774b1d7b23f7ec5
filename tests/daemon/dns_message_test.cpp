// The proxy's message handling and address forms, without the network.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <ldns/ldns.h>

#include <malloc.h>

#include <cstdlib>

#include "daemon/dns/dns_message.h"
#include "daemon/dns/dns_proxy.h"
#include "daemon/dns/doh_upstream.h"
#include "daemon/dns/upstream.h"

#if defined(__SANITIZE_ADDRESS__)
// Under AddressSanitizer, malloc goes through the sanitizer's own allocator, so allocatedBytes
// reads this counter instead of glibc's mallinfo2.
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace ostrel::daemon::dns {
namespace {

using ::testing::ElementsAre;

// An answer to "name A" with the given records (zone-file lines).
std::string answerWith(const std::string& name, const std::vector<std::string>& records, bool edns = false) {
  // Builds the response with ldns rather than by hand. The fixed ID and the QR bit make
  // Message::parse see an answer with a known ID.
  ldns_pkt* p = ldns_pkt_new();
  ldns_pkt_set_id(p, 0x4242);
  ldns_pkt_set_qr(p, true);
  ldns_rr* q = nullptr;
  ldns_rr_new_question_frm_str(&q, (name + " IN A").c_str(), nullptr, nullptr);
  ldns_pkt_push_rr(p, LDNS_SECTION_QUESTION, q);
  for (const auto& text : records) {
    ldns_rr* rr = nullptr;
    // The 60 is the default TTL, used only when a record's text gives none.
    EXPECT_EQ(ldns_rr_new_frm_str(&rr, text.c_str(), 60, nullptr, nullptr), LDNS_STATUS_OK) << text;
    // Records whose text contains " NS " go to the authority section and the rest to the answer
    // section. This lets the truncation test put one non-answer record after all the A records.
    ldns_pkt_push_rr(p, text.find(" NS ") != std::string::npos ? LDNS_SECTION_AUTHORITY : LDNS_SECTION_ANSWER, rr);
  }
  // Adds an EDNS0 record advertising 1232 bytes, which ClientPayloadLimit expects udpPayloadLimit
  // to report.
  if (edns) ldns_pkt_set_edns_udp_size(p, 1232);
  uint8_t* buf = nullptr;
  size_t n = 0;
  // ldns_pkt2wire allocates buf with malloc. Its n bytes are copied into the string and then
  // released with std::free.
  EXPECT_EQ(ldns_pkt2wire(&buf, p, &n), LDNS_STATUS_OK);
  std::string wire(reinterpret_cast<char*>(buf), n);
  std::free(buf);
  ldns_pkt_free(p);
  return wire;
}

// Gives n A records for big.example., with the last octet counting from 1. For example, n = 3
// gives .1, .2 and .3.
std::vector<std::string> manyA(int n) {
  std::vector<std::string> rrs;
  for (int i = 1; i <= n; ++i) rrs.push_back("big.example. 60 IN A 198.51.100." + std::to_string(i));
  return rrs;
}

// Turns the answer addresses into text in their wire order, so ElementsAre can compare them.
std::vector<std::string> addresses(const Message& m) {
  std::vector<std::string> out;
  for (const auto& a : m.answerAddresses()) out.push_back(a.toString());
  return out;
}

TEST(DnsMessage, UneditedMessagesKeepTheirBytes) {
  std::string wire = answerWith("a.example.", {"a.example. 60 IN A 192.0.2.1"});
  auto m = Message::parse(wire);
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->encode(), wire);
  // Setting the ID to the value it already has must not count as an edit, so the original bytes
  // come back.
  m->setId(m->id());
  EXPECT_EQ(m->encode(), wire);
  m->setId(0x0102);
  auto back = Message::parse(m->encode());
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->id(), 0x0102);
  EXPECT_THAT(addresses(*back), ElementsAre("192.0.2.1"));
}

// A compression pointer into the header (offset 1, the ID's low byte, 0 here:
// the root name) parses; patching the ID bytes would break it, so a new ID
// means a new encoding.
TEST(DnsMessage, NewIdSurvivesPointersIntoTheHeader) {
  std::string wire("\x00\x00\x81\x80\x00\x00\x00\x01\x00\x00\x00\x00", 12);
  wire += std::string("\xc0\x01\x00\x01\x00\x01\x00\x00\x00\x3c\x00\x04\xc0\x00\x02\x01", 16);
  auto m = Message::parse(wire);
  ASSERT_TRUE(m.ok()) << m.error().message();
  // The new ID makes the byte at offset 1 nonzero, so patching the header in place would change
  // the name the pointer reads. encode() must lay the message out again.
  m->setId(0x1234);
  auto back = Message::parse(m->encode());
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(back->id(), 0x1234);
  EXPECT_THAT(addresses(*back), ElementsAre("192.0.2.1"));
}

TEST(DnsMessage, RemovingAaaaKeepsTheOrderOfTheRest) {
  auto m = Message::parse(answerWith("a.example.", {"a.example. 60 IN CNAME b.example.", "b.example. 60 IN AAAA 2001:db8::1",
                                                    "b.example. 60 IN A 192.0.2.1", "b.example. 60 IN AAAA 2001:db8::2"}));
  ASSERT_TRUE(m.ok());
  // Returns how many records were removed: the 2 AAAA records out of the 4 answers.
  EXPECT_EQ(m->removeAnswers(kTypeAAAA), 2u);
  auto again = Message::parse(m->encode());
  ASSERT_TRUE(again.ok());
  ASSERT_EQ(again->answerCount(), 2u);
  EXPECT_EQ(again->answerType(0), 5);  // CNAME
  EXPECT_EQ(again->answerType(1), kTypeA);
  EXPECT_THAT(addresses(*again), ElementsAre("192.0.2.1"));
}

TEST(DnsMessage, ReencodingCompressesNames) {
  std::vector<std::string> records = manyA(30);
  records.push_back("alias.example. 60 IN CNAME big.example.");
  auto m = Message::parse(answerWith("big.example.", records));
  ASSERT_TRUE(m.ok());
  // Type 5 is the CNAME. Removing it marks the message edited, so the 30 A records left are
  // written anew rather than copied.
  ASSERT_EQ(m->removeAnswers(5), 1u);  // edited: encode() writes it anew
  std::string wire = m->encode();
  // Compressed, each A record is a 2-byte pointer, 10 fixed bytes and 4 of data, 16 in all. With
  // the 12-byte header and the 17-byte question, the bound is 12 + 17 + 480 + 8 = 517.
  ASSERT_EQ(Message::parse(wire)->answerCount(), 30u);
  // Uncompressed, each record repeats the 13-byte name: 12 + 17 + 30 * 27 = 839.
  EXPECT_LT(wire.size(), 12u + 17u + 30u * 16u + 8u);
}

// Truncation: whole records from the front, TC set, within the limit, and
// the cut message parses.
TEST(DnsMessage, TruncationDropsWholeRecordsAndSetsTc) {
  std::vector<std::string> records = manyA(60);
  // The NS record goes to the authority section, last on the wire. A limit one byte under the
  // whole drops exactly that record.
  records.push_back("example. 60 IN NS ns1.example.");
  auto m = Message::parse(answerWith("big.example.", records));
  ASSERT_TRUE(m.ok());
  size_t whole = m->encode().size();
  // The limits run from the classic 512 up to the exact full size. At the full size nothing may be
  // cut and TC must stay clear.
  for (size_t limit : {512ul, 700ul, 1232ul, whole - 1, whole}) {
    SCOPED_TRACE(limit);
    std::string cut = m->encodeWithin(limit);
    ASSERT_LE(cut.size(), limit);
    auto back = Message::parse(cut);
    ASSERT_TRUE(back.ok());
    // TC is set exactly when some record had to go, that is, when the limit is below the full
    // encoding.
    EXPECT_EQ(back->truncated(), limit < whole);
    auto got = addresses(*back);
    auto all = addresses(*m);
    ASSERT_LE(got.size(), all.size());
    // std::equal over got's range only checks that the kept addresses are a leading run of all of
    // them.
    EXPECT_TRUE(std::equal(got.begin(), got.end(), all.begin()));  // a prefix, in order
    if (limit == whole - 1) {
      EXPECT_EQ(got.size(), 60u);  // only the NS record had to go
    }
  }
}

TEST(DnsMessage, ClientPayloadLimit) {
  // A query without EDNS0 is held to the classic 512 bytes. With an OPT record, the advertised
  // size is used.
  EXPECT_EQ(Message::parse(*buildQuery("a.example.", kTypeA))->udpPayloadLimit(), 512u);
  auto withEdns = Message::parse(answerWith("a.example.", {}, true));
  EXPECT_EQ(withEdns->udpPayloadLimit(), 1232u);
}

TEST(DnsMessage, FinalAnswerRestoresTheIdAndCutsOnlyUdp) {
  auto query = Message::parse(*buildQuery("big.example.", kTypeA));
  ASSERT_TRUE(query.ok());
  for (Transport t : {Transport::Udp, Transport::Tcp}) {
    auto resp = Message::parse(answerWith("big.example.", manyA(60)));
    // The response carries ID 0x4242 from answerWith, so back->id() matching the query shows
    // finalAnswer put the client's ID back. Only the UDP copy is cut to the 512-byte limit.
    std::string out = finalAnswer(*query, *resp, t);
    auto back = Message::parse(out);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back->id(), query->id());
    EXPECT_EQ(back->truncated(), t == Transport::Udp);
    if (t == Transport::Udp) {
      EXPECT_LE(out.size(), 512u);
    }
  }
}

TEST(DnsMessage, ServfailAndFormerr) {
  auto query = Message::parse(*buildQuery("a.example.", kTypeAAAA));
  auto fail = Message::parse(Message::servfail(*query).encode());
  ASSERT_TRUE(fail.ok());
  // An rcode of 2 is SERVFAIL. The answer keeps the query's ID and question and has QR set.
  EXPECT_EQ(fail->rcode(), 2);
  EXPECT_EQ(fail->id(), query->id());
  EXPECT_TRUE(fail->isResponse());
  EXPECT_TRUE(fail->sameQuestion(*query));

  // formerrFor works on raw bytes and needs only a readable header. Here the header is followed by
  // one stray byte in place of a question.
  auto formerr = Message::formerrFor(std::string("\xab\xcd\x01\x00\x00\x01", 6) + std::string(6, '\0') + "x");
  ASSERT_TRUE(formerr);
  // The reply is 12 bytes, header only: the same ID bytes, every count zero, and nothing of the
  // body echoed.
  EXPECT_EQ(*formerr, std::string("\xab\xcd\x81\x81", 4) + std::string(8, '\0'));
  // Fewer bytes than a header give no reply, and neither does a response, so two proxies never
  // answer each other's errors.
  EXPECT_FALSE(Message::formerrFor("short"));
  EXPECT_FALSE(Message::formerrFor(std::string("\xab\xcd\x81\x00", 4) + std::string(8, '\0')));  // a response
}

TEST(DnsMessage, QuestionNamesInPresentationForm) {
  // Each name must come back exactly as written. That covers the root ".", an escaped dot inside a
  // label, and a decimal escape for a space.
  for (const char* name : {"a.b-c_d.EXAMPLE.", ".", "we\\.ird.example.", "sp\\032ace.example."}) {
    SCOPED_TRACE(name);
    auto q = Message::parse(*buildQuery(name, kTypeA));
    ASSERT_TRUE(q.ok());
    EXPECT_EQ(q->questionName(), name);
  }
}

TEST(DnsMessage, NamesUnderDomains) {
  // normalizeName lowercases the name and drops the trailing dot.
  EXPECT_EQ(normalizeName("WWW.Example.COM."), "www.example.com");
  EXPECT_TRUE(nameUnder("a.example.com", "example.com"));
  EXPECT_TRUE(nameUnder("example.com", "example.com"));
  // A domain matches only at a label boundary, so a plain string suffix is not enough.
  EXPECT_FALSE(nameUnder("badexample.com", "example.com"));
  EXPECT_FALSE(nameUnder("com", "example.com"));
}

// ---------------------------------------------------------------- what messages decode to

// A record of type with data, its owner a pointer to the question's name.
std::string record(uint16_t type, const std::string& data) {
  std::string r("\xc0\x0c", 2);
  // The type, and the RDLENGTH below, are written high byte first. The 20000-byte record later
  // gives an RDLENGTH of 0x4E20.
  r += {static_cast<char>(type >> 8), static_cast<char>(type & 0xff)};
  r += std::string("\x00\x01\x00\x00\x00\x3c", 6);
  r += {static_cast<char>(data.size() >> 8), static_cast<char>(data.size() & 0xff)};
  return r + data;
}

// An answer to www.example.org A with the records in its answer section.
std::string answerOf(const std::vector<std::string>& records) {
  std::string m("\x12\x34\x81\x80\x00\x01", 6);
  // The answer count is taken from records.size(), so the header always matches the records
  // appended after it.
  m += {static_cast<char>(records.size() >> 8), static_cast<char>(records.size() & 0xff)};
  m += std::string("\x00\x00\x00\x00", 4);
  // The question is 21 bytes: a 17-byte name plus type and class. Records made by record() point
  // back to offset 12, where this name starts.
  m += std::string("\x03www\x07" "example\x03org\x00\x00\x01\x00\x01", 21);
  for (const auto& r : records) m += r;
  return m;
}

std::vector<std::string> times(int n, const std::string& r) { return std::vector<std::string>(static_cast<size_t>(n), r); }

// Gives n character-strings, each a length byte followed by that many 's'. For example, strings(2,
// 255) is 2 × 256 = 512 bytes.
std::string strings(int n, int length) {
  std::string out;
  for (int i = 0; i < n; ++i) out += static_cast<char>(length) + std::string(static_cast<size_t>(length), 's');
  return out;
}

// Bytes this process has allocated now (what the allocator hands out).
size_t allocatedBytes() {
#if defined(__SANITIZE_ADDRESS__)
  return __sanitizer_get_current_allocated_bytes();
#else
  // uordblks is the number of bytes glibc's malloc currently has handed out and not yet freed.
  return mallinfo2().uordblks;
#endif
}

// The bound read from the layout covers what ldns takes to decode messages
// of every shape: many small records, names that decompress, many fields,
// and character strings, each of which ldns gives a copy of its whole
// record's data.
TEST(DnsMessage, DecodedSizeBoundCoversWhatAParseTakes) {
  const std::string a = record(kTypeA, std::string("\x0a\x01\x02\x03", 4));
  const std::string rrsig = record(46, std::string("\x00\x01\x08\x02\x00\x00\x00\x3c", 8) + std::string(10, '\x01') +
                                           std::string("\xc0\x0c", 2) + std::string(64, 's'));
  const std::string soa = record(6, std::string("\xc0\x0c\xc0\x0c", 4) + std::string(20, '\x01'));
  const std::string caa = record(257, std::string("\x00\x05issue", 7) + std::string(50, 'c'));
  struct Case {
    const char* what;
    std::string wire;
  } cases[] = {
      {"a query", *buildQuery("www.example.org.", kTypeA)},
      {"60 A", answerOf(times(60, a))},
      {"4000 A", answerOf(times(4000, a))},
      {"5000 empty of an unknown type", answerOf(times(5000, record(65280, "")))},
      {"3000 NS as pointers", answerOf(times(3000, record(2, std::string("\xc0\x0c", 2))))},
      {"500 RRSIG", answerOf(times(500, rrsig))},
      {"1000 SOA", answerOf(times(1000, soa))},
      {"500 CAA", answerOf(times(500, caa))},
      {"200 HINFO", answerOf(times(200, record(13, strings(2, 255))))},
      {"TXT of 16 long strings", answerOf({record(kTypeTXT, strings(16, 255))})},
      {"TXT of 2000 empty strings", answerOf({record(kTypeTXT, std::string(2000, '\0'))})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The bound comes from the wire layout alone, before ldns is called. The allocator delta taken
    // across ldns_wire2pkt is what it must cover.
    auto bound = decodedSizeBound(c.wire);
    ASSERT_TRUE(bound);
    size_t before = allocatedBytes();
    ldns_pkt* p = nullptr;
    ASSERT_EQ(ldns_wire2pkt(&p, reinterpret_cast<const uint8_t*>(c.wire.data()), c.wire.size()), LDNS_STATUS_OK);
    // Measured before ldns_pkt_free, so this counts everything the decoded packet still holds.
    size_t taken = allocatedBytes() - before;
    ldns_pkt_free(p);
    EXPECT_GE(*bound, taken);
  }
  // The header and question take 33 bytes, so cutting at 40 leaves only 7 of the first record's
  // 16.
  EXPECT_FALSE(decodedSizeBound(answerOf({a}).substr(0, 40)));  // cut in its record
  // The header claims one question, but its name cannot be read. No bound is given for it.
  EXPECT_FALSE(decodedSizeBound(std::string("\x12\x34\x01\x00\x00\x01", 6) + std::string(6, '\0') + "\x40"));
}

// A message that would decode to far more than it holds is refused before
// ldns decodes it; big messages of sound shape still parse.
TEST(DnsMessage, MessagesThatWouldDecodeToTooMuchAreRefused) {
  struct Case {
    const char* what;
    std::string wire;
    bool parses;
  } cases[] = {
      {"TXT of 3000 empty strings", answerOf({record(kTypeTXT, std::string(3000, '\0'))}), false},
      {"300 TXT of 200 empty strings", answerOf(times(300, record(kTypeTXT, std::string(200, '\0')))), false},
      {"4000 A", answerOf(times(4000, record(kTypeA, std::string("\x0a\x01\x02\x03", 4)))), true},
      {"TXT of 64 long strings", answerOf({record(kTypeTXT, strings(64, 255))}), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto m = Message::parse(c.wire);
    EXPECT_EQ(m.ok(), c.parses) << (m.ok() ? "" : m.error().message());
    // The message is checked only when the refusal was expected, so a wrong outcome shows as one
    // failure instead of two.
    if (!c.parses && !m.ok()) {
      EXPECT_THAT(m.error().message(), ::testing::HasSubstr("would decode to more than"));
    }
  }
}

// What a turned-away query is answered from: its header and question and
// its EDNS0 record without options, nothing of the rest however big.
TEST(DnsMessage, QueryHeadKeepsTheQuestionAndEdnsOnly) {
  std::string edns = *buildQuery("www.example.org.", kTypeA);
  // The additional count becomes 2: the 20000-byte record and then the EDNS0 record, which
  // queryHead must find past the big one.
  edns[11] = 2;
  edns += record(65280, std::string(20000, 'x'));
  edns += std::string("\x00\x00\x29\x10\x00\x00\x00\x00\x00\x00\x08\x00\x0c\x00\x04\x00\x00\x00\x00", 19);
  std::string plain = *buildQuery("www.example.org.", kTypeA);
  // Here the only additional record is the big one, with no EDNS0, so the limit falls back to
  // kMinUdpPayload.
  plain[11] = 1;
  plain += record(65280, std::string(20000, 'x'));
  // The question's name ends in a pointer to the data of the record after it.
  std::string ahead("\x12\x34\x01\x00\x00\x01\x00\x00\x00\x00\x00\x01\x03www\xc0\x21\x00\x01\x00\x01", 22);
  ahead += std::string("\x00\xff\x00\x00\x01\x00\x00\x00\x00\x00\x0d\x07" "example\x03org\x00", 24);
  std::string signedLast = *buildQuery("www.example.org.", kTypeA);
  signedLast[11] = 2;
  // An EDNS0 record without options, then a TSIG-type record as the very last one. This is the one
  // place a TSIG record is allowed.
  signedLast += std::string("\x00\x00\x29\x10\x00\x00\x00\x00\x00\x00\x00", 11);
  signedLast += std::string("\x00\x00\xfa\x00\xff\x00\x00\x00\x00\x00\x00", 11);
  struct Case {
    const char* what;
    std::string wire;
    size_t limit;
  } cases[] = {{"with EDNS0", edns, 4096},
               {"without", plain, kMinUdpPayload},
               {"named ahead", ahead, kMinUdpPayload},
               {"EDNS0 ahead of a TSIG record", signedLast, 4096}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto head = queryHead(c.wire);
    ASSERT_TRUE(head);
    // However large the query, the head holds only the header, the question and a bare EDNS0
    // record, all well under 64 bytes.
    EXPECT_LT(head->size(), 64u);
    auto m = Message::parse(*head);
    ASSERT_TRUE(m.ok()) << m.error().message();
    EXPECT_EQ(m->id(), Message::parse(c.wire)->id());
    EXPECT_EQ(m->questionName(), "www.example.org.");
    EXPECT_EQ(m->udpPayloadLimit(), c.limit);
    // A full parse must report the same limit, so queryHead and parse read EDNS0 alike.
    EXPECT_EQ(Message::parse(c.wire)->udpPayloadLimit(), c.limit);
  }
  // Twenty bytes end inside the question's 17-byte name, so no head can be made.
  EXPECT_FALSE(queryHead(edns.substr(0, 20)));  // cut in its question
}

// A TSIG record comes last. Anywhere else ldns would write the message back
// with more records counted than it holds, and of two it would leak one.
TEST(DnsMessage, TsigRecordsAnywhereButLastAreRefused) {
  const std::string tsig("\x00\x00\xfa\x00\xff\x00\x00\x00\x00\x00\x00", 11);
  const std::string opt("\x00\x00\x29\x10\x00\x00\x00\x00\x00\x00\x00", 11);
  const std::string a = record(kTypeA, std::string("\x0a\x01\x02\x03", 4));
  auto query = [](const std::vector<std::string>& additional) {
    std::string q = *buildQuery("www.example.org.", kTypeA);
    // Byte 11 is the low byte of the additional count, set to the number of records appended
    // below.
    q[11] = static_cast<char>(additional.size());
    for (const auto& r : additional) q += r;
    return q;
  };
  struct Case {
    const char* what;
    std::string wire;
  } refused[] = {{"ahead of EDNS0", query({tsig, opt})},
                 {"two of them", query({tsig, tsig})},
                 {"second of three", query({a, tsig, a})}};
  for (const Case& c : refused) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(Message::parse(c.wire).ok());
    // All three readers refuse the same misplaced TSIG records, so none of them hands ldns a shape
    // it mishandles.
    EXPECT_FALSE(decodedSizeBound(c.wire));
    EXPECT_FALSE(queryHead(c.wire));
  }
  auto last = Message::parse(query({opt, a, tsig}));
  ASSERT_TRUE(last.ok()) << last.error().message();
  // setId forces a full re-encoding with the TSIG record still last. The 4096 limit read back
  // afterwards shows the EDNS0 record survived it.
  last->setId(0x4321);
  auto back = Message::parse(last->encode());
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(back->id(), 0x4321);
  EXPECT_EQ(back->udpPayloadLimit(), 4096u);
}

// ---------------------------------------------------------------- address forms

TEST(UpstreamAddress, Forms) {
  struct Case {
    const char* text;
    UpstreamKind kind;
    const char* host;
    uint16_t port;
  };
  const Case cases[] = {
      {"1.1.1.1", UpstreamKind::Udp, "1.1.1.1", 53},
      {" 9.9.9.9:5353 ", UpstreamKind::Udp, "9.9.9.9", 5353},
      {"2001:db8::1", UpstreamKind::Udp, "2001:db8::1", 53},
      {"[2001:db8::1]:54", UpstreamKind::Udp, "2001:db8::1", 54},
      {"udp://dns.example", UpstreamKind::Udp, "dns.example", 53},
      {"tcp://[::1]", UpstreamKind::Tcp, "::1", 53},
      {"tls://dns.example", UpstreamKind::Tls, "dns.example", 853},
      {"TLS://dns.example:8853", UpstreamKind::Tls, "dns.example", 8853},
      {"https://user:pw@dns.example/dns-query?x=1", UpstreamKind::Https, "dns.example", 443},
      {"https://[2001:db8::2]:8443/q", UpstreamKind::Https, "2001:db8::2", 8443},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto a = parseUpstreamAddress(c.text);
    ASSERT_TRUE(a.ok()) << a.error().message();
    EXPECT_EQ(a->kind, c.kind);
    EXPECT_EQ(a->host, c.host);
    EXPECT_EQ(a->port, c.port);
  }
  // Refused forms: empty text, an unknown scheme, a path on tls, a port not in decimal, an
  // embedded space, an empty host, and a port above 65535.
  for (const char* bad : {"", "quic://dns.example", "tls://dns.example/path", "1.2.3.4:0x35", "a b", "https://:1/x",
                          "tcp://1.2.3.4:65536"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parseUpstreamAddress(bad).ok());
  }
}

TEST(UpstreamAddress, SecretsAreRedacted) {
  // User info and the query are replaced, the fragment is kept, and URLs without either pass
  // unchanged.
  EXPECT_EQ(redactSecrets("dns custom → https://user:pw@dns.example/q?token=abc#f"),
            "dns custom → https://REDACTED@dns.example/q?REDACTED#f");
  EXPECT_EQ(redactSecrets("a tls://dns.example:853 and https://dns.example/dns-query"),
            "a tls://dns.example:853 and https://dns.example/dns-query");
  EXPECT_EQ(redactSecrets("doh \"https://x.example/p?k=v\" failed"), "doh \"https://x.example/p?REDACTED\" failed");
}

TEST(UpstreamAddress, SplitHostPortLikeGo) {
  using HostPort = std::pair<std::string, std::string>;
  EXPECT_EQ(*splitHostPort("127.0.0.1:53"), HostPort("127.0.0.1", "53"));
  EXPECT_EQ(*splitHostPort("[::1]:5353"), HostPort("::1", "5353"));
  // The error text follows the form of Go's net.SplitHostPort, address included.
  EXPECT_EQ(splitHostPort("127.0.0.1").error().message(), "address 127.0.0.1: missing port in address");
  // An unbracketed IPv6 address with a port is ambiguous and refused.
  EXPECT_EQ(splitHostPort("::1:53").error().message(), "address ::1:53: too many colons in address");
}

TEST(DohUpstream, Base64UrlWithoutPadding) {
  // Each 1, 2 or 3 input bytes give 2, 3 or 4 characters, with no '=' padding.
  EXPECT_EQ(base64Url(""), "");
  EXPECT_EQ(base64Url("f"), "Zg");
  EXPECT_EQ(base64Url("fo"), "Zm8");
  EXPECT_EQ(base64Url("foo"), "Zm9v");
  // Every 6-bit group of these three bytes is 62 or 63, the two values whose characters differ
  // from standard base64.
  EXPECT_EQ(base64Url(std::string("\xfb\xff\xbf", 3)), "-_-_");
}

}  // namespace
}  // namespace ostrel::daemon::dns
