// Header blocks in QPACK (RFC 9204) with nghttp3's codec, static table
// only: we announce a dynamic table of 0 bytes and use none of the peer's,
// so no encoder or decoder stream is ever needed.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/result.h"

struct nghttp3_qpack_encoder;
struct nghttp3_qpack_decoder;

namespace ostrel::engine {

using HeaderField = std::pair<std::string, std::string>;
using HeaderList = std::vector<HeaderField>;

// The value of name in headers (the first of several); nullptr when absent.
const std::string* findHeader(const HeaderList& headers, std::string_view name);

class QpackEncoder {
 public:
  QpackEncoder();
  ~QpackEncoder();
  // The header block for a HEADERS frame; names go out in lower case.
  Result<std::string> encode(int64_t streamId, const HeaderList& headers);

 private:
  nghttp3_qpack_encoder* enc_ = nullptr;
};

class QpackDecoder {
 public:
  QpackDecoder();
  ~QpackDecoder();
  // Decodes one whole header block; a reference to a dynamic table entry
  // (which we never allowed) fails with QPACK_DECOMPRESSION_FAILED.
  Result<HeaderList> decode(int64_t streamId, std::span<const uint8_t> block);

 private:
  nghttp3_qpack_decoder* dec_ = nullptr;
};

}  // namespace ostrel::engine
