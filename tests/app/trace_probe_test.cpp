/*
 * Checks parseTrace, which turns a page of key=value lines into a TraceProbe, against a table of
 * pages and the fields, fetched flag and health each should yield. It then checks
 * TraceProbe::failure and ok() on their own. Across the table, a probe counts as fetched only when
 * a non-empty ip value was found, and ok() and healthy() are expected to agree on every row.
 */
#include "app/services/trace_probe.h"

#include <gtest/gtest.h>

namespace ostrel::app {
namespace {

// One table row: the page text, then what parseTrace should set. The single ok column is checked
// against both ok() and healthy().
struct TraceCase {
  const char* name;
  std::string page;
  bool fetched;
  std::string ip, loc, colo, warp;
  bool ok;
};

TEST(ParseTrace, Table) {
  const TraceCase cases[] = {
      {"full page", "fl=1\nip=203.0.113.7\nts=1\ncolo=SJC\nloc=US\nwarp=on\n", true, "203.0.113.7", "US", "SJC", "on", true},
      {"warp off", "ip=1.2.3.4\nwarp=off\n", true, "1.2.3.4", "", "", "off", false},
      {"no warp line", "ip=1.2.3.4\nloc=DE\n", true, "1.2.3.4", "DE", "", "", true},
      {"warp in capitals", "ip=1.2.3.4\nwarp=ON\n", true, "1.2.3.4", "", "", "ON", true},
      {"warp plus", "ip=1.2.3.4\nwarp=plus\n", true, "1.2.3.4", "", "", "plus", false},
      {"later ip wins", "ip=1.1.1.1\nip=2.2.2.2\n", true, "2.2.2.2", "", "", "", true},
      {"value keeps later equals", "ip=::1\nloc=a=b=c\n", true, "::1", "a=b=c", "", "", true},
      {"leading equals skipped", "=ip=9.9.9.9\n", true, "9.9.9.9", "", "", "", true},
      {"double equals in value", "ip==5.5.5.5\n", true, "=5.5.5.5", "", "", "", true},
      {"CR LF lines", "ip=1.2.3.4\r\nloc=NL\r\n", true, "1.2.3.4", "NL", "", "", true},
      {"CR only lines", "ip=1.2.3.4\rloc=NL\r", true, "1.2.3.4", "NL", "", "", true},
      {"Unicode breaks", "ip=1.2.3.4\xE2\x80\xA8loc=JP\xC2\x85" "colo=NRT\x0B" "warp=on\x0C", true, "1.2.3.4", "JP", "NRT", "on", true},
      {"keys not trimmed", " ip=1.2.3.4\nip =5.6.7.8\n", false, "", "", "", "", false},
      {"values not trimmed", "ip= 1.2.3.4\n", true, " 1.2.3.4", "", "", "", true},
      {"no ip line", "loc=US\ncolo=SJC\n", false, "", "", "", "", false},
      {"empty ip value", "ip=\nloc=US\n", false, "", "", "", "", false},
      {"empty page", "", false, "", "", "", "", false},
      {"html instead of a page", "<html><body>blocked</body></html>", false, "", "", "", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TraceProbe p = parseTrace(c.page);
    EXPECT_EQ(p.fetched, c.fetched);
    EXPECT_EQ(p.ip, c.ip);
    EXPECT_EQ(p.loc, c.loc);
    EXPECT_EQ(p.colo, c.colo);
    EXPECT_EQ(p.warp, c.warp);
    EXPECT_EQ(p.ok(), c.ok);
    EXPECT_EQ(p.healthy(), c.ok);
    // Every row not fetched (empty page, HTML, no ip, empty ip, untrimmed keys) is expected to
    // carry kEmptyTraceIPError.
    if (c.fetched) EXPECT_FALSE(p.error.has_value());
    else EXPECT_EQ(p.error, kEmptyTraceIPError);
  }
}

TEST(TraceProbe, FailureCarriesOnlyItsError) {
  TraceProbe p = TraceProbe::failure("curl: (7) Failed to connect");
  EXPECT_FALSE(p.fetched);
  EXPECT_FALSE(p.ok());
  EXPECT_TRUE(p.ip.empty() && p.loc.empty() && p.colo.empty() && p.warp.empty());
  EXPECT_EQ(p.error, "curl: (7) Failed to connect");
}

// ok() needs both the fetched flag and a non-empty ip. A default probe is not fetched, so an
// address alone is not enough.
TEST(TraceProbe, OkNeedsFetchedAndAddress) {
  TraceProbe p;
  p.ip = "1.2.3.4";
  EXPECT_FALSE(p.ok());  // not fetched
  p.fetched = true;
  EXPECT_TRUE(p.ok());
  p.ip.clear();
  EXPECT_FALSE(p.ok());
}

}  // namespace
}  // namespace ostrel::app
