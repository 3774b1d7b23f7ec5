#include "app/proxy/http_head.h"

#include <algorithm>
#include <charconv>

#include "common/text.h"

namespace ostrel::app::http {

namespace {

// Folds only ASCII a-z, so the bytes of UTF-8 sequences pass unchanged.
std::string upper(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// substr clamps to s, so a shorter s simply compares unequal.
bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// prefix must already be lower case; only the front of s is folded.
bool startsWithFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && toLower(s.substr(0, prefix.size())) == prefix;
}

// Length of the line break at i (0 when there is none).
size_t breakAt(std::string_view t, size_t i) {
  // The unsigned cast lets bytes such as 0xC2 compare correctly where char is signed. A lone CR
  // counts as one break, and CR LF as one break of two bytes.
  auto c = static_cast<unsigned char>(t[i]);
  if (c == '\r') return i + 1 < t.size() && t[i + 1] == '\n' ? 2 : 1;
  if (c == '\n' || c == '\v' || c == '\f') return 1;
  if (c == 0xC2 && i + 1 < t.size() && static_cast<unsigned char>(t[i + 1]) == 0x85) return 2;
  if (c == 0xE2 && i + 2 < t.size() && static_cast<unsigned char>(t[i + 1]) == 0x80) {
    auto d = static_cast<unsigned char>(t[i + 2]);
    if (d == 0xA8 || d == 0xA9) return 3;
  }
  return 0;
}

// The digit check rejects signs, spaces and empty text. from_chars still fails on values too large
// for unsigned, and anything above 65535 is refused, e.g. "070000" gives nullopt while "080" gives
// 80.
std::optional<uint16_t> parsePort(std::string_view s) {
  if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  unsigned value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size() || value > 65535) return std::nullopt;
  return static_cast<uint16_t>(value);
}

std::optional<AbsoluteTarget> parseHttpURL(std::string_view uri) {
  std::string_view rest = uri.substr(7);  // behind "http://"
  size_t authorityEnd = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, authorityEnd);
  std::string_view tail = authorityEnd == std::string_view::npos ? "" : rest.substr(authorityEnd);
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);

  AbsoluteTarget t;
  t.port = 80;
  std::string_view portText;
  bool hasPort = false;
  // After the bracketed host, only nothing or ":port" may follow.
  if (startsWith(authority, "[")) {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    t.host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return std::nullopt;
      portText = after.substr(1), hasPort = true;
    }
  } else if (size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    t.host = authority.substr(0, colon);
    portText = authority.substr(colon + 1), hasPort = true;
  } else {
    t.host = authority;
  }
  // An authority such as ":81" or "u@" leaves no host and is refused.
  if (t.host.empty()) return std::nullopt;
  // "host:" with an empty port keeps the default 80.
  if (hasPort && !portText.empty()) {
    auto port = parsePort(portText);
    if (!port) return std::nullopt;
    t.port = *port;
  }
  // Path and query go on as written: decoding them would change the request.
  tail = tail.substr(0, tail.find('#'));
  // "?q" becomes "/?q", and an empty tail becomes "/".
  t.path = tail.empty() || tail[0] == '?' ? "/" + std::string(tail) : std::string(tail);
  return t;
}

}  // namespace

size_t findHeadEnd(std::string_view buffer, size_t from) {
  size_t pos = buffer.find("\r\n\r\n", from);
  return pos == std::string_view::npos ? pos : pos + 4;
}

size_t HeadReader::roomFor(size_t n) const {
  size_t want = buffer_.size() + n;
  // Rounds up to a multiple of kStep and never below the current room. Example: 5000 bytes held
  // with room 8192 and n = 100 wants 5100, which keeps 8192.
  return std::max(room_, (want + kStep - 1) / kStep * kStep);
}

bool HeadReader::append(std::string_view bytes) {
  // Bytes after completion are ignored, and the head and rest stay as they were.
  if (complete()) return true;
  const size_t old = buffer_.size();
  if (size_t room = roomFor(bytes.size()); room > room_) {
    // A new string takes exactly the room asked for.
    std::string grown;
    grown.reserve(room);
    grown.append(buffer_);
    buffer_.swap(grown);
    room_ = room;
  }
  buffer_.append(bytes);
  // Searching from three bytes before the old end finds a CR LF CR LF split across reads, e.g.
  // "\r\n\r" then "\n".
  end_ = findHeadEnd(buffer_, old < 3 ? 0 : old - 3);
  return complete();
}

