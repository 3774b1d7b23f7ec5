/*
 * Runs one CONNECT-IP stream over an nghttp2 client session driven by its own I/O thread. open()
 * submits the request, starts the thread and waits on answered_ until the response headers or a
 * failure arrive. Packets then cross two rings: writePacket frames them as DATAGRAM capsules into
 * send_, which readBody drains into DATA frames, while received DATA goes through the capsule
 * parser and onCapsule into recv_ for readPacket. mu_ guards the response and the first error, the
 * eventfd wakes the I/O thread, and fail() closes both rings.
 */
#include "engine/http2/http2_ip_connection.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>

#include <cerrno>
#include <cstring>

#include "common/text.h"
#include "engine/config/engine_log.h"
#include "engine/connectip/context_id.h"
#include "engine/connectip/packet.h"

namespace ostrel::engine::http2 {

namespace {

using connectip::kConnClosed;

// The stream window goes out in SETTINGS and the connection window is raised separately in
// start(); together they bound how much the server may send before this side reads.
constexpr int32_t kStreamWindow = 4 << 20;
constexpr int32_t kConnectionWindow = 16 << 20;
// Room the receive ring must have before another read of the socket: more
// than one read's worth of DATA.
constexpr size_t kReceiveLowWater = 128 * 1024;
constexpr size_t kReadChunk = 32 * 1024;
constexpr size_t kOutputBatch = 64 * 1024;

Http2IpConnection* self(void* user) { return static_cast<Http2IpConnection*>(user); }

// The entry points into h's strings without copying, so h must live until the submit call that
// reads the entries.
nghttp2_nv field(const HeaderField& h) {
  return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(h.name.data())),
                    reinterpret_cast<uint8_t*>(const_cast<char*>(h.value.data())), h.name.size(), h.value.size(),
                    NGHTTP2_NV_FLAG_NONE};
}

// TCP_USER_TIMEOUT makes the kernel drop the connection when sent data stays unacknowledged that
// long; if setsockopt fails, the kernel default stays.
void setUserTimeout(int fd, std::chrono::milliseconds timeout) {
  unsigned ms = unsigned(timeout.count());
  ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &ms, sizeof ms);
}

std::string resetText(uint32_t code) {
  return std::string("stream reset by peer (") + nghttp2_http2_strerror(code) + ")";
}

}  // namespace

// The receive ring is at least twice kReceiveLowWater, so room remains after reads stop at the
// low-water mark: a configured 64 KiB becomes 256 KiB.
Http2IpConnection::Http2IpConnection(std::unique_ptr<ByteStream> stream, const Http2Options& options)
    : options_(options),
      stream_(std::move(stream)),
      wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      recv_(std::max(options.receiveRingBytes, 2 * kReceiveLowWater)),
      send_(options.sendRingBytes),
      capsules_([this](uint64_t type, std::span<const uint8_t> value) { return onCapsule(type, value); }),
      lastReceived_(Clock::now()) {
  // Each ring change wakes the I/O thread: bytes in send_ let readBody resume, and
  // kReceiveLowWater free bytes in recv_ let socket reads restart.
  send_.setOnReadable([this] { wake(); });
  recv_.setOnWritable(kReceiveLowWater, [this] { wake(); });
  out_.reserve(kOutputBatch + 16 * 1024);
}

// close() makes run() leave its loop so the join returns; the session is deleted only after the
// thread that uses it has ended.
Http2IpConnection::~Http2IpConnection() {
  close();
  if (io_.joinable()) io_.join();
  if (session_) nghttp2_session_del(session_);
}

