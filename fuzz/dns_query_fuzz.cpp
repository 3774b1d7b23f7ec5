// The DNS proxy's query path on untrusted bytes: a client's query and an
// upstream's answer are parsed, checked against each other, edited as the
// request handler edits them (AAAA answers removed, addresses collected,
// names matched against direct domains) and cut to a client's limit.
// Both are weighed from their layout before they are decoded: the weight
// must cover what ldns then takes, for any bytes ldns accepts.
// Input: byte 0 picks the limit and the edits, bytes 1-2 the length of the
// query, then the query, then the answer.
#include <sanitizer/allocator_interface.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "daemon/dns/dns_message.h"

// After the C++ headers: ldns redefines bool for C.
#include <ldns/ldns.h>

using namespace ostrel::daemon::dns;

namespace {

// What ldns takes to decode a message the parse accepts stays within the
// message's bound.
void checkWeight(std::string_view wire) {
  if (!Message::parse(wire)) return;
  size_t before = __sanitizer_get_current_allocated_bytes();
  ldns_pkt* p = nullptr;
  if (ldns_wire2pkt(&p, reinterpret_cast<const uint8_t*>(wire.data()), wire.size()) != LDNS_STATUS_OK) std::abort();
  size_t taken = __sanitizer_get_current_allocated_bytes() - before;
  ldns_pkt_free(p);
  if (taken > decodedSizeBound(wire).value()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  uint8_t mode = data[0];
  size_t queryLen = std::min<size_t>(static_cast<size_t>(data[1] << 8 | data[2]), size - 3);
  std::string_view query(reinterpret_cast<const char*>(data + 3), queryLen);
  std::string_view answer(reinterpret_cast<const char*>(data + 3 + queryLen), size - 3 - queryLen);

  checkWeight(query);
  checkWeight(answer);
  auto q = Message::parse(query);
  if (!q) {
    auto formerr = Message::formerrFor(query);
    if (formerr && formerr->size() != kHeaderSize) std::abort();
    return 0;
  }
  // The name written without ldns must read as ldns writes it.
  ldns_pkt* ref = nullptr;
  if (ldns_wire2pkt(&ref, reinterpret_cast<const uint8_t*>(query.data()), query.size()) != LDNS_STATUS_OK) std::abort();
  if (ldns_pkt_qdcount(ref) > 0 && ldns_pkt_question(ref) && ldns_rr_list_rr_count(ldns_pkt_question(ref)) > 0) {
    char* text = ldns_rdf2str(ldns_rr_owner(ldns_rr_list_rr(ldns_pkt_question(ref), 0)));
    if (text && q->questionName() != text) std::abort();
    std::free(text);
  }
  ldns_pkt_free(ref);
  // What a query turned away is answered from reads as the query does.
  auto head = queryHead(query);
  auto headParsed = head ? Message::parse(*head) : ostrel::Result<Message>(ostrel::Error("no head"));
  if (!headParsed || headParsed->questionName() != q->questionName() ||
      headParsed->udpPayloadLimit() != q->udpPayloadLimit())
    std::abort();
  std::string name = normalizeName(q->questionName());
  (void)nameUnder(name, "example.com");
  (void)q->udpPayloadLimit();

  auto r = Message::parse(answer);
  if (!r) {
    Message failed = Message::servfail(*q);
    if (!Message::parse(clientAnswer(*q, failed, kMinUdpPayload))) std::abort();
    return 0;
  }
  (void)r->sameQuestion(*q);
  if (mode & 1) r->removeAnswers(kTypeAAAA);
  for (const auto& a : r->answerAddresses()) (void)a.isGlobalUnicast();

  static const size_t limits[] = {kMinUdpPayload, 1232, 4096, kMaxMessage};
  size_t limit = limits[(mode >> 1) & 3];
  std::string out = clientAnswer(*q, *r, limit);
  if (out.size() > limit) std::abort();
  auto back = Message::parse(out);
  if (!back || back->id() != q->id()) std::abort();
  return 0;
}