std::vector<Line> splitHeadLines(std::string_view text) {
  std::vector<Line> lines;
  size_t start = 0;
  for (size_t i = 0; i < text.size();) {
    size_t br = breakAt(text, i);
    if (br == 0) {
      ++i;
      continue;
    }
    // Empty lines are never recorded, so blank lines and runs of breaks leave no Line. Offsets
    // stay relative to text.
    if (i > start) lines.push_back({start, i - start});
    i += br;
    start = i;
  }
  if (text.size() > start) lines.push_back({start, text.size() - start});
  return lines;
}

std::optional<RequestHead> RequestHead::parse(std::string text) {
  // Checked first because breakAt reads the UTF-8 sequences of U+0085 and U+2028/2029.
  if (!isValidUtf8(text)) return std::nullopt;
  RequestHead head;
  head.text = std::move(text);
  head.lines = splitHeadLines(head.text);
  if (head.lines.empty()) return std::nullopt;
  std::vector<std::string> pieces;
  for (auto& piece : split(head.line(0), ' '))
    if (!piece.empty()) pieces.push_back(std::move(piece));
  if (pieces.size() < 2) return std::nullopt;
  head.method = upper(pieces[0]);
  head.target = std::move(pieces[1]);
  return head;
}

std::optional<std::string> RequestHead::header(std::string_view name) const {
  std::string prefix = toLower(name) + ":";
  // Starts at 1 to skip the request line. The colon must follow the name directly, so "Host :"
  // does not match.
  for (size_t i = 1; i < lines.size(); ++i) {
    std::string_view l = line(i);
    if (startsWithFold(l, prefix)) return trim(l.substr(prefix.size()));
  }
  return std::nullopt;
}

bool RequestHead::isRoutingRequest() const {
  // method is already upper case; the target must match exactly.
  return method == "GET" && (target == "/proxy.pac" || startsWith(target, "/proxy.pac?"));
}

HostPort splitHostPort(std::string_view text, uint16_t defaultPort) {
  // A '[' with no ']' falls through to the plain forms below.
  if (startsWith(text, "[")) {
    size_t close = text.find(']');
    if (close != std::string_view::npos) {
      HostPort hp{std::string(text.substr(1, close - 1)), defaultPort};
      std::string_view after = text.substr(close + 1);
      if (startsWith(after, ":"))
        if (auto port = parsePort(after.substr(1))) hp.port = *port;
      return hp;
    }
  }
  size_t colon = text.rfind(':');
  // Text with a colon before the last one, such as a bare IPv6 address, is kept whole with
  // defaultPort. When the port does not parse, the whole text, e.g. "h:x", becomes the host.
  if (colon != std::string_view::npos && text.substr(0, colon).find(':') == std::string_view::npos)
    if (auto port = parsePort(text.substr(colon + 1))) return {std::string(text.substr(0, colon)), *port};
  return {std::string(text), defaultPort};
}

std::optional<AbsoluteTarget> absoluteHTTPTarget(const RequestHead& head) {
  // The prefix check is case-sensitive.
  if (startsWith(head.target, "http://")) return parseHttpURL(head.target);
  auto host = head.header("host");
  if (!host) return std::nullopt;
  HostPort hp = splitHostPort(*host, 80);
  // Origin-form targets are kept; any other target gets a leading slash.
  std::string path = startsWith(head.target, "/") ? head.target : "/" + head.target;
  return AbsoluteTarget{std::move(hp.host), hp.port, std::move(path)};
}

std::string originHead(const RequestHead& head, const AbsoluteTarget& target) {
  // Line breaks in front of the request line go: the destination then reads
  // the head from where this reading starts, and nothing sits above the
  // request line to be taken for it.
  std::string text = head.text.substr(head.lines[0].offset);
  // Only absolute targets have their request line rewritten.
  if (!startsWith(head.target, "http://") && !startsWith(head.target, "https://")) return text;
  // lines[0].length spans the request line alone, so its line break stays in place.
  text.replace(0, head.lines[0].length, head.method + " " + target.path + " HTTP/1.1");
  if (startsWith(head.target, "http://") && !head.header("host")) {
    // An IPv6 host is bracketed again, and the port is named only when it is not 80.
    std::string host = target.host.find(':') == std::string::npos ? target.host : "[" + target.host + "]";
    if (target.port != 80) host += ":" + std::to_string(target.port);
    // The head ends with the blank line's CR LF; the new line goes in front of it.
    text.insert(text.size() - 2, "Host: " + host + "\r\n");
  }
  return text;
}