Result<Http2IpConnection::Opened> Http2IpConnection::open(std::unique_ptr<ByteStream> stream,
                                                          const std::vector<HeaderField>& request,
                                                          const DialContext& ctx, const Http2Options& options) {
  // The I/O thread holds a raw pointer, which stays valid because the destructor joins the thread
  // before the object goes.
  std::shared_ptr<Http2IpConnection> c(new Http2IpConnection(std::move(stream), options));
  if (!c->wake_) return Error(std::string("eventfd: ") + std::strerror(errno));
  setUserTimeout(c->stream_->fd(), options.userTimeout);
  if (auto r = c->start(request); !r) return r.error();
  c->io_ = std::thread([raw = c.get()] { raw->run(); });

  std::unique_lock lock(c->mu_);
  std::stop_token stop = ctx.stop();
  // The stop token ends the wait early, and the predicate also ends it on any failure, such as the
  // stream closing before an answer.
  bool done = c->answered_.wait_until(lock, stop, ctx.deadline(), [&] { return c->responseDone_ || c->error_; });
  if (!done) {
    lock.unlock();
    bool cancelled = stop.stop_requested();
    // Failing the connection before c goes out of scope lets the destructor's join find the I/O
    // thread already leaving.
    c->fail(cancelled ? Error("operation was canceled", kCancelled) : Error("timeout awaiting response headers", kTimedOut));
    return cancelled ? Error("operation was canceled", kCancelled) : Error("timeout awaiting response headers", kTimedOut);
  }
  if (!c->responseDone_) return Error(c->error_->message());
  connectip::ConnectResponse response = c->response_;
  lock.unlock();
  // Only a 2xx status opens the tunnel; a 403, for instance, closes the connection and reports
  // "server responded with 403".
  if (response.statusCode < 200 || response.statusCode > 299) {
    c->close();
    return Error("connect-ip: server responded with " + std::to_string(response.statusCode));
  }
  // A 2xx answer that framingFieldOf flags is refused with abort(), so the stream is reset with
  // PROTOCOL_ERROR.
  if (std::string field = connectip::framingFieldOf(response); !field.empty()) {
    Error malformed = connectip::malformedAnswer(field);
    c->abort(malformed);
    return malformed;
  }
  return Opened{std::move(c), std::move(response)};
}

Result<void> Http2IpConnection::start(const std::vector<HeaderField>& request) {
  nghttp2_session_callbacks* cbs = nullptr;
  nghttp2_session_callbacks_new(&cbs);
  nghttp2_session_callbacks_set_on_header_callback(cbs, onHeader);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, onFrameRecv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, onDataChunk);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, onStreamClose);
  nghttp2_option* opt = nullptr;
  nghttp2_option_new(&opt);
  // Extended CONNECT goes out before the server's SETTINGS could allow it, and
  // capsules flow on a CONNECT stream: nghttp2's HTTP rules would refuse both.
  nghttp2_option_set_no_http_messaging(opt, 1);
  int rc = nghttp2_session_client_new2(&session_, cbs, this, opt);
  nghttp2_option_del(opt);
  nghttp2_session_callbacks_del(cbs);
  if (rc != 0) return Error(std::string("http2: ") + nghttp2_strerror(rc));

  nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
                                       {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, kStreamWindow},
                                       {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, kMaxHeaderListBytes}};
  nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings));
  // Stream 0 is the connection: its receive window rises to kConnectionWindow, 16 MiB, from the
  // protocol's initial 65,535 bytes.
  nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, kConnectionWindow);

  // HTTP/2 forbids upper-case field names; lower also owns the strings the entries point into
  // until the submit call.
  std::vector<HeaderField> lower;
  for (const auto& h : request) lower.push_back({toLower(h.name), h.value});
  std::vector<nghttp2_nv> nva;
  for (const auto& h : lower) nva.push_back(field(h));
  nghttp2_data_provider body{};
  body.source.ptr = this;
  body.read_callback = readBody;
  // The body provider keeps the stream open: readBody defers while send_ is empty, so no
  // END_STREAM is sent, and step() resumes the stream later.
  streamId_ = nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(), &body, nullptr);
  if (streamId_ < 0) return Error(std::string("http2: ") + nghttp2_strerror(streamId_));
  return {};
}

void Http2IpConnection::wake() {
  uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(wake_.get(), &one, sizeof one);
}

void Http2IpConnection::drainWake() {
  uint64_t v;
  while (::read(wake_.get(), &v, sizeof v) > 0) {
  }
}

void Http2IpConnection::fail(const Error& e) {
  // The first failure is the connection's: a later one (our own reset coming
  // back from nghttp2 while close() runs) must not reach the rings first.
  Error first = e;
  {
    std::lock_guard lock(mu_);
    // The stored error always carries kConnClosed, whatever code e had.
    if (!error_) error_ = Error(e.message(), kConnClosed);
    first = *error_;
  }
  closing_ = true;
  // The notify releases open()'s wait, whose predicate now sees error_.
  answered_.notify_all();
  // Writers first: a reader woken by the failure must find writing closed too.
  send_.close(first);
  recv_.close(first);
  wake();
}

