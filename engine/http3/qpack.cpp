/*
 * Wraps nghttp3's QPACK codec for whole header blocks. Both the encoder and the decoder are
 * created with a dynamic table capacity of 0. encode lowercases the names, runs the library
 * encoder and joins the prefix and field lines into one block. decode runs one complete block
 * through a fresh per-call stream context, collecting emitted fields until the library flags the
 * block final. If library construction failed, the handle stays null and each method reports out
 * of memory.
 */
#include "engine/http3/qpack.h"

#include <nghttp3/nghttp3.h>

#include <algorithm>
#include <cctype>

#include "common/text.h"
#include "engine/http3/http3_frames.h"

namespace ostrel::engine {
namespace {

// Copies the refcounted buffer into an owned string, so the caller can drop its references right
// after.
std::string view(nghttp3_rcbuf* b) {
  nghttp3_vec v = nghttp3_rcbuf_get_buf(b);
  return std::string(reinterpret_cast<const char*>(v.base), v.len);
}

}  // namespace

// Linear scan with exact, case-sensitive comparison. The pointer stays valid only while headers is
// unchanged.
const std::string* findHeader(const HeaderList& headers, std::string_view name) {
  for (auto& [n, v] : headers)
    if (n == name) return &v;
  return nullptr;
}

QpackEncoder::QpackEncoder() { nghttp3_qpack_encoder_new(&enc_, 0, nghttp3_mem_default()); }
QpackEncoder::~QpackEncoder() { nghttp3_qpack_encoder_del(enc_); }

Result<std::string> QpackEncoder::encode(int64_t streamId, const HeaderList& headers) {
  if (!enc_) return Error("qpack: out of memory");
  // names owns the lowercased copies the nv entries point into. The reserve matters: a
  // reallocation during push_back would move short strings and leave earlier pointers dangling.
  std::vector<std::string> names;
  names.reserve(headers.size());
  std::vector<nghttp3_nv> nva;
  nva.reserve(headers.size());
  for (auto& [name, value] : headers) {
    names.push_back(toLower(name));
    // The value's const is cast away only to fit nghttp3_nv's field type.
    nva.push_back({reinterpret_cast<uint8_t*>(names.back().data()),
                   reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), names.back().size(), value.size(),
                   NGHTTP3_NV_FLAG_NONE});
  }
  const nghttp3_mem* mem = nghttp3_mem_default();
  nghttp3_buf prefix, rest, encoderStream;
  nghttp3_buf_init(&prefix);
  nghttp3_buf_init(&rest);
  nghttp3_buf_init(&encoderStream);
  // The encoder-stream buffer is freed below without being sent anywhere.
  int rv = nghttp3_qpack_encoder_encode(enc_, &prefix, &rest, &encoderStream, streamId, nva.data(), nva.size());
  std::string block;
  // The block is the prefix followed by the field lines. All three buffers are freed on both the
  // success and failure paths before returning.
  if (rv == 0) {
    block.assign(reinterpret_cast<const char*>(prefix.pos), nghttp3_buf_len(&prefix));
    block.append(reinterpret_cast<const char*>(rest.pos), nghttp3_buf_len(&rest));
  }
  nghttp3_buf_free(&prefix, mem);
  nghttp3_buf_free(&rest, mem);
  nghttp3_buf_free(&encoderStream, mem);
  if (rv != 0) return Error(std::string("qpack: ") + nghttp3_strerror(rv));
  return block;
}

QpackDecoder::QpackDecoder() { nghttp3_qpack_decoder_new(&dec_, 0, 0, nghttp3_mem_default()); }
QpackDecoder::~QpackDecoder() { nghttp3_qpack_decoder_del(dec_); }

// The stream context is owned by unique_ptr, so every return frees it. The final argument 1 tells
// the library the block is complete.
Result<HeaderList> QpackDecoder::decode(int64_t streamId, std::span<const uint8_t> block) {
  if (!dec_) return Error("qpack: out of memory");
  nghttp3_qpack_stream_context* ctx = nullptr;
  if (nghttp3_qpack_stream_context_new(&ctx, streamId, nghttp3_mem_default()) != 0) return Error("qpack: out of memory");
  std::unique_ptr<nghttp3_qpack_stream_context, void (*)(nghttp3_qpack_stream_context*)> owned(
      ctx, nghttp3_qpack_stream_context_del);
  HeaderList out;
  const uint8_t* p = block.data();
  size_t left = block.size();
  for (;;) {
    nghttp3_qpack_nv nv;
    uint8_t flags = 0;
    nghttp3_ssize n = nghttp3_qpack_decoder_read_request(dec_, ctx, &nv, &flags, p, left, 1);
    // A negative count is a library error and becomes QPACK_DECOMPRESSION_FAILED.
    if (n < 0) return h3Error(kQpackDecompressionFailed, std::string("qpack: ") + nghttp3_strerror(static_cast<int>(n)));
    p += n;
    left -= static_cast<size_t>(n);
    // Name and value are copied out, then their references are released, so nothing from the
    // library outlives the loop.
    if (flags & NGHTTP3_QPACK_DECODE_FLAG_EMIT) {
      out.emplace_back(view(nv.name), view(nv.value));
      nghttp3_rcbuf_decref(nv.name);
      nghttp3_rcbuf_decref(nv.value);
    }
    if (flags & NGHTTP3_QPACK_DECODE_FLAG_FINAL) return out;
    // Blocked means the block needs dynamic-table entries, which can never arrive with a
    // zero-capacity table.
    if (flags & NGHTTP3_QPACK_DECODE_FLAG_BLOCKED)
      return h3Error(kQpackDecompressionFailed, "qpack: header block refers to the dynamic table");
    // No bytes consumed and nothing emitted means the input ended before the final flag; without
    // this check the loop would spin forever.
    if (n == 0 && !(flags & NGHTTP3_QPACK_DECODE_FLAG_EMIT))
      return h3Error(kQpackDecompressionFailed, "qpack: truncated header block");
  }
}

}  // namespace ostrel::engine
