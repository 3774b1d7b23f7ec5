#include "daemon/dns/dns_message.h"

#include <ldns/ldns.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <iterator>

namespace ostrel::daemon::dns {

namespace {

// The advertised payload in answers we make ourselves (DNS flag day 2020).
constexpr uint16_t kOwnUdpPayload = 1232;

std::string encodePacket(const ldns_pkt* pkt) {
  uint8_t* buf = nullptr;
  size_t n = 0;
  if (ldns_pkt2wire(&buf, pkt, &n) != LDNS_STATUS_OK) return {};
  std::string out(reinterpret_cast<const char*>(buf), n);
  std::free(buf);
  return out;
}

const ldns_rr* firstQuestion(const ldns_pkt* p) {
  const ldns_rr_list* q = ldns_pkt_question(p);
  return q && ldns_rr_list_rr_count(q) > 0 ? ldns_rr_list_rr(q, 0) : nullptr;
}

// Keeps the first keep records of a section, freeing the rest, and makes the
// header count agree.
void cutSection(ldns_pkt* p, ldns_pkt_section section, size_t keep) {
  ldns_rr_list* rrs = nullptr;
  switch (section) {
    case LDNS_SECTION_ANSWER: rrs = ldns_pkt_answer(p); break;
    case LDNS_SECTION_AUTHORITY: rrs = ldns_pkt_authority(p); break;
    default: rrs = ldns_pkt_additional(p); break;
  }
  if (!rrs) return;
  while (ldns_rr_list_rr_count(rrs) > keep) ldns_rr_free(ldns_rr_list_pop_rr(rrs));
  auto count = static_cast<uint16_t>(ldns_rr_list_rr_count(rrs));
  switch (section) {
    case LDNS_SECTION_ANSWER: ldns_pkt_set_ancount(p, count); break;
    case LDNS_SECTION_AUTHORITY: ldns_pkt_set_nscount(p, count); break;
    default: ldns_pkt_set_arcount(p, count); break;
  }
}

size_t sectionCount(const ldns_pkt* p, ldns_pkt_section section) {
  const ldns_rr_list* rrs = section == LDNS_SECTION_ANSWER      ? ldns_pkt_answer(p)
                            : section == LDNS_SECTION_AUTHORITY ? ldns_pkt_authority(p)
                                                                : ldns_pkt_additional(p);
  return rrs ? ldns_rr_list_rr_count(rrs) : 0;
}

// What ldns allocates for a message, from its wire form alone (glibc's
// chunks on 64 bits, measured): the packet with its header and section
// lists; per record its struct, its place in a list, its list of fields
// and its owner's overhead beyond the name; per field of its data the
// field's struct, its place and its chunk beyond the bytes.
constexpr size_t kPacketBytes = 512;
constexpr size_t kRecordBytes = 192;
constexpr size_t kFieldBytes = 80;
constexpr size_t kNameBytes = 255;
// Steps taken after compression pointers in one message (a pointer, or a
// label it leads to): the walk stays within a few times the message's
// size, however many names point how far. Names beyond count as the
// longest.
constexpr size_t kPointerSteps = 4096;

// Walks the wire as a parse would, without decoding anything.
class WireWalk {
 public:
  explicit WireWalk(std::string_view wire) : w_(wire) {}

  bool skip(size_t n) {
    if (w_.size() - pos_ < n) return false;
    pos_ += n;
    return true;
  }
  std::optional<uint16_t> u16() {
    if (w_.size() - pos_ < 2) return std::nullopt;
    auto v = static_cast<uint16_t>(byte(pos_) << 8 | byte(pos_ + 1));
    pos_ += 2;
    return v;
  }
  // The length of the name here as it decodes (the longest when it would
  // be longer), compression pointers followed, and the walk moved past it;
  // its labels go to expanded too.
  std::optional<size_t> name(std::string* expanded = nullptr) {
    size_t at = pos_, length = 0;
    bool jumped = false;
    for (;;) {
      if (at >= w_.size()) return std::nullopt;
      uint8_t len = byte(at);
      if ((len & 0xc0) == 0xc0) {
        if (at + 2 > w_.size()) return std::nullopt;
        if (!jumped) pos_ = at + 2;
        jumped = true;
        at = static_cast<size_t>(len & 0x3f) << 8 | byte(at + 1);
        if (!step()) return kNameBytes;
        continue;
      }
      if (len & 0xc0) return std::nullopt;
      length += 1u + len;
      if (expanded) expanded->append(w_.substr(at, 1u + len));
      if (len == 0) {
        if (!jumped) pos_ = at + 1;
        return std::min(length, kNameBytes);
      }
      at += 1u + len;
      if (jumped && (length > kNameBytes || !step())) return kNameBytes;
    }
  }
  std::string_view take(size_t n) {
    std::string_view out = w_.substr(pos_, n);
    pos_ += out.size();
    return out;
  }
  size_t pos() const { return pos_; }
  void seek(size_t at) { pos_ = std::min(at, w_.size()); }

