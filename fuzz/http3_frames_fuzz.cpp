// A peer's HTTP/3 streams as Http3Connection receives them from QUIC, for
// either role: stream types, the critical streams, SETTINGS first, GOAWAY,
// request streams with HEADERS (QPACK) and DATA, ends and resets, in
// arbitrary pieces. Streams are delivered as QUIC delivers them (nothing
// after a stream's end or reset); the connection stops at its first error,
// as the session then closes it. What the owner hears must hold together:
// one SETTINGS before anything of the control stream, GOAWAY ids that never
// grow, requests whose DATA follows their HEADERS and that end once; errors
// carry HTTP/3 codes, and the streams kept are streams still open.
//
// Input: the role (first byte, low bit), then events: an op byte (high three
// bits the kind, bit 4 the end of the stream, low four bits the stream), a
// length byte and that many bytes for data.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <set>
#include <span>
#include <string>

#include "engine/http3/http3_connection.h"

namespace {

using namespace ostrel;
using namespace ostrel::engine;

void check(bool ok) {
  if (!ok) std::abort();
}

bool isBidi(int64_t id) { return (id & 0x2) == 0; }

// Our side of the QUIC streams: ids as QUIC gives them out, and what the
// connection sends, which must go on streams of ours or requests still open.
class Streams : public Http3Connection::Streams {
 public:
  explicit Streams(bool server) : server_(server) {}
  Result<int64_t> openUniStream() override { return open(nextUni_, 2); }
  Result<int64_t> openBidiStream() override {
    if (server_) return Error("a server opens no request streams");
    return open(nextBidi_, 0);
  }
  void send(int64_t id, std::string, bool fin) override {
    check(opened_.count(id) || (server_ && isBidi(id)));
    check(!ended_.count(id));
    if (fin) ended_.insert(id);
  }
  void closeApplication(uint64_t code, std::string_view) override {
    check(code == kH3ClosedCriticalStream);
    closed = true;
  }
  bool opened(int64_t id) const { return opened_.count(id) > 0; }
  bool closed = false;

 private:
  Result<int64_t> open(int64_t& next, int64_t kind) {
    if (next >= 8) return Error("stream limit");
    int64_t id = 4 * next++ + kind + (server_ ? 1 : 0);
    opened_.insert(id);
    return id;
  }
  const bool server_;
  int64_t nextUni_ = 0, nextBidi_ = 0;
  std::set<int64_t> opened_, ended_;
};

class Owner : public Http3Connection::Owner {
 public:
  explicit Owner(bool server) : server_(server) {}
  void onSettings(const Http3Settings&) override {
    check(!settings_);
    settings_ = true;
  }
  void onGoaway(uint64_t id) override {
    check(settings_);
    if (!server_) check(id % 4 == 0);
    if (goaway_) check(id <= *goaway_);
    goaway_ = id;
  }
  Result<void> onHeaders(int64_t id, HeaderList) override {
    check(isBidi(id) && !ended_.count(id));
    headers_.insert(id);
    return {};
  }
  Result<void> onData(int64_t id, std::span<const uint8_t>) override {
    check(headers_.count(id) && !ended_.count(id));
    return {};
  }
  void onRequestStreamEnd(int64_t id, std::optional<uint64_t>) override {
    check(isBidi(id) && !ended_.count(id));
    ended_.insert(id);
  }

 private:
  const bool server_;
  bool settings_ = false;
  std::optional<uint64_t> goaway_;
  std::set<int64_t> headers_, ended_;
};

bool isHttp3Code(const Error& e) {
  auto c = static_cast<uint64_t>(e.code());
  return (c >= kH3NoError && c <= kH3ConnectError) || c == kQpackDecompressionFailed;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool server = data[0] & 1;
  std::span<const uint8_t> in(data + 1, size - 1);
  Streams streams(server);
  Owner owner(server);
  Http3Settings local;
  local.entries = {{kH3SettingH3Datagram, 1}, {kH3SettingTunnelExtra, 1}};
  Http3Connection h3(streams, server, local, owner);
  check(h3.start().ok());

  std::set<int64_t> peerOpen, peerEnded;  // streams the peer sent on, and those it ended
  while (in.size() >= 2 && !streams.closed) {
    uint8_t op = in[0], len = in[1];
    in = in.subspan(2);
    unsigned kind = op >> 5, index = op & 0x07;
    bool uni = op & 0x08, fin = op & 0x10;
    // The peer's unidirectional streams, and the request streams: a
    // client's, which the server receives, or ours as the client.
    int64_t id = uni ? 4 * index + (server ? 2 : 3) : 4 * index;
    if (kind == 4) {  // we act: a request, or a server's response
      if (!server) (void)h3.openRequest({{":method", "CONNECT"}, {":protocol", "cf-connect-ip"}});
      else if (peerOpen.count(id) && !uni) (void)h3.sendHeaders(id, {{":status", "200"}});
      continue;
    }
    if (kind == 5) {
      h3.sendGoaway(len);
      continue;
    }
    bool delivered = !peerEnded.count(id) && (server || uni || streams.opened(id));
    if (kind == 3) {
      if (delivered) {
        h3.onStreamReset(id, len);
        peerEnded.insert(id);
      }
      continue;
    }
    auto bytes = in.first(std::min<size_t>(len, in.size()));
    in = in.subspan(bytes.size());
    if (!delivered) continue;
    peerOpen.insert(id);
    if (fin) peerEnded.insert(id);
    auto r = h3.onStreamData(id, bytes, fin);
    if (!r) {
      check(isHttp3Code(r.error()) || r.error().message() == "qpack: out of memory");
      break;
    }
    // Kept: the peer's streams still open, and our requests.
    size_t open = 0;
    for (int64_t s : peerOpen) open += !peerEnded.count(s);
    for (int64_t s = 0; s < 32; s += 4) open += !server && streams.opened(s) && !peerOpen.count(s);
    check(h3.streamsKept() <= open);
  }
  return 0;
}