void Http2IpConnection::close() { fail(Error("connection closed")); }

// The code is stored before fail() so that run(), leaving its loop, resets the stream with
// PROTOCOL_ERROR.
void Http2IpConnection::abort(const Error& e) {
  resetCode_ = NGHTTP2_PROTOCOL_ERROR;
  fail(e);
}

// The returned span points into recv_ and is popped at the next call, so the caller must be done
// with it by then.
Result<std::span<const uint8_t>> Http2IpConnection::readPacket() {
  if (readHeld_) {
    recv_.pop();
    readHeld_ = false;
  }
  auto p = recv_.front(true);
  if (!p) return p.error();
  readHeld_ = true;
  return std::span<const uint8_t>(*p);
}

Result<std::span<const uint8_t>> Http2IpConnection::writePacket(std::span<uint8_t> buffer, size_t headroom,
                                                                size_t length, bool) {
  // Comparing length with the room after headroom adds no sums that could overflow: headroom 16
  // and length 1400 fit a 1500-byte buffer, since 1400 is at most 1484.
  if (headroom > buffer.size() || length > buffer.size() - headroom)
    return Error("packet outside its buffer", connectip::kBadPacket);
  auto packet = connectip::checkPacket(buffer.subspan(headroom, length));
  if (!packet) return packet.error();
  uint8_t header[connectip::kMaxDatagramCapsuleHeader];
  size_t h = connectip::writeDatagramCapsuleHeader(header, packet->size());
  auto room = send_.reserve(h + packet->size(), true);
  if (!room) return room.error();
  std::memcpy(room->data(), header, h);
  std::memcpy(room->data() + h, packet->data(), packet->size());
  // Committing the capsule header and packet together makes them one entry for readBody, and the
  // ring's readable callback wakes the I/O thread.
  send_.commit(h + packet->size());
  return std::span<const uint8_t>();
}

// ---- I/O thread

void Http2IpConnection::run() {
  // After the loop, a still-open stream gets one try at RST_STREAM and GOAWAY without waiting for
  // the socket; the byte stream is then released on this thread.
  while (!closing_ && step()) {
  }
  if (session_ && streamId_ > 0 && !streamClosed_ && stream_) {
    // Tell the server we are gone, as far as the socket takes it now.
    // The reset first: nghttp2 sends a terminating GOAWAY ahead of frames
    // queued before it, and nothing after it.
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, streamId_, resetCode_.load());
    [[maybe_unused]] auto reset = flush();
    nghttp2_session_terminate_session(session_, NGHTTP2_NO_ERROR);
    [[maybe_unused]] auto goaway = flush();
  }
  fail(Error("connection closed"));
  stream_.reset();
}

// One pass of the loop: flush output, stop when nghttp2 wants neither reading nor writing and
// nothing is queued, choose poll events and a timeout, then resume the body and read the socket
// when ready.
bool Http2IpConnection::step() {
  if (auto r = flush(); !r) {
    fail(streamLost(r.error()));
    return false;
  }
  if (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_) && outOff_ == out_.size()) {
    fail(Error("connection closed by peer"));
    return false;
  }
  // Reading pauses while recv_ has less than kReceiveLowWater free, so DATA is not parsed into a
  // full ring.
  bool wantRead = recv_.freeBytes() >= kReceiveLowWater;
  bool wantWrite = outOff_ < out_.size();
  int timeoutMs = -1;
  if (pingDue(Clock::now(), timeoutMs)) return false;
  // TLS may hold decrypted bytes the socket no longer signals, so poll returns at once and they
  // are read.
  bool buffered = wantRead && stream_->hasBuffered();
  short events = short((wantRead ? POLLIN : 0) | (wantWrite ? stream_->writeEvents() : 0));
  // Without interest in the socket it stays out of the poll, so that a hang-up
  // cannot spin the loop while the reader catches up.
  pollfd fds[2] = {{events ? stream_->fd() : -1, events, 0}, {wake_.get(), POLLIN, 0}};
  if (::poll(fds, 2, buffered ? 0 : timeoutMs) < 0 && errno != EINTR) {
    fail(Error(std::string("poll: ") + std::strerror(errno)));
    return false;
  }
  if (fds[1].revents) drainWake();
  if (closing_) return false;
  if (!send_.empty()) nghttp2_session_resume_data(session_, streamId_);
  // POLLHUP and POLLERR also lead to a read, whose EOF or error then reports the loss.
  if (wantRead && (buffered || (fds[0].revents & (POLLIN | POLLHUP | POLLERR)))) {
    if (auto r = readAvailable(); !r) {
      fail(streamLost(r.error()));
      return false;
    }
  }
  return true;
}

