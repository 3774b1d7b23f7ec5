// What the test upstream answers, by name (case-insensitive):
//   dns.test            A 127.0.0.1 (the bootstrap resolver's answer for the TLS names)
//   big.test            60 A records: larger than 512 bytes
//   loop.*              A 127.0.0.2 (not a global unicast address)
//   whoami.*     TXT    "id=<query id> via=<transport> sni=<server name>"
//   count.test   TXT    how many queries for dns.test arrived
//   timeout.*           never answered
//   fail.*              a broken answer (UDP), a closed connection (TCP, TLS),
//                       HTTP status 500 (DoH)
//   anything else       A 10.1.2.3, AAAA 2001:db8::1 (ANY: both)
// With a hosts table loaded, the names in it have its addresses (A for IPv4,
// AAAA for IPv6, nothing for other types) and every other name is NXDOMAIN.
#pragma once

#include <string>
#include <string_view>

namespace ostrel::peers::dns {

enum class Action { Answer, Drop, Fail };

struct Outcome {
  Action action = Action::Drop;
  std::string wire;  // the answer, or for Fail over UDP the broken bytes
};

struct Channel {
  std::string via;  // udp, tcp, dot, doh-post, doh-get
  std::string sni;
};

Outcome respond(std::string_view query, const Channel& channel);

// Reads a file in /etc/hosts form; false when it cannot be read. Call before
// serving.
bool loadHosts(const std::string& path);

}  // namespace ostrel::peers::dns
