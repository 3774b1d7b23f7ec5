/*
 * Tests the China network list. It covers parsing v4 networks into inclusive host-order ranges and
 * merging them, and accepting a downloaded list only when it holds at least a hundred networks. It
 * also covers a cache file beside the config that loads at boot and falls back to the built-ins,
 * and the refusal of symbolic links on the cache's path. The refresh tests drive the route
 * fixture's daemon through its seams for URL, CA file and timeout, against a local HTTPS peer and
 * a host that never answers, and judge it by its log records and its ranges.
 */
#include "daemon/china_list.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "common/event.h"
#include "common/process.h"
#include "common/unique_fd.h"
#include "daemon/ctl_client.h"
#include "route_fixture.h"
#include "tests/daemon/daemon_process.h"

namespace ostrel::daemon {
namespace {

// Host-order value of a dotted address, so ranges compare as plain numbers.
uint32_t v4(const char* text) { return IpAddress::parse(text)->v4HostOrder(); }
inet4Range range(const char* a, const char* b) { return {v4(a), v4(b)}; }

TEST(ParseCIDRv4, Networks) {
  EXPECT_EQ(parseCIDRv4("27.34.0.0/12"), range("27.32.0.0", "27.47.255.255"));  // host bits cleared
  EXPECT_EQ(parseCIDRv4("10.0.0.0/8"), range("10.0.0.0", "10.255.255.255"));
  EXPECT_EQ(parseCIDRv4("0.0.0.0/0"), range("0.0.0.0", "255.255.255.255"));
  EXPECT_EQ(parseCIDRv4("192.0.2.7/32"), range("192.0.2.7", "192.0.2.7"));
  // Bare addresses, any IPv6 text including a mapped one, lengths past 32, and a blank or empty
  // length are all refused.
  for (const char* bad : {"", "192.0.2.7", "2001:db8::/32", "::ffff:192.0.2.0/120", "192.0.2.0/33", "x/8",
                          "192.0.2.0/", "192.0.2.0/ 24"})
    EXPECT_FALSE(parseCIDRv4(bad)) << bad;
}

TEST(ChinaIPList, MergesOverlappingAndTouchingRanges) {
  struct Case {
    std::vector<std::string> in;
    std::vector<inet4Range> want;
  } cases[] = {
      {{"10.128.0.0/9", "10.0.0.0/9"}, {range("10.0.0.0", "10.255.255.255")}},
      {{"10.0.0.0/8", "10.0.0.0/16"}, {range("10.0.0.0", "10.255.255.255")}},
      {{"10.0.2.0/24", "junk", "10.0.0.0/24"}, {range("10.0.0.0", "10.0.0.255"), range("10.0.2.0", "10.0.2.255")}},
      {{"255.255.255.0/24", "255.255.254.0/24"}, {range("255.255.254.0", "255.255.255.255")}},
      {{}, {}},
  };
  ChinaIPList list;
  for (const auto& c : cases) {
    list.loadFromCIDRs(c.in);
    EXPECT_EQ(*list.ranges(), c.want) << join(c.in, " ");
  }
  // The built-ins: 34 + 2 whole /8s, the 1.0.x.0 and 14.x networks apart,
  // and the 27.x networks (the unaligned one included) as one range.
  list.loadFromCIDRs(chinaBuiltin());
  auto r = *list.ranges();
  EXPECT_NE(std::find(r.begin(), r.end(), range("27.8.0.0", "27.191.255.255")), r.end());
  EXPECT_NE(std::find(r.begin(), r.end(), range("110.0.0.0", "126.255.255.255")), r.end());
}

// n networks 10.a.b.0/24 that neither touch nor overlap, between comments,
// blank lines and stray blanks.
std::string listText(int n) {
  std::string text = "# china networks\n\n";
  for (int i = 0; i < n; ++i) text += "  10." + std::to_string(i / 100) + "." + std::to_string(2 * (i % 100)) + ".0/24\r\n";
  return text + "# end";
}

TEST(ChinaIPList, ParseRemoteListNormalisesAndNeedsAHundredNetworks) {
  ChinaIPList list;
  list.loadFromCIDRs({"1.0.1.0/24"});
  // 99 is one short of the hundred a remote list needs.
  EXPECT_FALSE(list.ParseRemoteList(listText(99)));
  // Lines that merely contain a slash are no networks.
  std::string junk = listText(60);
  for (int i = 0; i < 100; ++i) junk += "\n<a href=\"/x\">" + std::to_string(i) + "</a>";
  EXPECT_FALSE(list.ParseRemoteList(junk));
  EXPECT_EQ(list.ranges()->size(), 1u) << "a refused list changes nothing";

  // On success the list is taken and its text is returned normalised: blanks trimmed, \r\n turned
  // to \n, comments and blank lines kept, and a final newline added.
  auto text = list.ParseRemoteList(listText(100));
  ASSERT_TRUE(text);
  EXPECT_TRUE(text->starts_with("# china networks\n\n10.0.0.0/24\n10.0.2.0/24\n"));
  EXPECT_TRUE(text->ends_with("10.0.198.0/24\n# end\n"));
  EXPECT_EQ(list.ranges()->size(), 100u);

  // A line longer than 1 MiB ends the list where it stands.
  std::string cut = listText(100) + "\n" + std::string(kChinaMaxLine + 1, 'x') + "\n" + "10.9.0.0/24\n";
  text = list.ParseRemoteList(cut);
  ASSERT_TRUE(text);
  EXPECT_TRUE(text->ends_with("# end\n"));
  EXPECT_EQ(list.ranges()->size(), 100u);
}

class ChinaCache : public testing::RouteFixture {
 protected:
  // The cache sits in the config file's folder.
  std::string cachePath() const { return joinPath(dirName(configPath), kChinaCacheFile); }
  void writeCache(const std::string& text) {
    ASSERT_TRUE(mkdirAll(dirName(configPath), 0755).ok());
    ASSERT_TRUE(writeFileAtomic(cachePath(), text, 0644).ok());
  }
  // How many ranges the built-ins merge into, the count every fallback is checked against.
  size_t builtinRanges() {
    ChinaIPList b;
    b.loadFromCIDRs(chinaBuiltin());
    return b.ranges()->size();
  }
};

TEST_F(ChinaCache, LoadCacheFallsBackToTheBuiltIns) {
  ChinaIPList list;
  struct Case {
    std::string text;
    size_t want;
  } cases[] = {
      {"", builtinRanges()},
      {listText(99), builtinRanges()},
      {listText(100), 100},
      {std::string(200, '\n') + listText(40) + std::string(100, 'x') , builtinRanges()},
  };
  // LoadCache is handed the folder, and with no file it leaves the built-ins in place. Each case
  // then overwrites the cache and reloads the same list. The last case has only 40 networks among
  // blank lines and a junk line, so it falls back too.
  list.LoadCache(dirName(configPath));  // no file
  EXPECT_EQ(list.ranges()->size(), builtinRanges());
  for (const auto& c : cases) {
    writeCache(c.text);
    list.LoadCache(dirName(configPath));
    EXPECT_EQ(list.ranges()->size(), c.want);
  }
  // Junk entry lines do not count towards the hundred.
  std::string junk = listText(50);
  for (int i = 0; i < 60; ++i) junk += "\njunk/" + std::to_string(i);
  writeCache(junk);
  list.LoadCache(dirName(configPath));
  EXPECT_EQ(list.ranges()->size(), builtinRanges());
}

// The cache's folder swapped for a link: neither read nor written through it.
TEST_F(ChinaCache, AFolderThatIsALinkIsRefused) {
  writeCache(listText(100));
  const std::string folder = dirName(configPath), elsewhere = folder + ".elsewhere";
  ASSERT_EQ(::rename(folder.c_str(), elsewhere.c_str()), 0);
  ASSERT_EQ(::symlink(elsewhere.c_str(), folder.c_str()), 0);
  ChinaIPList list;
  // LoadCache returns an error when it refuses and none when it loaded, while SaveCache returns a
  // result that is true on success.
  auto unread = list.LoadCache(folder);
  ASSERT_TRUE(unread);
  EXPECT_EQ(unread->message(), "open folder " + folder + ": a symbolic link, refused");
  EXPECT_EQ(list.ranges()->size(), builtinRanges());
  auto saved = ChinaIPList::SaveCache(folder, "# changed\n");
  EXPECT_FALSE(saved);
  // The file behind the link still holds what was first written.
  EXPECT_EQ(readFile(joinPath(elsewhere, kChinaCacheFile)).valueOr(""), listText(100));
  ::unlink(folder.c_str());
  ::rename(elsewhere.c_str(), folder.c_str());
}

// A folder above the cache's swapped for a link: the cache is neither read
// through it nor written, and no folder is made where it points.
TEST_F(ChinaCache, ALinkAboveTheFolderIsRefused) {
  namespace fs = std::filesystem;
  // The link sits at home/Ostrel, one level above the cache folder, and the error names that
  // level, not the cache folder.
  const std::string above = joinPath(dir, "home/Ostrel"), folder = joinPath(above, "daemon");
  const std::string elsewhere = joinPath(dir, "elsewhere");
  fs::create_directories(joinPath(elsewhere, "daemon"));
  ASSERT_TRUE(writeFileAtomic(joinPath(elsewhere, "daemon/china_ip_list.txt"), listText(100), 0644));
  fs::create_directories(joinPath(dir, "home"));
  fs::create_directory_symlink(elsewhere, above);
  ChinaIPList list;
  auto unread = list.LoadCache(folder);
  ASSERT_TRUE(unread);
  EXPECT_EQ(unread->message(), "open folder " + above + ": a symbolic link, refused");
  EXPECT_EQ(list.ranges()->size(), builtinRanges());
  EXPECT_FALSE(ChinaIPList::SaveCache(folder, "# changed\n"));
  EXPECT_EQ(readFile(joinPath(elsewhere, "daemon/china_ip_list.txt")).valueOr(""), listText(100));

  // With the target emptied and locked to its owner, SaveCache must neither write there nor make
  // the missing daemon folder inside it.
  fs::remove_all(elsewhere);
  fs::create_directory(elsewhere);
  fs::permissions(elsewhere, fs::perms::owner_all);  // only root may see it
  EXPECT_FALSE(ChinaIPList::SaveCache(folder, "# changed\n"));
  EXPECT_TRUE(fs::is_empty(elsewhere));
  // With the link gone the path has no folders at all, and SaveCache makes them.
  fs::remove(above);
  ASSERT_TRUE(ChinaIPList::SaveCache(folder, listText(100))) << "missing folders are made";
  EXPECT_FALSE(list.LoadCache(folder));
  EXPECT_EQ(list.ranges()->size(), 100u);
}

// ------------------------------------------------------------ download

// The HTTPS peer: answers from files in its folder, trusted through its own CA.
class ListServer {
 public:
  // Starts the peer with the folder it serves and the place to write its CA, then reads its stdout
  // a byte at a time until a newline, waiting up to 10 s for each byte. The line is taken as two
  // words, the second being the port; anything else leaves port_ at 0, which SetUp refuses.
  explicit ListServer(std::string dir) : dir_(std::move(dir)) {
    Child::Options o;
    o.in = Child::Stream::Pipe;
    o.err = Child::Stream::Inherit;
    auto child = Child::spawn(joinPath(OSTREL_BIN_DIR, "https_list_peer"),
                              {"--dir", dir_, "--ca-out", caFile()}, o);
    if (!child) return;
    child_.emplace(std::move(*child));
    std::string line;
    char c;
    pollfd p{child_->stdoutFd(), POLLIN, 0};
    while (line.find('\n') == std::string::npos && poll(&p, 1, 10000) == 1 && ::read(p.fd, &c, 1) == 1) line += c;
    auto words = fields(line);
    if (words.size() == 2) port_ = static_cast<int>(parseInt(words[1]).value_or(0));
  }
  int port() const { return port_; }
  std::string caFile() const { return joinPath(dir_, "ca.pem"); }
  std::string url(const std::string& name) const {
    return "https://127.0.0.1:" + std::to_string(port_) + "/" + name;
  }
  // A status other than 200 is written to a .status file beside the body.
  void serve(const std::string& name, const std::string& body, int status = 200) {
    ASSERT_TRUE(writeFileAtomic(joinPath(dir_, name), body, 0644).ok());
    if (status != 200) {
      ASSERT_TRUE(writeFileAtomic(joinPath(dir_, name + ".status"), std::to_string(status), 0644).ok());
    }
  }
  // Marks a name with an empty .hang file; the slow fetch uses such a name.
  void hang(const std::string& name) { ASSERT_TRUE(writeFileAtomic(joinPath(dir_, name + ".hang"), "", 0644).ok()); }

