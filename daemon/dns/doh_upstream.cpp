/*
 * Sends DNS queries to a DNS-over-HTTPS server through libcurl. exchange() runs on a proxy
 * coroutine and prepares the request. When the host is a name, it pins the bootstrap resolver's
 * addresses for curl. It clears the ID and builds either a GET URL or a POST body. transfer()
 * hands the request to Transfers, whose single thread drains a locked queue and drives every
 * transfer on one curl multi handle. Each request's done callback is called with the answer or an
 * error, and transfer() posts that result back to the waiting coroutine's executor.
 */
#include "daemon/dns/doh_upstream.h"

#include <curl/curl.h>

#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "common/text.h"
#include "daemon/dns/bootstrap_resolver.h"
#include "daemon/dns/dns_message.h"

namespace ostrel::daemon::dns {

namespace {

// curl_global_init is not thread-safe and must come before any other curl call; call_once runs it
// once however many upstreams are created, from whatever threads.
void initCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistFree>;

// With no items the list stays null, which begin() relies on to skip CURLOPT_RESOLVE.
Slist makeSlist(const std::vector<std::string>& items) {
  curl_slist* l = nullptr;
  for (const auto& s : items) l = curl_slist_append(l, s.c_str());
  return Slist(l);
}

std::string addressList(const std::vector<asio::ip::address>& addrs) {
  std::vector<std::string> parts;
  for (const auto& a : addrs) parts.push_back(a.is_v6() ? "[" + a.to_string() + "]" : a.to_string());
  return join(parts, ",");
}

}  // namespace

// Base64url with no '=' padding: each 3 bytes give 4 characters, a tail of 1 byte gives 2 and a
// tail of 2 gives 3, so 5 bytes encode to 7 characters.
std::string base64Url(std::string_view data) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  auto byte = [&](size_t k) { return static_cast<uint32_t>(static_cast<uint8_t>(data[k])); };
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    for (int s = 18; s >= 0; s -= 6) out += kAlphabet[(v >> s) & 63];
  }
  if (size_t rest = data.size() - i; rest > 0) {
    // The missing bytes count as zero, so the same shifts pick out the leading 6-bit groups of a
    // short tail.
    uint32_t v = byte(i) << 16 | (rest == 2 ? byte(i + 1) << 8 : 0);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    if (rest == 2) out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

// The curl multi handle and the thread that drives it. submit() may be
// called from any thread; done callbacks run on the transfer thread.
class DohUpstream::Transfers {
 public:
  using Done = std::function<void(Result<std::string>)>;
  struct Request {
    std::string url;
    std::string body;  // POST when not empty
    std::vector<std::string> resolve;
    Done done;
  };

  // The thread starts at once and may poll before any submit; multiplexing lets queries share one
  // HTTP/2 connection.
  Transfers(std::string where, UpstreamOptions options) : where_(std::move(where)), options_(std::move(options)) {
    multi_ = curl_multi_init();
    curl_multi_setopt(multi_, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
    thread_ = std::thread([this] { run(); });
  }
  ~Transfers() { stop(); }

  // The wakeup breaks the thread out of curl_multi_poll, so a new request does not wait out its
  // one-second timeout. Once stopping, done runs here on the caller's thread, after the lock is
  // released.
  void submit(Request req) {
    {
      std::lock_guard lock(mu_);
      if (!stopping_) {
        queue_.push_back(std::move(req));
        curl_multi_wakeup(multi_);
        return;
      }
    }
    req.done(Error(where_ + ": shutting down"));
  }

  // Join before cleanup, because the transfer thread still uses multi_ until it returns.
  void stop() {
    {
      std::lock_guard lock(mu_);
      if (stopping_) return;
      stopping_ = true;
      curl_multi_wakeup(multi_);
    }
    thread_.join();
    curl_multi_cleanup(multi_);
  }

 private:
  struct Transfer {
    Request req;
    std::string answer;
    bool tooBig = false;
    Slist headers, resolve;
    char errbuf[CURL_ERROR_SIZE] = {};
  };

  // Returning a count other than size * n makes curl fail the transfer with a write error; tooBig
  // lets finish() report it as an oversized answer instead.
  static size_t onData(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    if (t->answer.size() + size * n > kMaxMessage) {
      t->tooBig = true;
      return 0;  // aborts the transfer
    }
    t->answer.append(data, size * n);
    return size * n;
  }

  // The queue is swapped out under the lock so that begin() and curl run without holding it. On
  // stop, active transfers are removed and failed, then any requests still queued.
  void run() {
    for (;;) {
      std::deque<Request> fresh;
      {
        std::lock_guard lock(mu_);
        if (stopping_) break;
        fresh.swap(queue_);
      }
      for (auto& req : fresh) begin(std::move(req));
      int running = 0;
      curl_multi_perform(multi_, &running);
      int left = 0;
      while (CURLMsg* m = curl_multi_info_read(multi_, &left))
        if (m->msg == CURLMSG_DONE) finish(m->easy_handle, m->data.result);
      curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
    }
    for (auto& [easy, t] : active_) {
      curl_multi_remove_handle(multi_, easy);
      curl_easy_cleanup(easy);
      t->req.done(Error(where_ + ": shutting down"));
    }
    active_.clear();
    std::deque<Request> rest;
    {
      std::lock_guard lock(mu_);
      rest.swap(queue_);
    }
    for (auto& req : rest) req.done(Error(where_ + ": shutting down"));
  }

  // The Transfer owns everything curl points into (URL, body, header and resolve lists, errbuf),
  // so it stays in active_ until finish() takes it out.
  void begin(Request req) {
    CURL* easy = curl_easy_init();
    if (!easy) {
      req.done(Error(where_ + ": cannot start a transfer"));
      return;
    }
    auto t = std::make_unique<Transfer>();
    t->req = std::move(req);
    t->headers = makeSlist({"Accept: application/dns-message", "Content-Type: application/dns-message"});
    t->resolve = makeSlist(t->req.resolve);
    curl_easy_setopt(easy, CURLOPT_URL, t->req.url.c_str());
    // HTTPS only, HTTP/2 over TLS; PIPEWAIT makes a transfer wait to multiplex on a connection
    // being set up rather than open another. NOSIGNAL is needed because curl runs off the main
    // thread.
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_2TLS);
    curl_easy_setopt(easy, CURLOPT_PIPEWAIT, 1L);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_PROXY, "");  // never through an environment proxy
    // This timeout covers the whole transfer, connecting included.
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.timeout.count()));
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, t->headers.get());
    if (t->resolve) curl_easy_setopt(easy, CURLOPT_RESOLVE, t->resolve.get());
    if (!options_.caFile.empty()) {  // the only trust: not the system's folder beside it
      curl_easy_setopt(easy, CURLOPT_CAINFO, options_.caFile.c_str());
      curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
    }
    if (!t->req.body.empty()) {
      // curl does not copy POSTFIELDS, so the body must outlive the transfer, which it does inside
      // Transfer.
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, t->req.body.data());
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE, static_cast<long>(t->req.body.size()));
    }
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Transfers::onData);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, t.get());
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, t->errbuf);
    curl_easy_setopt(easy, CURLOPT_PRIVATE, t.get());
    if (curl_multi_add_handle(multi_, easy) != CURLM_OK) {
      curl_easy_cleanup(easy);
      t->req.done(Error(where_ + ": cannot start a transfer"));
      return;
    }
    active_[easy] = std::move(t);
  }

  // The response code is read before cleanup frees the handle. A write abort shows up as a curl
  // error, so tooBig is checked first; curl's own message comes next, and any status but 200 fails
  // last.
  void finish(CURL* easy, CURLcode code) {
    auto node = active_.extract(easy);
    curl_multi_remove_handle(multi_, easy);
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(easy);
    if (node.empty()) return;
    Transfer& t = *node.mapped();
    if (t.tooBig) {
      t.req.done(Error(where_ + ": answer too large"));
    } else if (code != CURLE_OK) {
      std::string why = t.errbuf[0] ? t.errbuf : curl_easy_strerror(code);
      t.req.done(Error(where_ + ": " + toLower(why)));
    } else if (status != 200) {
      t.req.done(Error(where_ + ": http status " + std::to_string(status)));
    } else {
      t.req.done(std::move(t.answer));
    }
  }

  std::string where_;
  UpstreamOptions options_;
  CURLM* multi_ = nullptr;
  std::mutex mu_;
  std::deque<Request> queue_;
  bool stopping_ = false;
  std::map<CURL*, std::unique_ptr<Transfer>> active_;  // transfer thread only
  std::thread thread_;
};

