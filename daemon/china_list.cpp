/*
 * Keeps the China IPv4 list as one immutable vector of sorted, merged ranges that is swapped whole
 * and atomically. loadFromCIDRs, loadCacheText and ParseRemoteList each parse with parseCIDRv4,
 * merge, and store a fresh vector, so a reader holding the older one never sees it change. At
 * boot, LoadCache reads the cache from a folder opened with openFolderSafely and falls back to the
 * built-in table when the cache has too few networks. A refresh runs as a task from
 * startChinaRefresh: it downloads over HTTPS with libcurl within size and time bounds, swaps the
 * list in, and rewrites the cache with the normalised text.
 */
#include "daemon/china_list.h"

#include <curl/curl.h>

#include <algorithm>
#include <mutex>

#include "common/files.h"
#include "common/text.h"
#include "daemon/daemon.h"

namespace ostrel::daemon {

std::optional<inet4Range> parseCIDRv4(std::string_view text) {
  if (text.find('/') == std::string_view::npos) return std::nullopt;
  auto pfx = IpPrefix::parse(text);
  if (!pfx || !pfx->address().isV4()) return std::nullopt;
  uint32_t start = pfx->masked().address().v4HostOrder();
  uint32_t hostBits = pfx->bits() == 0 ? 0xFFFFFFFFu : (uint32_t{1} << (32 - pfx->bits())) - 1;
  return inet4Range{start, start | hostBits};
}

namespace {

std::vector<inet4Range> merged(std::vector<inet4Range> ranges) {
  // Example: [1,5], [6,9] and [3,4] sort to [1,5], [3,4], [6,9]. [3,4] lies inside [1,5] and adds
  // nothing, and [6,9] starts at 5 + 1, so it extends the range to [1,9].
  std::sort(ranges.begin(), ranges.end(), [](const auto& a, const auto& b) { return a.start < b.start; });
  std::vector<inet4Range> out;
  for (const auto& r : ranges) {
    // Ranges that overlap or touch become one; end + 1 is done in 64 bits so
    // that a range ending at 255.255.255.255 does not wrap.
    if (out.empty() || uint64_t{r.start} > uint64_t{out.back().end} + 1)
      out.push_back(r);
    else if (r.end > out.back().end)
      out.back().end = r.end;
  }
  return out;
}

// Parses the lines that are networks; counts only those that parse, so lines
// of junk never pass for a list.
std::vector<inet4Range> parseEntries(const std::vector<std::string>& entries) {
  std::vector<inet4Range> out;
  out.reserve(entries.size());
  for (const auto& e : entries)
    if (auto r = parseCIDRv4(e)) out.push_back(*r);
  return out;
}

bool isEntryLine(std::string_view trimmed) { return !trimmed.empty() && trimmed.front() != '#'; }

}  // namespace

void ChinaIPList::loadFromCIDRs(const std::vector<std::string>& entries) {
  // The result is stored even when no entry parses, which leaves an empty list; unlike the cache
  // and download paths, this path has no minimum.
  ranges_.store(std::make_shared<const std::vector<inet4Range>>(merged(parseEntries(entries))));
}

namespace {

// The folder is the console user's, and so is every one above it up to the
// home: a link planted at any of them is refused.
Result<std::string> readCache(const std::string& dir) {
  auto folder = openFolderSafely(dir);
  if (!folder) return folder.error();
  return readRegularFile(*folder, kChinaCacheFile, kChinaMaxBody);
}

}  // namespace

void ChinaIPList::loadCacheText(std::string_view text) {
  std::vector<std::string> entries;
  for (const auto& line : splitLines(text))
    if (std::string t = trim(line); isEntryLine(t)) entries.push_back(std::move(t));
  std::vector<inet4Range> ranges = parseEntries(entries);
  // With fewer than kChinaMinEntries (100) networks, an empty text included, the whole cache is
  // set aside for the built-in table rather than mixed with it.
  if (ranges.size() < kChinaMinEntries) ranges = parseEntries(chinaBuiltin());
  ranges_.store(std::make_shared<const std::vector<inet4Range>>(merged(std::move(ranges))));
}

std::optional<Error> ChinaIPList::LoadCache(const std::string& dir) {
  auto text = readCache(dir);
  // A cache that cannot be read still leaves a list in place: the empty text falls back to the
  // built-ins before any error is returned. A missing file is no error.
  loadCacheText(text ? *text : std::string());
  if (!text && text.error().code() != kFileNotFound) return text.error();
  return std::nullopt;
}

Result<void> ChinaIPList::SaveCache(const std::string& dir, std::string_view text) {
  auto folder = openFolderSafely(dir, 0755);  // made when missing, as the configuration file's own save does
  if (!folder) return folder.error();
  return writeFileAtomic(*folder, kChinaCacheFile, text, 0644);
}

std::optional<std::string> ChinaIPList::ParseRemoteList(std::string_view body) {
  std::string text;
  std::vector<inet4Range> ranges;
  size_t start = 0;
  while (start < body.size()) {
    size_t nl = body.find('\n', start);
    size_t end = nl == std::string_view::npos ? body.size() : nl;
    // Lines before the over-long one are kept and still count toward the minimum.
    if (end - start > kChinaMaxLine) break;  // an over-long line ends the list there
    std::string_view line = trimView(body.substr(start, end - start));
    // Every line goes into the returned text trimmed, comments and unparsable lines included, and
    // a line feed is added even to a last line that lacked one.
    text.append(line);
    text += '\n';
    if (isEntryLine(line))
      if (auto r = parseCIDRv4(line)) ranges.push_back(*r);
    start = end + 1;
  }
  // With too few networks the current list stays in place and the caller gets nothing to cache.
  if (ranges.size() < kChinaMinEntries) return std::nullopt;
  ranges_.store(std::make_shared<const std::vector<inet4Range>>(merged(std::move(ranges))));
  return text;
}

// ------------------------------------------------------------ download

namespace {

struct Body {
  std::string data;
  size_t max;
  bool tooLarge = false;
};

size_t appendBody(char* ptr, size_t size, size_t n, void* user) {
  auto* body = static_cast<Body*>(user);
  size_t len = size * n;
  // The limit is on the running total, so a body of exactly max bytes is accepted.
  if (body->data.size() + len > body->max) {
    body->tooLarge = true;
    return 0;  // ends the transfer with CURLE_WRITE_ERROR
  }
  body->data.append(ptr, len);
  return len;
}

void globalInit() {
  static std::once_flag once;
  // curl_global_init must run before any handle is made and must not run concurrently, so it runs
  // once per process.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

Result<ChinaFetchAnswer> fetchChinaList(const ChinaFetch& fetch) {
  globalInit();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> h(curl_easy_init(), curl_easy_cleanup);
  if (!h) return Error("curl: cannot create a request", kChinaBadRequest);
  char errbuf[CURL_ERROR_SIZE] = {};
  Body body{{}, fetch.maxBody};
  CURL* c = h.get();
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_URL, fetch.url.c_str());
  // Both the first request and every redirect are limited to HTTPS.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(fetch.timeout.count()));
  // Keeps libcurl from using signals for its timeout, which it needs when running off the main
  // thread.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, appendBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
  if (!fetch.caFile.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, fetch.caFile.c_str());

  CURLcode rc = curl_easy_perform(c);
  // This is checked before rc because the size cap aborts the transfer with a write error; the
  // check gives that case its own message.
  if (body.tooLarge)
    return Error("get " + fetch.url + ": response body larger than " + std::to_string(fetch.maxBody) + " bytes");
  if (rc != CURLE_OK) {
    std::string detail = errbuf[0] ? std::string(errbuf) : curl_easy_strerror(rc);
    // Only a malformed URL or an unsupported scheme counts as a request that could not be built;
    // every other failure carries code 0.
    bool bad = rc == CURLE_URL_MALFORMAT || rc == CURLE_UNSUPPORTED_PROTOCOL;
    return Error("get " + fetch.url + ": " + detail, bad ? kChinaBadRequest : 0);
  }
  ChinaFetchAnswer answer;
  // Any completed exchange is returned with its status, non-200 included, and the caller decides
  // what to accept.
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &answer.status);
  answer.body = std::move(body.data);
  return answer;
}

void Daemon::refreshChinaIPList() {
  bool connected;
  {
    // The lock is released before the download, which can last up to the timeout.
    std::lock_guard lock(tmu);
    connected = tunConnected;
  }
  // The download must leave through the tunnel, which only holds while its
  // routes are in place.
  if (!connected) {
    log->warn("china ip refresh: tunnel not connected, skipping");
    return;
  }
  ChinaFetch fetch{seams.chinaListURL, seams.chinaListCAFile, seams.chinaListTimeout};
  auto answer = fetchChinaList(fetch);
  if (!answer) {
    bool bad = answer.error().code() == kChinaBadRequest;
    log->warn(bad ? "china ip refresh: request build failed" : "china ip refresh: fetch failed",
              {{"err", answer.error()}});
    return;
  }
  if (answer->status != 200) {
    log->warn("china ip refresh: bad status", {{"code", answer->status}});
    return;
  }
  // A good list is already swapped in here, before the cache write, so a failed save costs only
  // the cache.
  auto text = chinaIPs->ParseRemoteList(answer->body);
  if (!text) {
    log->warn("china ip refresh: parsed list too small");
    return;
  }
  // The cache lives in the configuration file's folder.
  if (auto saved = ChinaIPList::SaveCache(dirName(configPath), *text); !saved)
    log->warn("china ip cache not written", {{"err", saved.error()}});
  log->info("china ip list refreshed", {{"source", fetch.url}});
}

Result<void> Daemon::startChinaRefresh() {
  // One download at a time: requests by the thousand must not each start one.
  if (chinaRefreshing.exchange(true)) return {};
  auto started = tasks.spawn([this] {
    refreshChinaIPList();
    chinaRefreshing = false;
  });
  // When the task cannot be spawned, the flag is cleared here, because the task that would clear
  // it never runs.
  if (!started) chinaRefreshing = false;
  return started;
}

}  // namespace ostrel::daemon
