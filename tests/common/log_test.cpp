/*
 * Checks the key=value log lines. Each begins with an RFC 3339 time to the millisecond, then level
 * and msg, then the fields in the order given, quoted only when needed. It also pins the time
 * format under two time zones.
 */
#include "common/log.h"

#include <gtest/gtest.h>

#include <regex>

namespace ostrel {
namespace {

TEST(Logger, KeyValueLinesWithQuoting) {
  std::vector<std::string> lines;
  Logger log([&](std::string_view l) { lines.emplace_back(l); });
  log.info("ostreld boot", {{"dns_preference", "cloudflare"}, {"version", "0.3.1"}});
  log.warn("route failed", {{"verb", "add"}, {"gw", ""}, {"err", Error("exit status 1: route: x=y \"q\"")}});
  log.warn("tunnel exited; retrying", {{"err", std::optional<Error>()}, {"in", std::chrono::seconds(2)}, {"gen", 3}});
  ASSERT_EQ(lines.size(), 3u);
  std::regex time(R"(^time=\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(Z|[+-]\d\d:\d\d) )");
  for (const auto& l : lines) EXPECT_TRUE(std::regex_search(l, time)) << l;
  // Drops the time, whose value varies, and keeps everything from level= on.
  auto rest = [](const std::string& l) { return l.substr(l.find(" level=") + 1); };
  EXPECT_EQ(rest(lines[0]), "level=INFO msg=\"ostreld boot\" dns_preference=cloudflare version=0.3.1");
  // An empty text is written as "", and one holding blanks, = or quotes is quoted with its inner
  // quotes escaped; on the next line an empty optional error prints as <nil> and a duration takes
  // Go's form.
  EXPECT_EQ(rest(lines[1]), "level=WARN msg=\"route failed\" verb=add gw=\"\" err=\"exit status 1: route: x=y \\\"q\\\"\"");
  EXPECT_EQ(rest(lines[2]), "level=WARN msg=\"tunnel exited; retrying\" err=<nil> in=2s gen=3");
}

TEST(Logger, TimeCarriesMillisecondsAndOffset) {
  using namespace std::chrono;
  auto t = system_clock::time_point(milliseconds(1'700'000'000'123));
  // tzset makes the C library reread TZ; the unsetenv at the end gives later tests the default
  // zone back.
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(rfc3339Millis(t), "2023-11-14T22:13:20.123Z");
  setenv("TZ", "Asia/Shanghai", 1);
  tzset();
  // A zone at +08:00 puts the same instant eight hours on, with the offset written in place of Z.
  EXPECT_EQ(rfc3339Millis(t), "2023-11-15T06:13:20.123+08:00");
  unsetenv("TZ");
  tzset();
}

}  // namespace
}  // namespace ostrel