std::string upstreamHead(const RequestHead& head, const AbsoluteTarget& target) {
  std::string text = originHead(head, target);

  // Drop the client's Connection lines (physical lines, as the destination reads them).
  std::string out;
  // 19 is the length of "Connection: close\r\n".
  out.reserve(text.size() + 19);
  size_t start = 0;
  bool first = true;
  // Lines are cut at LF only, unlike splitHeadLines. The first physical line, the request line, is
  // always kept.
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    size_t end = nl == std::string::npos ? text.size() : nl + 1;
    std::string_view physical = std::string_view(text).substr(start, end - start);
    if (first || !startsWithFold(physical, "connection:")) out += physical;
    first = false;
    start = end;
  }
  // The head ends with the blank line's CR LF; the new line goes in front of it.
  out.insert(out.size() - 2, "Connection: close\r\n");
  return out;
}

bool wantsUpgrade(const RequestHead& head) { return head.header("upgrade").has_value(); }

RequestBody::RequestBody(Kind kind, uint64_t length)
    : kind_(kind), state_(kind == Kind::Chunked ? State::Size : (length ? State::Data : State::Done)),
      remaining_(length) {}

std::optional<RequestBody> RequestBody::of(const RequestHead& head) {
  bool chunked = false, coded = false;
  std::optional<uint64_t> length;
  // Any Transfer-Encoding line outranks Content-Length. The last such line decides, and its last
  // coding must be "chunked", e.g. "gzip, chunked". The 18 and 15 below are the lengths of the two
  // names with their colons.
  for (size_t i = 1; i < head.lines.size(); ++i) {
    std::string_view l = head.line(i);
    if (startsWithFold(l, "transfer-encoding:")) {
      coded = true;
      std::string value = toLower(trim(l.substr(18)));
      size_t comma = value.rfind(',');
      chunked = trim(comma == std::string::npos ? value : value.substr(comma + 1)) == "chunked";
    } else if (startsWithFold(l, "content-length:")) {
      std::string value = trim(l.substr(15));
      uint64_t n = 0;
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
      // Repeated equal Content-Length values pass, and differing ones are refused. Signs, lists
      // such as "5, 5" and values beyond uint64_t all fail.
      if (value.empty() || ec != std::errc() || end != value.data() + value.size() || (length && *length != n))
        return std::nullopt;
      length = n;
    }
  }
  if (coded) return chunked ? std::optional(RequestBody(Kind::Chunked)) : std::nullopt;
  return length ? RequestBody(Kind::Length, *length) : RequestBody(Kind::None);
}

size_t RequestBody::take(std::string_view bytes) {
  if (kind_ == Kind::Chunked) return takeChunked(bytes);
  // With None or once Done, no byte belongs to the body.
  if (state_ != State::Data) return 0;
  size_t n = static_cast<size_t>(std::min<uint64_t>(remaining_, bytes.size()));
  remaining_ -= n;
  if (remaining_ == 0) state_ = State::Done;
  return n;
}

void RequestBody::endSizeLine() {
  // A zero-size chunk ends the data and leads to the trailers.
  state_ = remaining_ == 0 ? State::TrailerStart : State::Data;
  sizeDigits_ = 0;
}

