/*
 * Serves DNS over HTTPS on HTTP/2 with nghttp2, one detached thread per accepted connection.
 * serveConn opens a TLS Link that offers ALPN h2 and creates a server session whose callbacks all
 * share one Conn. onBeginHeaders, onHeader and onData gather each request into a Stream keyed by
 * stream ID. onFrame calls answer() once the request's END_STREAM arrives, and answer() submits
 * the response, with readBody feeding the body. onClose removes the Stream.
 */
#include "doh_server.h"

#include <nghttp2/nghttp2.h>
#include <sys/socket.h>

#include <cstring>
#include <map>
#include <string>
#include <thread>

#include "answers.h"
#include "stream_server.h"

namespace ostrel::peers::dns {

namespace {

// out must outlive the submit call, because readBody reads it later. std::map keeps element
// addresses stable when other streams are inserted, so the pointer that answer() hands to nghttp2
// stays valid until onClose.
struct Stream {
  std::string method, path, body, out;
  size_t sent = 0;
};

struct Conn {
  Link* link = nullptr;
  std::map<int32_t, Stream> streams;
};

// Unpadded base64url. Decoding stops at the first character outside the alphabet, such as '=' or
// '%', and leftover bits short of a byte are dropped. For example, "AAE" gives 18 bits, which make
// bytes 0x00 and 0x01 with 2 bits left over.
std::string base64UrlDecode(std::string_view s) {
  auto val = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    return -1;
  };
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : s) {
    int v = val(c);
    if (v < 0) break;
    acc = acc << 6 | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  return out;
}

// Returns the first key=value after '?' with the value not percent-decoded, and "" when it is
// absent. An empty query then fails to parse in respond() and is dropped.
std::string queryParam(const std::string& path, const std::string& key) {
  size_t q = path.find('?');
  if (q == std::string::npos) return "";
  for (size_t pos = q + 1; pos < path.size();) {
    size_t end = path.find('&', pos);
    if (end == std::string::npos) end = path.size();
    std::string_view kv(path.data() + pos, end - pos);
    if (kv.starts_with(key + "=")) return std::string(kv.substr(key.size() + 1));
    pos = end + 1;
  }
  return "";
}

// Points into value without copying. No NO_COPY flag is set, so nghttp2 copies the pair during
// submit, and the strings only need to live until then.
nghttp2_nv header(const char* name, const std::string& value) {
  return {reinterpret_cast<uint8_t*>(const_cast<char*>(name)),
          reinterpret_cast<uint8_t*>(const_cast<char*>(value.c_str())), strlen(name), value.size(),
          NGHTTP2_NV_FLAG_NONE};
}

// nghttp2 calls this as often as it needs, each time with room for len bytes. It sets EOF once the
// whole answer has been handed out. For example, a 700-byte answer with 16384 bytes of room goes
// out in one call.
ssize_t readBody(nghttp2_session*, int32_t, uint8_t* buf, size_t len, uint32_t* flags, nghttp2_data_source* src,
                 void*) {
  auto* st = static_cast<Stream*>(src->ptr);
  size_t n = std::min(len, st->out.size() - st->sent);
  memcpy(buf, st->out.data() + st->sent, n);
  st->sent += n;
  if (st->sent == st->out.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
  return static_cast<ssize_t>(n);
}

// A dropped query gets no response, so the stream stays open until the client resets it or the
// connection ends. A failure gets status 500 with no body.
void answer(nghttp2_session* s, Conn& c, int32_t id) {
  Stream& st = c.streams[id];
  bool get = st.method == "GET";
  std::string query = get ? base64UrlDecode(queryParam(st.path, "dns")) : st.body;
  Outcome out = respond(query, {get ? "doh-get" : "doh-post", c.link->sni()});
  if (out.action == Action::Drop) return;
  if (out.action == Action::Fail) {
    std::string status = "500";
    nghttp2_nv nv[] = {header(":status", status)};
    nghttp2_submit_response(s, id, nv, 1, nullptr);
    return;
  }
  st.out = std::move(out.wire);
  std::string status = "200", type = "application/dns-message", length = std::to_string(st.out.size());
  nghttp2_nv nv[] = {header(":status", status), header("content-type", type), header("content-length", length)};
  nghttp2_data_provider body{};
  body.source.ptr = &st;
  body.read_callback = readBody;
  nghttp2_submit_response(s, id, nv, 3, &body);
}

// Writes all of the data or reports callback failure, which makes nghttp2_session_send fail and
// ends the connection loop.
ssize_t onSend(nghttp2_session*, const uint8_t* data, size_t len, int, void* user) {
  auto* c = static_cast<Conn*>(user);
  if (!c->link->writeAll(data, len)) return NGHTTP2_ERR_CALLBACK_FAILURE;
  return static_cast<ssize_t>(len);
}

// Creates the stream's entry so that the header and data callbacks that follow fill in the same
// Stream.
int onBeginHeaders(nghttp2_session*, const nghttp2_frame* f, void* user) {
  if (f->hd.type == NGHTTP2_HEADERS) static_cast<Conn*>(user)->streams[f->hd.stream_id];
  return 0;
}

int onHeader(nghttp2_session*, const nghttp2_frame* f, const uint8_t* name, size_t nlen, const uint8_t* value,
             size_t vlen, uint8_t, void* user) {
  Stream& st = static_cast<Conn*>(user)->streams[f->hd.stream_id];
  std::string_view n(reinterpret_cast<const char*>(name), nlen);
  std::string v(reinterpret_cast<const char*>(value), vlen);
  if (n == ":method") st.method = v;
  if (n == ":path") st.path = v;
  return 0;
}

// Request bodies split over several DATA frames are joined here.
int onData(nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t len, void* user) {
  static_cast<Conn*>(user)->streams[id].body.append(reinterpret_cast<const char*>(data), len);
  return 0;
}

// GET requests end with the HEADERS frame and POST requests with their last DATA frame. Stream 0
// carries only connection frames.
int onFrame(nghttp2_session* s, const nghttp2_frame* f, void* user) {
  bool requestDone = (f->hd.type == NGHTTP2_HEADERS || f->hd.type == NGHTTP2_DATA) &&
                     (f->hd.flags & NGHTTP2_FLAG_END_STREAM) && f->hd.stream_id > 0;
  if (requestDone) answer(s, *static_cast<Conn*>(user), f->hd.stream_id);
  return 0;
}

int onClose(nghttp2_session*, int32_t id, uint32_t, void* user) {
  static_cast<Conn*>(user)->streams.erase(id);
  return 0;
}

void serveConn(int fd, gnutls_certificate_credentials_t cred) {
  auto link = Link::open(fd, cred, "h2");
  if (!link) return;
  Conn c;
  c.link = link.get();
  nghttp2_session_callbacks* cb;
  nghttp2_session_callbacks_new(&cb);
  nghttp2_session_callbacks_set_send_callback(cb, onSend);
  nghttp2_session_callbacks_set_on_begin_headers_callback(cb, onBeginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(cb, onHeader);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, onData);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cb, onFrame);
  nghttp2_session_callbacks_set_on_stream_close_callback(cb, onClose);
  nghttp2_session* s;
  nghttp2_session_server_new(&s, cb, &c);
  nghttp2_session_callbacks_del(cb);
  nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 100}};
  nghttp2_submit_settings(s, NGHTTP2_FLAG_NONE, settings, 1);
  char buf[16384];
  // Flushes before each blocking read, so that responses submitted from callbacks during the last
  // mem_recv go out first, along with the initial SETTINGS. The loop ends on the peer's end, a
  // read error or input that nghttp2 rejects.
  while (nghttp2_session_send(s) == 0 && (nghttp2_session_want_read(s) || nghttp2_session_want_write(s))) {
    ssize_t n = link->read(buf, sizeof buf);
    if (n <= 0) break;
    if (nghttp2_session_mem_recv(s, reinterpret_cast<uint8_t*>(buf), static_cast<size_t>(n)) < 0) break;
  }
  nghttp2_session_del(s);
}

}  // namespace

// accept errors are retried. The credentials are shared by every connection.
void serveDoh(int listenFd, gnutls_certificate_credentials_t cred) {
  for (;;) {
    int fd = ::accept(listenFd, nullptr, nullptr);
    if (fd < 0) continue;
    std::thread(serveConn, fd, cred).detach();
  }
}

}  // namespace ostrel::peers::dns
