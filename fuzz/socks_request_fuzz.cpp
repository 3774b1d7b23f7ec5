// The gateway's SOCKS5 request reader on arbitrary bytes, fed in the exact
// pieces it asks for, each read into a buffer of the gateway's size, as the
// gateway feeds it from a socket.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "app/proxy/socks_wire.h"

using namespace ostrel::app;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  socks::RequestReader reader;
  std::vector<uint8_t> buf(socks::RequestReader::kLongestPiece);
  while (size_t n = reader.need()) {
    if (in.size() < n) return 0;  // the client closed first
    std::memcpy(buf.data(), in.data(), n);  // AddressSanitizer stops a piece that outgrows it
    reader.feed(std::span(buf).first(n));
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