// Returns the bytes consumed. On an error it stops at the offending byte, which is not counted.
size_t RequestBody::takeChunked(std::string_view b) {
  size_t i = 0;
  while (i < b.size() && state_ != State::Done && state_ != State::Error) {
    char c = b[i];
    switch (state_) {
      case State::Size: {
        int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
        // At most 15 hex digits keeps remaining_ below 2^60, so it cannot overflow; a 16th digit
        // is an error. remaining_ is zero here because Data drains it before each size line.
        if (digit >= 0 && sizeDigits_ < 15) {
          remaining_ = remaining_ * 16 + static_cast<uint64_t>(digit), ++sizeDigits_;
        } else if (sizeDigits_ && (c == ';' || c == ' ' || c == '\t')) {
          state_ = State::Ext;
        } else if (sizeDigits_ && c == '\r') {
          state_ = State::SizeLF;
        } else if (sizeDigits_ && c == '\n') {
          endSizeLine();
        } else {
          state_ = State::Error;
          return i;
        }
        ++i;
        break;
      }
      case State::Ext:
        if (c == '\n') endSizeLine();
        ++i;
        break;
      case State::SizeLF:
        if (c != '\n') {
          state_ = State::Error;
          return i;
        }
        endSizeLine();
        ++i;
        break;
      case State::Data: {
        // Data is taken in one step, up to the chunk's end or the bytes at hand.
        size_t n = static_cast<size_t>(std::min<uint64_t>(remaining_, b.size() - i));
        remaining_ -= n;
        i += n;
        if (remaining_ == 0) state_ = State::DataCR;
        break;
      }
      case State::DataCR:
      case State::DataLF:
        // After the data, CR LF or a bare LF must follow.
        if (c == '\n') {
          state_ = State::Size;
        } else if (c == '\r' && state_ == State::DataCR) {
          state_ = State::DataLF;
        } else {
          state_ = State::Error;
          return i;
        }
        ++i;
        break;
      case State::TrailerStart:
        // An empty line ends the body; any other line is a trailer skipped to its LF.
        state_ = c == '\r' ? State::FinalLF : c == '\n' ? State::Done : State::Trailer;
        ++i;
        break;
      case State::Trailer:
        if (c == '\n') state_ = State::TrailerStart;
        ++i;
        break;
      case State::FinalLF:
        if (c != '\n') {
          state_ = State::Error;
          return i;
        }
        state_ = State::Done;
        ++i;
        break;
      default:
        return i;
    }
  }
  return i;
}

size_t ResponseEnd::take(std::string_view bytes) {
  size_t used = 0;
  // An interim 1xx head leaves the state at Head with head_ cleared, so the loop reads the next
  // head from the bytes left.
  while (used < bytes.size() && (state_ == State::Head || state_ == State::Body)) {
    std::string_view more = bytes.substr(used);
    if (state_ == State::Body) {
      used += body_->take(more);
      state_ = body_->complete() ? State::Done : body_->malformed() ? State::UntilClose : State::Body;
      continue;
    }
    size_t old = head_.size();
    // Appends at most kMaxHead + 4 bytes in total, so a blank line ending just past the cap is
    // still found.
    head_.append(more.substr(0, kMaxHead + 4 - std::min(old, kMaxHead)));
    size_t end = findHeadEnd(head_, old < 3 ? 0 : old - 3);
    if (end == std::string::npos) {
      used += head_.size() - old;
      if (head_.size() > kMaxHead) state_ = State::UntilClose;
      continue;
    }
    // Only the bytes up to the blank line are claimed; the rest goes to the body on the next pass.
    used += end - old;
    head_.resize(end);
    endHead();
  }
  // When the answer runs until close, every byte belongs to it.
  return state_ == State::UntilClose ? bytes.size() : used;
}

void ResponseEnd::endHead() {
  // The status line reads as a request line of two pieces at least: the
  // version, then the status code.
  auto head = RequestHead::parse(std::move(head_));
  // Leaves head_ empty for a following head after the move.
  head_.clear();
  int status = 0;
  if (head) {
    const std::string& code = head->target;
    auto [end, ec] = std::from_chars(code.data(), code.data() + code.size(), status);
    // The status code must be exactly three digits; a failed parse also leaves 0.
    if (ec != std::errc() || end != code.data() + code.size() || code.size() != 3) status = 0;
  }
  if (status < 100 || status == 101) {  // unreadable, or a protocol switch
    state_ = State::UntilClose;
    return;
  }
  if (status < 200) return;  // interim: the answer's own head follows
  if (toHead_ || status == 204 || status == 304) {
    state_ = State::Done;
    return;
  }
  // head is present here, since a status of 100 or more needs a successful parse.
  body_ = RequestBody::of(*head);
  // An answer with no framing runs until close, and one with Content-Length: 0 is complete at
  // once.
  state_ = !body_ || body_->kind() == RequestBody::Kind::None ? State::UntilClose
           : body_->complete()                                 ? State::Done
                                                               : State::Body;
}

}  // namespace ostrel::app::http