 private:
  uint8_t byte(size_t at) const { return static_cast<uint8_t>(w_[at]); }
  bool step() {
    if (steps_ == 0) return false;
    --steps_;
    return true;
  }

  std::string_view w_;
  size_t pos_ = 0;
  size_t steps_ = kPointerSteps;
};

// A record's data: each field may be given a copy of the whole data (a
// character string is), a name in it decodes to up to 255 bytes.
size_t dataBytes(uint16_t type, std::string_view data) {
  const ldns_rr_descriptor* d = ldns_rr_descript(type);
  size_t fields = 1, names = 0;  // a type ldns does not know: one field
  if (d && d->_type == type) {
    fields = d->_maximum;
    names = d->_dname_count;
    if (d->_variable == LDNS_RDF_TYPE_STR) {
      for (size_t at = 0; at < data.size(); at += 1u + static_cast<uint8_t>(data[at])) ++fields;
    } else if (d->_variable != LDNS_RDF_TYPE_NONE) {
      fields += data.size();  // each takes a byte at least
      if (d->_variable == LDNS_RDF_TYPE_DNAME) names += data.size();
    }
  }
  return std::max<size_t>(fields, 1) * (kFieldBytes + data.size()) + names * kNameBytes;
}

// A question or record where the message's layout places it.
struct Place {
  ldns_pkt_section section;
  size_t begin;        // its owner
  size_t ownerLength;  // decoded
  size_t typeAt;
  uint16_t type;
  std::string_view data;  // none for a question
  size_t end;
};

// Visits every question and record in order until visit returns false;
// false when the layout breaks first.
template <class Visit>
bool walkMessage(std::string_view wire, Visit&& visit) {
  WireWalk walk(wire);
  uint16_t counts[4];
  if (!walk.skip(4)) return false;
  for (auto& c : counts) {
    auto v = walk.u16();
    if (!v) return false;
    c = *v;
  }
  const ldns_pkt_section sections[] = {LDNS_SECTION_QUESTION, LDNS_SECTION_ANSWER, LDNS_SECTION_AUTHORITY,
                                       LDNS_SECTION_ADDITIONAL};
  for (size_t s = 0; s < std::size(sections); ++s) {
    for (uint16_t i = 0; i < counts[s]; ++i) {
      Place p{sections[s], walk.pos(), 0, 0, 0, {}, 0};
      auto owner = walk.name();
      if (!owner) return false;
      p.ownerLength = *owner;
      p.typeAt = walk.pos();
      auto type = walk.u16();
      if (!type || !walk.skip(2)) return false;
      p.type = *type;
      if (s > 0) {
        std::optional<uint16_t> length;
        if (!walk.skip(4) || !(length = walk.u16())) return false;
        p.data = walk.take(*length);
        if (p.data.size() < *length) return false;
      }
      p.end = walk.pos();
      // A TSIG record signs what comes before it, so it comes last. ldns,
      // reading one anywhere else, writes the message back with a count
      // beyond its records, and of several it keeps the last and leaks the
      // rest.
      if (sections[s] == LDNS_SECTION_ADDITIONAL && p.type == kTypeTSIG && i + 1 != counts[s]) return false;
      if (!visit(p)) return true;
    }
  }
  return true;
}

// ldns reads a record's data only as far as its type's fields go and takes
// what is left for the start of the next record. Read one by one, each
// within its own bounds, every record must end where the layout says: then
// ldns decodes what was weighed.
bool readsAsLaidOut(std::string_view wire) {
  auto bytes = reinterpret_cast<const uint8_t*>(wire.data());
  bool aligned = true;
  return walkMessage(wire,
                     [&](const Place& p) -> bool {
                       if (p.section == LDNS_SECTION_QUESTION) return true;
                       ldns_rr* rr = nullptr;
                       size_t pos = p.begin;
                       aligned = ldns_wire2rr(&rr, bytes, p.end, &pos, p.section) == LDNS_STATUS_OK && pos == p.end;
                       if (rr) ldns_rr_free(rr);
                       return aligned;
                     }) &&
         aligned;
}

}  // namespace

std::optional<size_t> decodedSizeBound(std::string_view wire) {
  size_t bytes = kPacketBytes;
  bool laidOut = walkMessage(wire, [&](const Place& p) -> bool {
    bytes += kRecordBytes + p.ownerLength;
    if (p.section != LDNS_SECTION_QUESTION) bytes += dataBytes(p.type, p.data);
    return true;
  });
  if (!laidOut) return std::nullopt;
  return bytes;
}

std::optional<std::string> queryHead(std::string_view wire) {
  std::string head(wire.substr(0, kHeaderSize));
  std::optional<size_t> opt;  // where the EDNS0 record's type is
  WireWalk names(wire);
  bool laidOut = walkMessage(wire, [&](const Place& p) -> bool {
    if (p.section == LDNS_SECTION_QUESTION) {
      // Written out whole: a pointer may lead into what is left behind.
      names.seek(p.begin);
      names.name(&head);
      head += wire.substr(p.typeAt, 4);
    }
    if (p.section == LDNS_SECTION_ADDITIONAL && p.type == kTypeOPT) opt = p.typeAt;
    return !opt;
  });
  if (!laidOut) return std::nullopt;
  std::fill(head.begin() + 6, head.begin() + kHeaderSize, '\0');
  if (opt) {
    // The root, its type, payload size and flags; no option.
    head += '\0';
    head += wire.substr(*opt, 8);
    head += std::string(2, '\0');
    head[11] = 1;
  }
  return head;
}

void Message::PktFree::operator()(ldns_struct_pkt* p) const { ldns_pkt_free(p); }

Result<Message> Message::parse(std::string_view wire) { return parse(std::string(wire)); }

Result<Message> Message::parse(std::string&& wire) {
  // Weighed before ldns decodes it, which would take the memory first.
  auto bound = decodedSizeBound(wire);
  if (!bound) return Error("bad dns message: truncated or malformed");
  if (*bound > kMaxDecodedMessage)
    return Error("bad dns message: would decode to more than " + std::to_string(kMaxDecodedMessage >> 20) + " MiB");
  if (!readsAsLaidOut(wire)) return Error("bad dns message: a record's data does not match its type");
  ldns_pkt* raw = nullptr;
  ldns_status st = ldns_wire2pkt(&raw, reinterpret_cast<const uint8_t*>(wire.data()), wire.size());
  if (st != LDNS_STATUS_OK) {
    if (raw) ldns_pkt_free(raw);
    return Error(std::string("bad dns message: ") + ldns_get_errorstr_by_id(st));
  }
  Message m{PktPtr(raw)};
  m.wire_ = std::move(wire);
  m.edited_ = false;
  return m;
}

Message Message::servfail(const Message& query) {
  PktPtr p(ldns_pkt_new());
  const ldns_pkt* q = query.pkt_.get();
  ldns_pkt_set_id(p.get(), ldns_pkt_id(q));
  ldns_pkt_set_qr(p.get(), true);
  ldns_pkt_set_opcode(p.get(), ldns_pkt_get_opcode(q));
  ldns_pkt_set_rd(p.get(), ldns_pkt_rd(q));
  ldns_pkt_set_cd(p.get(), ldns_pkt_cd(q));
  ldns_pkt_set_ra(p.get(), true);
  ldns_pkt_set_rcode(p.get(), LDNS_RCODE_SERVFAIL);
  if (const ldns_rr_list* qs = ldns_pkt_question(q))
    for (size_t i = 0; i < ldns_rr_list_rr_count(qs); ++i)
      ldns_pkt_push_rr(p.get(), LDNS_SECTION_QUESTION, ldns_rr_clone(ldns_rr_list_rr(qs, i)));
  if (ldns_pkt_edns(q)) ldns_pkt_set_edns_udp_size(p.get(), kOwnUdpPayload);
  return Message(std::move(p));
}

std::optional<std::string> Message::formerrFor(std::string_view wire) {
  if (wire.size() < kHeaderSize) return std::nullopt;
  auto flags = static_cast<uint8_t>(wire[2]);
  if (flags & 0x80) return std::nullopt;  // a response: never answer those
  std::string out(kHeaderSize, '\0');
  out[0] = wire[0];
  out[1] = wire[1];
  out[2] = static_cast<char>(0x80 | (flags & 0x79));  // QR, opcode, RD
  out[3] = static_cast<char>(0x80 | LDNS_RCODE_FORMERR);
  return out;
}

uint16_t Message::id() const { return ldns_pkt_id(pkt_.get()); }

void Message::setId(uint16_t id) {
  if (id == ldns_pkt_id(pkt_.get())) return;
  ldns_pkt_set_id(pkt_.get(), id);
  edited_ = true;
  wire_.clear();
}

bool Message::isResponse() const { return ldns_pkt_qr(pkt_.get()); }
bool Message::truncated() const { return ldns_pkt_tc(pkt_.get()); }
uint8_t Message::rcode() const { return ldns_pkt_get_rcode(pkt_.get()); }

size_t Message::questionCount() const {
  const ldns_rr_list* q = ldns_pkt_question(pkt_.get());
  return q ? ldns_rr_list_rr_count(q) : 0;
}

std::string Message::questionName() const {
  const ldns_rr* rr = firstQuestion(pkt_.get());
  if (!rr) return {};
  // Plain names (letters, digits, '-', '_') are written here; anything that
  // needs escapes goes through ldns.
  const ldns_rdf* owner = ldns_rr_owner(rr);
  const uint8_t* p = ldns_rdf_data(owner);
  size_t size = ldns_rdf_size(owner);
  std::string fast;
  fast.reserve(size);
  bool plain = size > 0;
  for (size_t i = 0; plain && i < size && p[i] != 0;) {
    size_t len = p[i++];
    plain = i + len <= size;
    for (size_t k = 0; plain && k < len; ++k)
      plain = std::isalnum(p[i + k]) || p[i + k] == '-' || p[i + k] == '_';
    if (!plain) break;
    fast.append(reinterpret_cast<const char*>(p) + i, len);
    fast += '.';
    i += len;
  }
  if (plain) return fast.empty() ? "." : fast;
  char* text = ldns_rdf2str(owner);
  if (!text) return {};
  std::string name(text);
  std::free(text);
  return name;
}

uint16_t Message::questionType() const {
  const ldns_rr* rr = firstQuestion(pkt_.get());
  return rr ? static_cast<uint16_t>(ldns_rr_get_type(rr)) : 0;
}

bool Message::sameQuestion(const Message& other) const {
  const ldns_rr* a = firstQuestion(pkt_.get());
  const ldns_rr* b = firstQuestion(other.pkt_.get());
  if (!a || !b) return !a && !b;
  return ldns_rr_get_type(a) == ldns_rr_get_type(b) && ldns_rr_get_class(a) == ldns_rr_get_class(b) &&
         ldns_dname_compare(ldns_rr_owner(a), ldns_rr_owner(b)) == 0;
}

size_t Message::udpPayloadLimit() const {
  if (!ldns_pkt_edns(pkt_.get())) return kMinUdpPayload;
  return std::max<size_t>(kMinUdpPayload, ldns_pkt_edns_udp_size(pkt_.get()));
}

size_t Message::answerCount() const { return sectionCount(pkt_.get(), LDNS_SECTION_ANSWER); }

uint16_t Message::answerType(size_t i) const {
  return static_cast<uint16_t>(ldns_rr_get_type(ldns_rr_list_rr(ldns_pkt_answer(pkt_.get()), i)));
}

size_t Message::removeAnswers(uint16_t type) {
  ldns_rr_list* old = ldns_pkt_answer(pkt_.get());
  if (!old) return 0;
  bool any = false;
  for (size_t i = 0; !any && i < ldns_rr_list_rr_count(old); ++i)
    any = ldns_rr_get_type(ldns_rr_list_rr(old, i)) == type;
  if (!any) return 0;
  ldns_rr_list* kept = ldns_rr_list_new();
  size_t removed = 0;
  for (size_t i = 0; i < ldns_rr_list_rr_count(old); ++i) {
    ldns_rr* rr = ldns_rr_list_rr(old, i);
    if (ldns_rr_get_type(rr) == type) {
      ldns_rr_free(rr);
      ++removed;
    } else {
      ldns_rr_list_push_rr(kept, rr);
    }
  }
  ldns_rr_list_free(old);  // the list only: its records moved or went
  ldns_pkt_set_answer(pkt_.get(), kept);
  ldns_pkt_set_ancount(pkt_.get(), static_cast<uint16_t>(ldns_rr_list_rr_count(kept)));
  if (removed) {
    edited_ = true;
    wire_.clear();
  }
  return removed;
}

std::vector<IpAddress> Message::answerAddresses() const {
  std::vector<IpAddress> out;
  const ldns_rr_list* rrs = ldns_pkt_answer(pkt_.get());
  if (!rrs) return out;
  for (size_t i = 0; i < ldns_rr_list_rr_count(rrs); ++i) {
    const ldns_rr* rr = ldns_rr_list_rr(rrs, i);
    ldns_rr_type t = ldns_rr_get_type(rr);
    if ((t != LDNS_RR_TYPE_A && t != LDNS_RR_TYPE_AAAA) || ldns_rr_rd_count(rr) < 1) continue;
    const ldns_rdf* rd = ldns_rr_rdf(rr, 0);
    const uint8_t* data = ldns_rdf_data(rd);
    if (t == LDNS_RR_TYPE_A && ldns_rdf_size(rd) == 4) {
      out.push_back(IpAddress::v4(std::array<uint8_t, 4>{data[0], data[1], data[2], data[3]}));
    } else if (t == LDNS_RR_TYPE_AAAA && ldns_rdf_size(rd) == 16) {
      std::array<uint8_t, 16> b;
      std::copy(data, data + 16, b.begin());
      out.push_back(IpAddress::v6(b));
    }
  }
  return out;
}

uint32_t Message::minAnswerTtl() const {
  const ldns_rr_list* rrs = ldns_pkt_answer(pkt_.get());
  size_t n = rrs ? ldns_rr_list_rr_count(rrs) : 0;
  if (n == 0) return 0;
  uint32_t ttl = UINT32_MAX;
  for (size_t i = 0; i < n; ++i) ttl = std::min(ttl, ldns_rr_ttl(ldns_rr_list_rr(rrs, i)));
  return ttl;
}

std::string Message::encode() const { return edited_ ? encodePacket(pkt_.get()) : wire_; }

std::string Message::encodeWithin(size_t limit) && {
  if (edited_ || wire_.size() > limit) return encodeWithin(limit);
  edited_ = true;  // the bytes are gone: any later encode() writes them anew
  return std::move(wire_);
}

std::string Message::encodeWithin(size_t limit) const& {
  std::string whole = encode();
  if (whole.size() <= limit) return whole;

  // Records in the order they are kept: answer, authority, additional. For
  // each section find the largest prefix that still fits, with the sections
  // after it empty; encoded sizes only grow with more records, so a binary
  // search over the count is exact even with name compression.
  const ldns_pkt_section order[] = {LDNS_SECTION_ANSWER, LDNS_SECTION_AUTHORITY, LDNS_SECTION_ADDITIONAL};
  size_t keep[3] = {0, 0, 0};
  auto trial = [&](size_t upto, size_t count) {
    PktPtr t(ldns_pkt_clone(pkt_.get()));
    ldns_pkt_set_tc(t.get(), true);
    for (size_t s = 0; s < 3; ++s)
      cutSection(t.get(), order[s], s < upto ? keep[s] : s == upto ? count : 0);
    return encodePacket(t.get());
  };
  std::string best = trial(3, 0);
  for (size_t s = 0; s < 3; ++s) {
    size_t lo = 0, hi = sectionCount(pkt_.get(), order[s]);
    while (lo < hi) {
      size_t mid = (lo + hi + 1) / 2;
      std::string w = trial(s, mid);
      if (!w.empty() && w.size() <= limit) {
        lo = mid;
        best = std::move(w);
      } else {
        hi = mid - 1;
      }
    }
    keep[s] = lo;
    if (lo < sectionCount(pkt_.get(), order[s])) break;  // later sections stay empty
  }
  return best;
}

std::string clientAnswer(const Message& query, Message& response, size_t limit) {
  response.setId(query.id());
  std::string wire = std::move(response).encodeWithin(limit);
  if (wire.empty() || wire.size() > limit) return Message::servfail(query).encode();
  return wire;
}

void normalizeNameInPlace(std::string& name) {
  if (!name.empty() && name.back() == '.') name.pop_back();
  for (char& c : name)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
}

std::string normalizeName(std::string_view name) {
  std::string out(name);
  normalizeNameInPlace(out);
  return out;
}

bool nameUnder(std::string_view normalized, std::string_view domain) {
  if (normalized.size() == domain.size()) return normalized == domain;
  return normalized.size() > domain.size() && normalized.ends_with(domain) &&
         normalized[normalized.size() - domain.size() - 1] == '.';
}

Result<std::string> buildQuery(const std::string& name, uint16_t type) {
  ldns_rdf* dname = ldns_dname_new_frm_str(name.c_str());
  if (!dname) return Error("bad domain name");
  ldns_pkt* raw = ldns_pkt_query_new(dname, static_cast<ldns_rr_type>(type), LDNS_RR_CLASS_IN, LDNS_RD);
  if (!raw) return Error("cannot build query");
  Message::PktPtr p(raw);
  ldns_pkt_set_random_id(p.get());
  std::string wire = encodePacket(p.get());
  if (wire.empty()) return Error("cannot encode query");
  return wire;
}

}  // namespace ostrel::daemon::dns