 private:
  std::string dir_;
  std::optional<Child> child_;
  int port_ = 0;
};

class ChinaRefresh : public ChinaCache {
 protected:
  // Trust is pointed at the peer's CA, and the tunnel is marked up under tmu, since the refresh
  // skips while it is down, as a later test shows.
  void SetUp() override {
    ChinaCache::SetUp();
    ASSERT_TRUE(mkdirAll(joinPath(dir, "www"), 0755).ok());
    server = std::make_unique<ListServer>(joinPath(dir, "www"));
    ASSERT_NE(server->port(), 0);
    d->seams.chinaListCAFile = server->caFile();
    std::lock_guard lock(d->tmu);
    d->tunConnected = true;
  }
  void TearDown() override {
    server.reset();
    ChinaCache::TearDown();
  }
  // A good list in place: the cache file and the ranges it gave.
  void haveGoodList() {
    writeCache(listText(100));
    d->chinaIPs->LoadCache(dirName(configPath));
  }
  // refreshChinaIPList runs in the calling thread here; each test checks its outcome straight
  // after.
  void refresh(const std::string& name) {
    d->seams.chinaListURL = server->url(name);
    d->refreshChinaIPList();
  }
  // What haveGoodList set up: the cache text, its hundred ranges, and no refreshed record.
  void expectUnchanged() {
    EXPECT_EQ(readFile(cachePath()).valueOr(""), listText(100));
    EXPECT_EQ(d->chinaIPs->ranges()->size(), 100u);
    EXPECT_TRUE(logs.records("INFO", "china ip list refreshed").empty());
  }

