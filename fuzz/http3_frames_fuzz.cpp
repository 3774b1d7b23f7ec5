// HTTP/3 stream bytes from a peer: frames in arbitrary pieces, SETTINGS
// payloads and QPACK header blocks. The first byte picks the piece size.
#include <cstddef>
#include <cstdint>
#include <span>

#include "engine/http3/http3_frames.h"
#include "engine/http3/qpack.h"

namespace {

using namespace ostrel;
using namespace ostrel::engine;

struct Sink : Http3FrameReader::Sink {
  Result<void> onFrame(uint64_t type, std::span<const uint8_t> payload) override {
    if (type == kH3FrameSettings) (void)parseSettings(payload);
    if (type == kH3FrameHeaders) (void)decoder.decode(0, payload);
    return {};
  }
  Result<void> onData(std::span<const uint8_t>) override { return {}; }
  QpackDecoder decoder;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  size_t piece = data[0] % 32 + 1;
  std::span<const uint8_t> rest(data + 1, size - 1);
  Http3FrameReader reader;
  Sink sink;
  while (!rest.empty()) {
    auto part = rest.first(std::min(piece, rest.size()));
    rest = rest.subspan(part.size());
    if (!reader.feed(part, sink)) break;
  }
  return 0;
}