namespace {

// Hands a request to the transfer thread; the answer resumes the awaiting
// coroutine on its own executor. (A plain function: g++ 12 mishandles
// init-captures of coroutine locals.)
auto transfer(DohUpstream::Transfers& transfers, DohUpstream::Transfers::Request req) {
  // The handler is move-only while std::function needs a copyable callable, hence the shared_ptr.
  // Posting to its executor resumes the coroutine on its own I/O thread, not on curl's.
  return asio::async_initiate<const asio::use_awaitable_t<>, void(Result<std::string>)>(
      [&transfers](auto handler, DohUpstream::Transfers::Request r) {
        auto h = std::make_shared<decltype(handler)>(std::move(handler));
        r.done = [h](Result<std::string> answer) {
          auto ex = asio::get_associated_executor(*h);
          asio::post(ex, [h, answer = std::move(answer)]() mutable { std::move(*h)(std::move(answer)); });
        };
        transfers.submit(std::move(r));
      },
      asio::use_awaitable, std::move(req));
}

}  // namespace

DohUpstream::DohUpstream(const UpstreamAddress& address, const UpstreamOptions& options, BootstrapResolver& bootstrap)
    : address_(address), options_(options), bootstrap_(bootstrap) {}

Result<std::unique_ptr<DohUpstream>> DohUpstream::create(const UpstreamAddress& address,
                                                         const UpstreamOptions& options,
                                                         BootstrapResolver& bootstrap) {
  initCurlOnce();
  std::unique_ptr<DohUpstream> up(new DohUpstream(address, options, bootstrap));
  // The prefix names this upstream in every error message its transfers return.
  up->transfers_ = std::make_unique<Transfers>("doh " + address.host + ":" + std::to_string(address.port), options);
  return up;
}