  std::unique_ptr<ListServer> server;
};

TEST_F(ChinaRefresh, GoodDownloadReplacesTheListAndTheCache) {
  server->serve("list.txt", listText(150));
  refresh("list.txt");
  auto cache = readFile(cachePath());
  ASSERT_TRUE(cache);
  EXPECT_TRUE(cache->starts_with("# china networks\n\n10.0.0.0/24\n"));
  EXPECT_TRUE(cache->ends_with("\n# end\n"));
  struct stat st{};
  ASSERT_EQ(stat(cachePath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  // 150 ranges, since listText networks never merge.
  EXPECT_EQ(d->chinaIPs->ranges()->size(), 150u);
  auto done = logs.records("INFO", "china ip list refreshed");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_NE(done[0].find("source=" + server->url("list.txt")), std::string::npos);

  // What was cached is what the next boot loads.
  ChinaIPList booted;
  booted.LoadCache(dirName(configPath));
  EXPECT_EQ(*booted.ranges(), *d->chinaIPs->ranges());
}

TEST_F(ChinaRefresh, FailuresChangeNothing) {
  haveGoodList();
  server->serve("gone.txt", listText(150), 404);
  std::string junk = "<html>\n";
  for (int i = 0; i < 300; ++i) junk += "<a href=\"/page/" + std::to_string(i) + "\">x</a>\n";
  server->serve("junk.txt", junk);
  // The body is longer than kChinaMaxBody, so it fails as a fetch and not as a parse.
  server->serve("huge.txt", listText(150) + std::string(kChinaMaxBody, '#'));
  server->hang("slow.txt");

  refresh("gone.txt");
  auto bad = logs.records("WARN", "china ip refresh: bad status");
  ASSERT_EQ(bad.size(), 1u) << join(logs.lines(), "\n");
  EXPECT_NE(bad[0].find("code=404"), std::string::npos);
  refresh("junk.txt");
  EXPECT_EQ(logs.records("WARN", "china ip refresh: parsed list too small").size(), 1u);
  refresh("huge.txt");
  // Shortened so the hanging fetch fails in 300 ms; the huge and slow names account for the two
  // fetch failures.
  d->seams.chinaListTimeout = std::chrono::milliseconds(300);
  refresh("slow.txt");
  EXPECT_EQ(logs.records("WARN", "china ip refresh: fetch failed").size(), 2u) << join(logs.lines(), "\n");
  expectUnchanged();
}

TEST_F(ChinaRefresh, RefusesWhatItShouldNotFetch) {
  haveGoodList();
  server->serve("list.txt", listText(150));
  d->seams.chinaListCAFile.clear();  // the system's store does not know the test CA
  refresh("list.txt");
  EXPECT_EQ(logs.records("WARN", "china ip refresh: fetch failed").size(), 1u);

  d->seams.chinaListCAFile = server->caFile();
  // These are set by hand, as they are not peer URLs; plain http, a file URL and a non-URL each
  // fail as request build failures, before any fetch.
  for (const char* url : {"http://127.0.0.1:1/list.txt", "file:///etc/passwd", "not a url"}) {
    d->seams.chinaListURL = url;
    d->refreshChinaIPList();
  }
  EXPECT_EQ(logs.records("WARN", "china ip refresh: request build failed").size(), 3u) << join(logs.lines(), "\n");

  {
    std::lock_guard lock(d->tmu);
    d->tunConnected = false;
  }
  refresh("list.txt");
  // With the tunnel down the refresh stops before fetching, and the good list stays.
  EXPECT_EQ(logs.records("WARN", "china ip refresh: tunnel not connected, skipping").size(), 1u);
  expectUnchanged();
}

// A list host that takes connections and never says a word: every refresh
// that reaches it hangs in its TLS handshake until the host lets go.
class SilentHost {
 public:
  // Binds loopback on a port the kernel picks, since the address was zeroed; if bind or listen
  // fails, port_ stays 0 and no thread starts.
  SilentHost() {
    listener_ = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(listener_.get(), 1024) != 0)
      return;
    ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // The 10 ms poll lets the loop see stop_ soon; each accepted connection is held open and never
    // written to.
    thread_ = std::thread([this] {
      while (!stop_.signalled()) {
        pollfd p{listener_.get(), POLLIN, 0};
        if (::poll(&p, 1, 10) <= 0) continue;
        UniqueFd c(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        std::lock_guard lock(mu_);
        if (c) held_.push_back(std::move(c));
      }
    });
  }
  // Stops and joins the thread; the held connections close when held_ is destroyed afterwards.
  ~SilentHost() {
    stop_.signal();
    if (thread_.joinable()) thread_.join();
  }
  int port() const { return port_; }
  // Counts dropped connections too, so the total only grows and a drop cannot make a second
  // connection look like the first.
  size_t connections() {
    std::lock_guard lock(mu_);
    return held_.size() + dropped_;
  }
  // Closes every connection: the refreshes waiting on them fail at once.
  void drop() {
    std::lock_guard lock(mu_);
    dropped_ += held_.size();
    held_.clear();
  }

 private:
  UniqueFd listener_;
  int port_ = 0;
  OneShot stop_;
  std::thread thread_;
  std::mutex mu_;
  std::vector<UniqueFd> held_;
  size_t dropped_ = 0;
};

// A thousand requests while a refresh hangs: each is answered as the command
// table has it, and they start no second download; once it has ended, the
// next request starts one.
TEST_F(ChinaCache, RequestsWhileARefreshRunsStartNoOther) {
  SilentHost host;
  ASSERT_NE(host.port(), 0);
  // The refresh goes to the silent host, and with a 60 s timeout only drop can end it within the
  // test.
  d->seams.chinaListURL = "https://127.0.0.1:" + std::to_string(host.port()) + "/china_ip_list.txt";
  d->seams.chinaListTimeout = std::chrono::seconds(60);
  {
    std::lock_guard lock(d->tmu);
    d->tunConnected = true;
  }
  std::thread server([this] { (void)d->Serve(); });
  // Waits up to 2 s, 400 tries of 5 ms, for the control socket to answer a ping.
  for (int i = 0; i < 400 && !dialOnce(d->sock, "ping", {}).ok(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Polls done for up to 10 s in 10 ms steps and returns its last answer.
  auto waitFor = [](auto done) {
    for (int i = 0; i < 1000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return done();
  };

  UniqueFd fd = ostrel::testing::dialUnix(d->sock);
  std::string requests;
  // A thousand commands go in one write on one connection. All must be answered: the first starts
  // the refresh and the rest arrive while it hangs.
  for (int i = 0; i < 1000; ++i) requests += "{\"cmd\":\"chinaip-refresh\"}\n";
  ostrel::testing::sendAll(fd.get(), requests);
  auto replies = ostrel::testing::readLines(fd.get(), 1000);
  ASSERT_EQ(replies.size(), 1000u);
  // Only the first and last replies are checked, and both give the same started message.
  for (const auto& line : {replies.front(), replies.back()}) {
    auto r = nlohmann::json::parse(line);
    EXPECT_EQ(r["ok"], true);
    EXPECT_EQ(r["msg"], "china ip list refresh started");
  }
  ASSERT_TRUE(waitFor([&] { return host.connections() >= 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // room for any second one to arrive
  // Still one connection, so the other 999 commands started no download.
  EXPECT_EQ(host.connections(), 1u);

  host.drop();
  ASSERT_TRUE(waitFor([&] { return !logs.records("WARN", "china ip refresh: fetch failed").empty(); }));
  // The next request is sent only after chinaRefreshing has cleared.
  ASSERT_TRUE(waitFor([&] { return !d->chinaRefreshing.load(); }));
  ostrel::testing::sendAll(fd.get(), "{\"cmd\":\"chinaip-refresh\"}\n");
  ASSERT_EQ(ostrel::testing::readLines(fd.get(), 1).size(), 1u);
  // Two counts the dropped first connection plus the new one.
  EXPECT_TRUE(waitFor([&] { return host.connections() == 2; }));
  host.drop();
  // The client connection is closed and serving stopped before the thread is joined.
  fd.reset();
  d->stopServing();
  server.join();
}

}  // namespace
}  // namespace ostrel::daemon
