// The proxy's message handling and address forms, without the network.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <ldns/ldns.h>

#include <cstdlib>

#include "daemon/dns/dns_message.h"
#include "daemon/dns/dns_proxy.h"
#include "daemon/dns/doh_upstream.h"
#include "daemon/dns/upstream.h"

namespace ostrel::daemon::dns {
namespace {

using ::testing::ElementsAre;

// An answer to "name A" with the given records (zone-file lines).
std::string answerWith(const std::string& name, const std::vector<std::string>& records, bool edns = false) {
  ldns_pkt* p = ldns_pkt_new();
  ldns_pkt_set_id(p, 0x4242);
  ldns_pkt_set_qr(p, true);
  ldns_rr* q = nullptr;
  ldns_rr_new_question_frm_str(&q, (name + " IN A").c_str(), nullptr, nullptr);
  ldns_pkt_push_rr(p, LDNS_SECTION_QUESTION, q);
  for (const auto& text : records) {
    ldns_rr* rr = nullptr;
    EXPECT_EQ(ldns_rr_new_frm_str(&rr, text.c_str(), 60, nullptr, nullptr), LDNS_STATUS_OK) << text;
    ldns_pkt_push_rr(p, text.find(" NS ") != std::string::npos ? LDNS_SECTION_AUTHORITY : LDNS_SECTION_ANSWER, rr);
  }
  if (edns) ldns_pkt_set_edns_udp_size(p, 1232);
  uint8_t* buf = nullptr;
  size_t n = 0;
  EXPECT_EQ(ldns_pkt2wire(&buf, p, &n), LDNS_STATUS_OK);
  std::string wire(reinterpret_cast<char*>(buf), n);
  std::free(buf);
  ldns_pkt_free(p);
  return wire;
}

std::vector<std::string> manyA(int n) {
  std::vector<std::string> rrs;
  for (int i = 1; i <= n; ++i) rrs.push_back("big.example. 60 IN A 198.51.100." + std::to_string(i));
  return rrs;
}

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
  ASSERT_EQ(m->removeAnswers(5), 1u);  // edited: encode() writes it anew
  std::string wire = m->encode();
  ASSERT_EQ(Message::parse(wire)->answerCount(), 30u);
  // Uncompressed, each record repeats the 13-byte name: 12 + 17 + 30 * 27 = 839.
  EXPECT_LT(wire.size(), 12u + 17u + 30u * 16u + 8u);
}

// Truncation: whole records from the front, TC set, within the limit, and
// the cut message parses.
TEST(DnsMessage, TruncationDropsWholeRecordsAndSetsTc) {
  std::vector<std::string> records = manyA(60);
  records.push_back("example. 60 IN NS ns1.example.");
  auto m = Message::parse(answerWith("big.example.", records));
  ASSERT_TRUE(m.ok());
  size_t whole = m->encode().size();
  for (size_t limit : {512ul, 700ul, 1232ul, whole - 1, whole}) {
    SCOPED_TRACE(limit);
    std::string cut = m->encodeWithin(limit);
    ASSERT_LE(cut.size(), limit);
    auto back = Message::parse(cut);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back->truncated(), limit < whole);
    auto got = addresses(*back);
    auto all = addresses(*m);
    ASSERT_LE(got.size(), all.size());
    EXPECT_TRUE(std::equal(got.begin(), got.end(), all.begin()));  // a prefix, in order
    if (limit == whole - 1) {
      EXPECT_EQ(got.size(), 60u);  // only the NS record had to go
    }
  }
}

TEST(DnsMessage, ClientPayloadLimit) {
  EXPECT_EQ(Message::parse(*buildQuery("a.example.", kTypeA))->udpPayloadLimit(), 512u);
  auto withEdns = Message::parse(answerWith("a.example.", {}, true));
  EXPECT_EQ(withEdns->udpPayloadLimit(), 1232u);
}

TEST(DnsMessage, FinalAnswerRestoresTheIdAndCutsOnlyUdp) {
  auto query = Message::parse(*buildQuery("big.example.", kTypeA));
  ASSERT_TRUE(query.ok());
  for (Transport t : {Transport::Udp, Transport::Tcp}) {
    auto resp = Message::parse(answerWith("big.example.", manyA(60)));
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
  EXPECT_EQ(fail->rcode(), 2);
  EXPECT_EQ(fail->id(), query->id());
  EXPECT_TRUE(fail->isResponse());
  EXPECT_TRUE(fail->sameQuestion(*query));

  auto formerr = Message::formerrFor(std::string("\xab\xcd\x01\x00\x00\x01", 6) + std::string(6, '\0') + "x");
  ASSERT_TRUE(formerr);
  EXPECT_EQ(*formerr, std::string("\xab\xcd\x81\x81", 4) + std::string(8, '\0'));
  EXPECT_FALSE(Message::formerrFor("short"));
  EXPECT_FALSE(Message::formerrFor(std::string("\xab\xcd\x81\x00", 4) + std::string(8, '\0')));  // a response
}

TEST(DnsMessage, QuestionNamesInPresentationForm) {
  for (const char* name : {"a.b-c_d.EXAMPLE.", ".", "we\\.ird.example.", "sp\\032ace.example."}) {
    SCOPED_TRACE(name);
    auto q = Message::parse(*buildQuery(name, kTypeA));
    ASSERT_TRUE(q.ok());
    EXPECT_EQ(q->questionName(), name);
  }
}

TEST(DnsMessage, NamesUnderDomains) {
  EXPECT_EQ(normalizeName("WWW.Example.COM."), "www.example.com");
  EXPECT_TRUE(nameUnder("a.example.com", "example.com"));
  EXPECT_TRUE(nameUnder("example.com", "example.com"));
  EXPECT_FALSE(nameUnder("badexample.com", "example.com"));
  EXPECT_FALSE(nameUnder("com", "example.com"));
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
  for (const char* bad : {"", "quic://dns.example", "tls://dns.example/path", "1.2.3.4:0x35", "a b", "https://:1/x",
                          "tcp://1.2.3.4:65536"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parseUpstreamAddress(bad).ok());
  }
}

TEST(UpstreamAddress, SecretsAreRedacted) {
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
  EXPECT_EQ(splitHostPort("127.0.0.1").error().message(), "address 127.0.0.1: missing port in address");
  EXPECT_EQ(splitHostPort("::1:53").error().message(), "address ::1:53: too many colons in address");
}

TEST(DohUpstream, Base64UrlWithoutPadding) {
  EXPECT_EQ(base64Url(""), "");
  EXPECT_EQ(base64Url("f"), "Zg");
  EXPECT_EQ(base64Url("fo"), "Zm8");
  EXPECT_EQ(base64Url("foo"), "Zm9v");
  EXPECT_EQ(base64Url(std::string("\xfb\xff\xbf", 3)), "-_-_");
}

}  // namespace
}  // namespace ostrel::daemon::dns
