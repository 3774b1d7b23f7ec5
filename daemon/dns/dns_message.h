// DNS messages on ldns: parse, inspect, edit, re-encode with compression.
// A Message keeps the bytes it was parsed from; as long as nothing was
// changed, encode() hands those bytes back unchanged.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/ip.h"
#include "common/result.h"

struct ldns_struct_pkt;

namespace ostrel::daemon::dns {

inline constexpr uint16_t kTypeA = 1;
inline constexpr uint16_t kTypeTXT = 16;
inline constexpr uint16_t kTypeAAAA = 28;
inline constexpr uint16_t kTypeOPT = 41;
inline constexpr uint16_t kTypeTSIG = 250;

inline constexpr size_t kHeaderSize = 12;
inline constexpr size_t kMinUdpPayload = 512;
inline constexpr size_t kMaxMessage = 65535;
// A message that would decode to more than this is refused: no answer of a
// sound server comes near it, and a few small fields repeated can make a
// 64 KiB message decode to gigabytes.
inline constexpr size_t kMaxDecodedMessage = 4 << 20;

// An upper bound on the memory a parse of wire takes, read from its layout
// without decoding it; nothing when wire is not laid out as a message.
std::optional<size_t> decodedSizeBound(std::string_view wire);
// The header and questions of a query with its EDNS0 record but none of its
// options and nothing else: enough to answer it, and cheap to parse however
// big the query; nothing when wire is not laid out as a message.
std::optional<std::string> queryHead(std::string_view wire);

class Message {
 public:
  static Result<Message> parse(std::string_view wire);
  // Keeps the bytes without a copy; leaves wire as it was when it fails.
  static Result<Message> parse(std::string&& wire);
  // A SERVFAIL answer to query: same ID and question, no records.
  static Message servfail(const Message& query);
  // A header-only FORMERR answer to bytes that do not parse as a query, or
  // nothing when they are not even a query header.
  static std::optional<std::string> formerrFor(std::string_view wire);

  Message(Message&&) noexcept = default;
  Message& operator=(Message&&) noexcept = default;

  uint16_t id() const;
  // A different ID makes encode() write the message anew: a compression
  // pointer into the header would read the new ID bytes otherwise.
  void setId(uint16_t id);
  bool isResponse() const;
  bool truncated() const;
  uint8_t rcode() const;
  size_t questionCount() const;
  // The first question's name in presentation form ("www.example.com."), or "".
  std::string questionName() const;
  uint16_t questionType() const;
  // The same question (name case-insensitively, type and class).
  bool sameQuestion(const Message& other) const;
  // The UDP payload the sender of this query accepts: 512, or its EDNS0 size.
  size_t udpPayloadLimit() const;

  size_t answerCount() const;
  uint16_t answerType(size_t i) const;
  // Removes every answer record of type; returns how many went.
  size_t removeAnswers(uint16_t type);
  // Addresses of the A and AAAA answers, in answer order.
  std::vector<IpAddress> answerAddresses() const;
  // The smallest TTL in the answer section (0 when it is empty).
  uint32_t minAnswerTtl() const;

  std::string encode() const;
  // The wire form in at most limit bytes: when the whole message does not
  // fit, whole records are dropped from the end (additional, then
  // authority, then answer) and TC is set.
  std::string encodeWithin(size_t limit) const&;
  // The same, handing over the bytes parsed when they fit as they are.
  std::string encodeWithin(size_t limit) &&;

  struct PktFree {
    void operator()(ldns_struct_pkt* p) const;
  };
  using PktPtr = std::unique_ptr<ldns_struct_pkt, PktFree>;

 private:
  explicit Message(PktPtr pkt) : pkt_(std::move(pkt)) {}

  PktPtr pkt_;
  std::string wire_;  // the bytes parsed, while they still describe pkt_
  bool edited_ = true;
};

// The answer as it goes to the client: the query's ID, in at most limit
// bytes; a SERVFAIL when the response cannot be encoded. Uses response up.
std::string clientAnswer(const Message& query, Message& response, size_t limit);

// A name as compared with domains: lower case, without the final dot.
std::string normalizeName(std::string_view name);
void normalizeNameInPlace(std::string& name);
// The normalized name is the domain or below it.
bool nameUnder(std::string_view normalized, std::string_view domain);

// A query for name and type with a fresh ID, recursion desired.
Result<std::string> buildQuery(const std::string& name, uint16_t type);

}  // namespace ostrel::daemon::dns