// A kTimedOut from the stream is reported as the TCP user timeout, naming options_.userTimeout.
Error Http2IpConnection::streamLost(const Error& e) const {
  if (e.code() != kTimedOut) return e;
  return Error("http2: edge unresponsive, sent data unacknowledged for " +
                   goDuration(std::chrono::nanoseconds(options_.userTimeout).count()),
               kTimedOut);
}

// Keeps at most one PING outstanding: its deadline bounds the poll and ends the connection once
// passed; otherwise a PING is due pingInterval after the last received bytes. With a 10 s interval
// and the last read 4 s ago, the poll waits about 6001 ms.
bool Http2IpConnection::pingDue(Clock::time_point now, int& timeoutMs) {
  using std::chrono::duration_cast;
  using std::chrono::milliseconds;
  if (pingSent_) {
    auto deadline = *pingSent_ + options_.pingTimeout;
    if (now >= deadline) {
      fail(Error("http2: no answer to PING within " + goDuration(std::chrono::nanoseconds(options_.pingTimeout).count())));
      return true;
    }
    timeoutMs = int(duration_cast<milliseconds>(deadline - now).count()) + 1;
    return false;
  }
  auto due = lastReceived_ + options_.pingInterval;
  if (now >= due) {
    uint8_t opaque[8] = {'o', 's', 't', 'r', 'e', 'l', 0, 0};
    nghttp2_submit_ping(session_, NGHTTP2_FLAG_NONE, opaque);
    pingSent_ = now;
    timeoutMs = 0;  // send it now
    return false;
  }
  timeoutMs = int(duration_cast<milliseconds>(due - now).count()) + 1;
  return false;
}

// A new batch is taken from nghttp2 only once out_ is fully written, so a write that would block
// is offered the same bytes again, as ByteStream requires.
Result<void> Http2IpConnection::flush() {
  for (;;) {
    if (outOff_ == out_.size()) {
      out_.clear();
      outOff_ = 0;
      while (out_.size() < kOutputBatch) {
        const uint8_t* data = nullptr;
        ssize_t n = nghttp2_session_mem_send(session_, &data);
        if (n < 0) return Error(std::string("http2: ") + nghttp2_strerror(int(n)));
        if (n == 0) break;
        out_.insert(out_.end(), data, data + n);
      }
      if (out_.empty()) return {};
    }
    auto n = stream_->write(std::span(out_).subspan(outOff_));
    if (!n) return n.error().code() == kWouldBlock ? Result<void>() : Result<void>(n.error());
    outOff_ += *n;
  }
}

// nghttp2's callbacks run inside mem_recv on this thread, filling recv_ and the response; reading
// stops once recv_ nears full.
Result<void> Http2IpConnection::readAvailable() {
  uint8_t buf[kReadChunk];
  while (!closing_ && recv_.freeBytes() >= kReceiveLowWater) {
    auto n = stream_->read(buf);
    if (!n) return n.error().code() == kWouldBlock ? Result<void>() : Result<void>(n.error());
    if (*n == 0) return Error("EOF");
    lastReceived_ = Clock::now();
    pingSent_.reset();
    ssize_t used = nghttp2_session_mem_recv(session_, buf, *n);
    if (used < 0) return Error(std::string("http2: ") + nghttp2_strerror(int(used)));
    if (auto w = flush(); !w) return w;  // SETTINGS acks, window updates
  }
  return {};
}

// Non-datagram capsules go to assignment_. Datagrams with another context ID are ignored, while
// invalid packets and those recv_ has no room for are dropped and counted rather than ending the
// connection.
Result<void> Http2IpConnection::onCapsule(uint64_t type, std::span<const uint8_t> value) {
  if (type != connectip::kDatagramCapsule) return assignment_.handleCapsule(type, value);
  auto split = connectip::splitContextId(value);
  if (!split) return split.error();
  if (split->contextId != connectip::kIpPacketContextId) return {};
  auto packet = connectip::checkPacket(split->payload);
  if (!packet) {
    dropped_++;
    logf("Dropping packet from the server: {}", packet.error().message());
    return {};
  }
  auto room = recv_.reserve(packet->size(), false);
  if (!room || room->empty()) {
    dropped_++;
    return {};
  }
  std::memcpy(room->data(), packet->data(), packet->size());
  recv_.commit(packet->size());
  return {};
}

