// The relay's reading of an HTTP/1 request head: where it ends as its bytes
// arrive, the request line, the Host line, host:port splitting, the
// destination of a plain request, the head sent upstream, and where the
// request's body and the destination's answer end. Pure code over text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::app::http {

inline constexpr size_t kReadChunk = 65536;
inline constexpr size_t kMaxHead = 262144;  // a buffer past this without a blank line is dropped

// Offset just behind the first CR LF CR LF, searching from `from`; npos when absent.
size_t findHeadEnd(std::string_view buffer, size_t from = 0);

// A request head as its bytes arrive, read by read, up to its blank line.
// Each read is searched only where a CR LF CR LF may newly end, and the
// buffer grows in steps to exactly roomFor() of what it holds, so that the
// room a caller charges for a head is what the head costs however slowly it
// comes.
class HeadReader {
 public:
  static constexpr size_t kStep = 4096;

  // Room the buffer takes once n more bytes are in.
  size_t roomFor(size_t n) const;
  size_t room() const { return room_; }
  // Appends one read; true once the blank line is in.
  bool append(std::string_view bytes);
  bool complete() const { return end_ != std::string::npos; }
  // Past kMaxHead without its blank line: no further read.
  bool tooLong() const { return !complete() && buffer_.size() > kMaxHead; }
  // Once complete: the head, blank line included, and the bytes behind it.
  std::string head() const { return buffer_.substr(0, end_); }
  std::string rest() const { return buffer_.substr(end_); }

 private:
  std::string buffer_;
  size_t room_ = 0;
  size_t end_ = std::string::npos;
};

// A non-empty line of the head: a span of its text.
struct Line {
  size_t offset = 0;
  size_t length = 0;
};

// Lines end at LF, CR, CR LF, VT, FF, U+0085, U+2028 and U+2029.
std::vector<Line> splitHeadLines(std::string_view text);

struct RequestHead {
  std::string text;  // the head as received, blank line included
  std::vector<Line> lines;
  std::string method;  // upper case
  std::string target;

  // nullopt when the connection is to be closed without an answer: text that
  // is no UTF-8, no non-empty line, or a request line of one piece.
  static std::optional<RequestHead> parse(std::string text);

  std::string_view line(size_t i) const { return std::string_view(text).substr(lines[i].offset, lines[i].length); }
  // The value of the first header line whose name matches (case-insensitive).
  std::optional<std::string> header(std::string_view name) const;
  // GET /proxy.pac, or GET /proxy.pac?...
  bool isRoutingRequest() const;
};

struct HostPort {
  std::string host;
  uint16_t port = 0;
};

// "[v6]:port", "host:port" or a bare host; a missing or bad port gives defaultPort.
HostPort splitHostPort(std::string_view text, uint16_t defaultPort);

struct AbsoluteTarget {
  std::string host;
  uint16_t port = 0;
  std::string path;
};

// Where a plain (non-CONNECT) request goes: an "http://" URI, else the Host line.
std::optional<AbsoluteTarget> absoluteHTTPTarget(const RequestHead& head);

// The head as the destination reads it: it begins with the request line
// (line breaks in front of it go), an absolute URI's request line becomes
// origin form in HTTP/1.1, and a request that named its host only in the URI
// (as HTTP/1.0 allows) gains the Host line that HTTP/1.1 requires.
std::string originHead(const RequestHead& head, const AbsoluteTarget& target);

// originHead, with "Connection: close" in place of the client's Connection
// lines, so that the destination answers this one request only.
std::string upstreamHead(const RequestHead& head, const AbsoluteTarget& target);

// A request that asks to switch protocols; its connection stays a tunnel.
bool wantsUpgrade(const RequestHead& head);

// Where the request body ends within the client's stream: nothing, a
// Content-Length, or chunked coding. Bytes behind it are the next request and
// never reach this request's destination.
class RequestBody {
 public:
  enum class Kind { None, Length, Chunked };
  // nullopt for framing the relay cannot follow (bad Content-Length, an
  // unknown transfer coding): answered with 400.
  static std::optional<RequestBody> of(const RequestHead& head);

  // How many of these bytes, from the front, belong to the body.
  size_t take(std::string_view bytes);
  bool complete() const { return state_ == State::Done; }
  bool malformed() const { return state_ == State::Error; }
  Kind kind() const { return kind_; }

 private:
  enum class State { Size, Ext, SizeLF, Data, DataCR, DataLF, TrailerStart, Trailer, FinalLF, Done, Error };
  explicit RequestBody(Kind kind, uint64_t length = 0);
  size_t takeChunked(std::string_view bytes);
  void endSizeLine();

  Kind kind_;
  State state_;
  uint64_t remaining_ = 0;
  int sizeDigits_ = 0;
};

// Where the destination's answer to one request ends within its stream: a
// head, then a body framed by Content-Length or chunked coding (none for
// HEAD, 204 and 304); interim 1xx heads before it belong to the answer. An
// answer framed only by the end of the stream, or framed in a way the relay
// cannot follow, never completes here: the stream's end ends it.
class ResponseEnd {
 public:
  explicit ResponseEnd(bool toHeadRequest) : toHead_(toHeadRequest) {}

  // How many of these bytes, from the front, belong to the answer.
  size_t take(std::string_view bytes);
  bool complete() const { return state_ == State::Done; }

 private:
  enum class State { Head, Body, Done, UntilClose };
  // The head ends at the buffer's end: what comes next.
  void endHead();

  bool toHead_;
  State state_ = State::Head;
  std::string head_;
  std::optional<RequestBody> body_;
};

}  // namespace ostrel::app::http
