// The gateway's SOCKS5 request reader on arbitrary bytes, fed in the exact
// pieces it asks for, as the gateway feeds it from a socket.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "app/proxy/socks_wire.h"

using namespace ostrel::app;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  socks::RequestReader reader;
  while (size_t n = reader.need()) {
    if (in.size() < n) return 0;  // the client closed first
    reader.feed(in.first(n));
    in = in.subspan(n);
  }
  if (reader.state() == socks::RequestReader::State::Closed) return 0;
  uint8_t rep = reader.verdict();
  if (rep == socks::kSucceeded) {
    // A dialled request has a destination, IPv4 or a non-empty name.
    if (!reader.dest() || reader.dest()->isV6 || reader.dest()->host.empty()) std::abort();
    (void)socks::connectRequest(reader.dest()->host, reader.dest()->port);
  }
  (void)socks::reply(rep);
  return 0;
}
