/*
 * Builds the test upstream's DNS answers with ldns. respond() parses the query's first question,
 * lower-cases its name and then chooses in order: the special names that drop or fail, the loaded
 * hosts table, and otherwise the built-in names. loadHosts() fills the shared table, and respond()
 * only reads it afterwards, from every serving thread. bootstrapQueries is the only state that
 * respond() changes, so it is atomic.
 */
#include "answers.h"

#include <ldns/ldns.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <vector>

namespace ostrel::peers::dns {

namespace {

// Counts queries for dns.test; count.test reports it, so the count includes queries from every
// channel.
std::atomic<int> bootstrapQueries{0};

// Name with its final dot, lower case -> addresses; empty: no table.
std::map<std::string, std::vector<std::string>> hosts;

struct PktFree {
  void operator()(ldns_pkt* p) const { ldns_pkt_free(p); }
};
using Pkt = std::unique_ptr<ldns_pkt, PktFree>;

// Parses one record in zone-file text, with 60 as the default TTL, and appends it to the answer
// section, where the packet owns it. Text that fails to parse is skipped without a word.
void add(ldns_pkt* p, const std::string& rr) {
  ldns_rr* r = nullptr;
  if (ldns_rr_new_frm_str(&r, rr.c_str(), 60, nullptr, nullptr) == LDNS_STATUS_OK)
    ldns_pkt_push_rr(p, LDNS_SECTION_ANSWER, r);
}

// The buffer comes from ldns's malloc, so std::free releases it. If encoding fails the result is
// an empty string, and the caller sends that as the answer.
std::string wire(const ldns_pkt* p) {
  uint8_t* buf = nullptr;
  size_t n = 0;
  if (ldns_pkt2wire(&buf, p, &n) != LDNS_STATUS_OK) return {};
  std::string out(reinterpret_cast<char*>(buf), n);
  std::free(buf);
  return out;
}

// Lowers ASCII letters only and leaves every other byte as it is.
std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

}  // namespace

Outcome respond(std::string_view query, const Channel& channel) {
  ldns_pkt* raw = nullptr;
  // Bytes that do not parse are dropped, so the client sees no answer at all.
  if (ldns_wire2pkt(&raw, reinterpret_cast<const uint8_t*>(query.data()), query.size()) != LDNS_STATUS_OK) {
    if (raw) ldns_pkt_free(raw);
    return {Action::Drop, ""};
  }
  Pkt q(raw);
  const ldns_rr_list* qs = ldns_pkt_question(q.get());
  if (!qs || ldns_rr_list_rr_count(qs) == 0) return {Action::Drop, ""};
  const ldns_rr* question = ldns_rr_list_rr(qs, 0);
  // ldns prints the owner with its final dot, for example "Dns.Test.", which lower() turns into
  // "dns.test.", the key form of the hosts table. The text is malloc'd and freed right after.
  char* ownerText = ldns_rdf2str(ldns_rr_owner(question));
  std::string name = lower(ownerText ? ownerText : "");
  std::free(ownerText);
  ldns_rr_type type = ldns_rr_get_type(question);

  if (name.starts_with("timeout.")) return {Action::Drop, ""};
  if (name.starts_with("fail.")) {
    // A header that promises five questions and brings none.
    std::string broken(query.substr(0, 2));
    // The first two bytes kept above are the query's ID, so the client can match this reply to its
    // query.
    broken += std::string("\x81\x80\x00\x05\x00\x00\x00\x00\x00\x00", 10);
    return {Action::Fail, broken};
  }

  Pkt a(ldns_pkt_new());
  ldns_pkt_set_id(a.get(), ldns_pkt_id(q.get()));
  ldns_pkt_set_qr(a.get(), true);
  ldns_pkt_set_rd(a.get(), ldns_pkt_rd(q.get()));
  ldns_pkt_set_ra(a.get(), true);
  ldns_pkt_push_rr(a.get(), LDNS_SECTION_QUESTION, ldns_rr_clone(question));
  // Raises the size it advertises only when the query itself carries EDNS.
  if (ldns_pkt_edns(q.get())) ldns_pkt_set_edns_udp_size(a.get(), 4096);

  bool wantA = type == LDNS_RR_TYPE_A || type == LDNS_RR_TYPE_ANY;
  bool wantAAAA = type == LDNS_RR_TYPE_AAAA || type == LDNS_RR_TYPE_ANY;
  if (!hosts.empty()) {
    auto found = hosts.find(name);
    // A name that is missing gets NXDOMAIN with no records. A name that is present but has only
    // addresses of the other family gets an empty answer without an error.
    if (found == hosts.end()) ldns_pkt_set_rcode(a.get(), LDNS_RCODE_NXDOMAIN);
    for (const std::string& addr : found == hosts.end() ? std::vector<std::string>{} : found->second) {
      bool v6 = addr.find(':') != std::string::npos;
      if (v6 ? wantAAAA : wantA) add(a.get(), name + " 60 IN " + (v6 ? "AAAA " : "A ") + addr);
    }
  } else if (name == "dns.test.") {
    ++bootstrapQueries;
    if (wantA) add(a.get(), name + " 60 IN A 127.0.0.1");
  } else if (name == "big.test.") {
    for (int i = 1; wantA && i <= 60; ++i) add(a.get(), name + " 60 IN A 198.51.100." + std::to_string(i));
  } else if (name.starts_with("loop.")) {
    if (wantA) add(a.get(), name + " 60 IN A 127.0.0.2");
  } else if (name.starts_with("whoami.") && type == LDNS_RR_TYPE_TXT) {
    add(a.get(), name + " 60 IN TXT \"id=" + std::to_string(ldns_pkt_id(q.get())) + " via=" + channel.via +
                     " sni=" + channel.sni + "\"");
  } else if (name == "count.test." && type == LDNS_RR_TYPE_TXT) {
    add(a.get(), name + " 60 IN TXT \"" + std::to_string(bootstrapQueries.load()) + "\"");
  } else {
    if (wantA) add(a.get(), name + " 60 IN A 10.1.2.3");
    if (wantAAAA) add(a.get(), name + " 60 IN AAAA 2001:db8::1");
  }
  return {Action::Answer, wire(a.get())};
}

bool loadHosts(const std::string& path) {
  std::ifstream in(path);
  if (!in) return false;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line.substr(0, line.find('#')));
    std::string addr, name;
    if (!(words >> addr)) continue;
    while (words >> name) hosts[lower(name) + "."].push_back(addr);
  }
  // An empty or comment-only file leaves the table empty, so the built-in names stay in force.
  return true;
}

}  // namespace ostrel::peers::dns