DohUpstream::~DohUpstream() { close(); }

void DohUpstream::close() {
  if (transfers_) transfers_->stop();
}

asio::awaitable<Result<std::string>> DohUpstream::exchange(std::string query) {
  Transfers::Request req;
  asio::error_code ec;
  asio::ip::make_address(address_.host, ec);
  // A literal address needs no resolve entry, since curl connects to it directly.
  if (ec) {  // a name: curl gets its addresses from the bootstrap resolver
    auto addrs = co_await bootstrap_.resolve(address_.host);
    if (!addrs) co_return addrs.error();
    req.resolve.push_back(address_.host + ":" + std::to_string(address_.port) + ":" + addressList(*addrs));
  }
  // A zero ID makes identical queries identical requests; the proxy puts the client's ID back on
  // the answer.
  if (query.size() >= 2) query[0] = query[1] = 0;  // RFC 8484 4.1: ID 0, cache friendly
  if (options_.dohGet) {
    // The dns parameter joins any query string already in the URL with '&', otherwise it starts
    // one with '?'.
    req.url = address_.url + (address_.url.find('?') == std::string::npos ? "?" : "&") + "dns=" + base64Url(query);
  } else {
    req.url = address_.url;
    req.body = std::move(query);
  }
  co_return co_await transfer(*transfers_, std::move(req));
}

}  // namespace ostrel::daemon::dns
