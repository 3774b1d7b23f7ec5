// The relay's head reader on arbitrary bytes: the head up to the blank line,
// its destination, the head sent upstream and the end of the request body.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app/proxy/http_head.h"

using namespace ostrel::app;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  size_t end = http::findHeadEnd(in);
  if (end == std::string_view::npos) return 0;
  auto head = http::RequestHead::parse(std::string(in.substr(0, end)));
  if (!head) return 0;
  (void)head->isRoutingRequest();
  (void)http::splitHostPort(head->target, 443);
  if (auto target = http::absoluteHTTPTarget(*head)) {
    std::string up = http::upstreamHead(*head, *target);
    // The head still ends with its blank line.
    if (up.size() < 4 || up.compare(up.size() - 4, 4, "\r\n\r\n") != 0) std::abort();
    // It begins with the client's request line.
    auto sent = http::RequestHead::parse(up);
    if (!sent || sent->lines[0].offset != 0 || sent->method != head->method) std::abort();
    // An absolute URI's request without a Host line gains one.
    if (head->target.starts_with("http://") && !head->header("host") && !sent->header("host")) std::abort();
  }
  if (auto body = http::RequestBody::of(*head)) {
    std::string_view rest = in.substr(end);
    size_t taken = 0;
    // In small pieces, as a socket may deliver them.
    while (taken < rest.size() && !body->complete() && !body->malformed()) {
      std::string_view piece = rest.substr(taken, 7);
      size_t n = body->take(piece);
      if (n > piece.size()) std::abort();
      taken += n;
      if (n < piece.size() && !body->complete() && !body->malformed()) std::abort();
    }
  }
  return 0;
}