// Collects the answer under mu_ for open(); a :status starts the list over, so a 1xx answer gives
// way to the final one. Each field costs its lengths plus 32, and past kMaxHeaderListBytes the
// abort runs outside the lock, since fail() takes mu_.
int Http2IpConnection::onHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                                const uint8_t* value, size_t valuelen, uint8_t, void* user) {
  auto* c = self(user);
  if (frame->hd.type != NGHTTP2_HEADERS || frame->hd.stream_id != c->streamId_) return 0;
  std::string_view n(reinterpret_cast<const char*>(name), namelen), v(reinterpret_cast<const char*>(value), valuelen);
  {
    std::lock_guard lock(c->mu_);
    // Trailers, or the rest of an answer already refused.
    if (c->responseDone_ || c->error_) return 0;
    if (n == ":status") {
      auto code = parseInt(v);
      c->response_.statusCode = code ? int(*code) : 0;
      c->response_.headers.clear();
      c->headerListBytes_ = 0;
    }
    // Fields of several HEADERS frames add up until a :status starts over.
    c->headerListBytes_ += namelen + valuelen + 32;
    if (c->headerListBytes_ <= kMaxHeaderListBytes) {
      if (n != ":status") c->response_.headers.emplace_back(std::string(n), std::string(v));
      return 0;
    }
  }
  c->abort(Error("http2: response header list larger than " + std::to_string(kMaxHeaderListBytes) + " bytes"));
  return 0;
}

// A HEADERS frame completes the answer once its status is at least 200, so a 1xx leaves open()
// waiting; END_STREAM on either frame type ends the tunnel.
int Http2IpConnection::onFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  auto* c = self(user);
  if (frame->hd.stream_id != c->streamId_) return 0;
  if (frame->hd.type == NGHTTP2_HEADERS) {
    std::lock_guard lock(c->mu_);
    if (!c->responseDone_ && !c->error_ && c->response_.statusCode >= 200) c->responseDone_ = true;
  }
  if (frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) {
    c->answered_.notify_all();
    if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) c->fail(Error("connection closed by peer"));
  }
  return 0;
}

int Http2IpConnection::onDataChunk(nghttp2_session*, uint8_t, int32_t streamId, const uint8_t* data, size_t len,
                                   void* user) {
  auto* c = self(user);
  if (streamId != c->streamId_) return 0;
  if (auto r = c->capsules_.feed({data, len}); !r) c->abort(r.error().wrap("invalid capsule: "));
  return 0;
}

// streamClosed_ is set first, so run() sends no reset for a stream that is already gone.
int Http2IpConnection::onStreamClose(nghttp2_session*, int32_t streamId, uint32_t code, void* user) {
  auto* c = self(user);
  if (streamId != c->streamId_) return 0;
  c->streamClosed_ = true;
  c->fail(code == NGHTTP2_NO_ERROR ? Error("connection closed by peer") : Error(resetText(code)));
  return 0;
}

// Fills nghttp2's buffer across ring entries, keeping sendOffset_ into one that does not fit: a
// 1500-byte entry with length 1000 gives 1000 now and 500 next call. DEFERRED parks the stream
// until step() resumes it.
ssize_t Http2IpConnection::readBody(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t*,
                                    nghttp2_data_source*, void* user) {
  auto* c = self(user);
  size_t written = 0;
  while (written < length) {
    auto front = c->send_.front(false);
    if (!front || front->empty()) break;
    size_t take = std::min(front->size() - c->sendOffset_, length - written);
    std::memcpy(buf + written, front->data() + c->sendOffset_, take);
    written += take;
    c->sendOffset_ += take;
    if (c->sendOffset_ == front->size()) {
      c->send_.pop();
      c->sendOffset_ = 0;
    }
  }
  if (written == 0) return NGHTTP2_ERR_DEFERRED;
  return ssize_t(written);
}

}  // namespace ostrel::engine::http2
