// The relay's head reading on arbitrary bytes, as the relay calls it: the
// head read by read up to its blank line, its destination, the head sent
// upstream (origin form for a protocol switch), the end of the request body,
// and the end of the destination's answer in the bytes behind the head.
// The first two bytes choose how the stream is cut into reads: where a head,
// a body or an answer ends must not depend on it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app/proxy/http_head.h"

using namespace ostrel::app;

namespace {

void check(bool holds) {
  if (!holds) std::abort();
}

// A head as it goes upstream: it ends with its blank line, begins with the
// client's request line, and an absolute URI's request without a Host line
// gains one.
void checkSent(const http::RequestHead& head, const std::string& sent) {
  check(sent.size() >= 4 && sent.compare(sent.size() - 4, 4, "\r\n\r\n") == 0);
  auto reread = http::RequestHead::parse(sent);
  check(reread && reread->lines[0].offset == 0 && reread->method == head.method);
  if (head.target.starts_with("http://") && !head.header("host")) check(reread->header("host").has_value());
}

bool stopped(const http::RequestBody& body) { return body.complete() || body.malformed(); }
bool stopped(const http::ResponseEnd& answer) { return answer.complete(); }

// How much of the stream, read by reads of `step`, belongs to what `end`
// looks for; only its end leaves bytes of a read behind.
template <typename End>
size_t taken(End end, std::string_view stream, size_t step) {
  size_t total = 0;
  for (size_t at = 0; at < stream.size() && !stopped(end); at += step) {
    std::string_view piece = stream.substr(at, step);
    size_t n = end.take(piece);
    check(n <= piece.size() && (n == piece.size() || stopped(end)));
    total += n;
  }
  return total;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const size_t headStep = 1 + data[0] % 97, answerStep = 1 + data[1] % 13;
  std::string_view in(reinterpret_cast<const char*>(data) + 2, size - 2);

  http::HeadReader reader;
  size_t fed = 0;
  while (!reader.complete() && !reader.tooLong() && fed < in.size()) {
    std::string_view piece = in.substr(fed, headStep);
    const size_t room = reader.roomFor(piece.size());
    reader.append(piece);
    fed += piece.size();
    // The room charged is the room taken, within a step of what arrived.
    check(reader.room() == room && room >= fed && room - fed < http::HeadReader::kStep);
  }
  const size_t end = http::findHeadEnd(in.substr(0, fed));
  check(reader.complete() == (end != std::string_view::npos));
  if (!reader.complete()) return 0;
  const std::string text = reader.head();
  check(text == in.substr(0, end) && reader.rest() == in.substr(end, fed - end));

  auto head = http::RequestHead::parse(text);
  if (!head) return 0;
  (void)head->isRoutingRequest();
  (void)http::splitHostPort(head->target, 443);
  if (auto target = http::absoluteHTTPTarget(*head))
    checkSent(*head, http::wantsUpgrade(*head) ? http::originHead(*head, *target) : http::upstreamHead(*head, *target));

  // Behind the head: the request's body from the client, or, read as the
  // destination's answer to it, where that answer ends.
  const std::string_view behind = in.substr(end);
  if (auto body = http::RequestBody::of(*head))
    check(taken(*body, behind, 7) == taken(*body, behind, behind.size() + 1));
  http::ResponseEnd answer(head->method == "HEAD");
  check(taken(answer, behind, answerStep) == taken(answer, behind, behind.size() + 1));
  return 0;
}
