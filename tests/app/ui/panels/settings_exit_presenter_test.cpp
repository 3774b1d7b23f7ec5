// The advanced settings and exit gateway panels' rules.
#include <QClipboard>
#include <QGuiApplication>
#include <QTest>
#include <gtest/gtest.h>

#include "app/services/app_preferences.h"
#include "app/ui/kit/app_chrome.h"
#include "app/ui/panels/core/advanced_settings_presenter.h"
#include "app/ui/panels/core/exit_region_presenter.h"
#include "tests/app/ui/panels/panel_test_support.h"

namespace ostrel::ui::panels {
namespace {

using app::ConnectionMode;
using test::PanelWorld;

// The enumerators are handed to setPhase as plain ints, so their order must match the presenter's
// phases: connected is 3 and reconnecting is 4.
enum Phase { disconnected, preparing, startingEngine, connected, reconnecting, stopping, error };

// With the static form, the SOCKS mode gives a URL with the SOCKS port, global TUN lists HTTP and
// then SOCKS, and real TUN names only SOCKS via utun.
TEST(AdvancedSettings, ProxyHintByMode) {
  EXPECT_EQ(AdvancedSettingsPresenter::proxyHint(ConnectionMode::socks, 19999, 19998), "socks5h://127.0.0.1:19999");
  EXPECT_EQ(AdvancedSettingsPresenter::proxyHint(ConnectionMode::globalTun, 19999, 19998),
            QString::fromUtf8("HTTP :19998 · SOCKS :19999"));
  EXPECT_EQ(AdvancedSettingsPresenter::proxyHint(ConnectionMode::realTun, 1080, 8080),
            QString::fromUtf8("TUN · SOCKS :1080 via utun"));
}

// With nothing stored, the hint uses 19999/19998 and writes nothing. In the table, a stored 18088
// is replaced by 19999 in both the hint and the store. A stored 0 or -1 falls back in the hint
// only and stays stored as it was. An HTTP port of -5 falls back to 19998, while 3128 is kept.
TEST(AdvancedSettings, ProxyHintReadsThePortRulesAnewEachTime) {
  PanelWorld world;
  AdvancedSettingsPresenter p;
  p.setServices(world.services.get());
  p.setConnectionMode(int(ConnectionMode::globalTun));
  EXPECT_EQ(p.proxyHint(), QString::fromUtf8("HTTP :19998 · SOCKS :19999"));
  EXPECT_FALSE(world.store.contains(app::keys::kSocksPort));

  struct Case {
    int64_t socks, http;
    const char* hint;
    int64_t storedSocks;
  } cases[] = {
      {18088, 0, "HTTP :19998 · SOCKS :19999", 19999},
      {0, -5, "HTTP :19998 · SOCKS :19999", 0},
      {-1, 3128, "HTTP :3128 · SOCKS :19999", -1},
      {1080, 8080, "HTTP :8080 · SOCKS :1080", 1080},
  };
  for (const auto& c : cases) {
    world.store.setInteger(app::keys::kSocksPort, c.socks);
    world.store.setInteger(app::keys::kHTTPProxyPort, c.http);
    EXPECT_EQ(p.proxyHint(), QString::fromUtf8(c.hint)) << c.socks;
    EXPECT_EQ(world.store.integer(app::keys::kSocksPort), c.storedSocks);
  }
}

// The connecting flag disables all three controls even when disconnected. Connected and
// reconnecting keep DNS enabled but always disable HTTP/2, and reconnecting also disables refresh.
// Exit probing alone disables refresh too.
TEST(AdvancedSettings, EnablementDuringAConnectionChange) {
  struct Case {
    Phase phase;
    bool connecting, isConnected;
    bool dns, http2, refresh;
  } cases[] = {
      {disconnected, false, false, true, true, true},
      {preparing, false, false, false, false, false},
      {startingEngine, false, false, false, false, false},
      {connected, false, true, true, false, true},
      {reconnecting, false, true, true, false, false},
      {stopping, false, false, false, false, false},
      {error, false, false, true, true, true},
      {disconnected, true, false, false, false, false},
  };
  for (const auto& c : cases) {
    AdvancedSettingsPresenter p;
    p.setPhase(c.phase);
    p.setConnecting(c.connecting);
    p.setIsConnected(c.isConnected);
    EXPECT_EQ(p.dnsModeEnabled(), c.dns) << c.phase << c.connecting;
    EXPECT_EQ(p.http2Enabled(), c.http2) << c.phase << c.connecting;
    EXPECT_EQ(p.refreshExitEnabled(), c.refresh) << c.phase << c.connecting;
  }
  AdvancedSettingsPresenter probing;
  probing.setExitProbing(true);
  EXPECT_FALSE(probing.refreshExitEnabled());
}

// Language 1 selects Chinese. Of the DNS titles, only "Custom" is translated and the provider
// names stay as they are.
TEST(AdvancedSettings, ChineseOnlyForExactlyZhAndTechnicalNamesStay) {
  struct Case {
    int language;
    const char* title;
    const char* copy;
    const char* custom;
  } cases[] = {{0, "Advanced", "Copy", "Custom"}, {1, "高级", "复制", "自定义"}};
  for (const auto& c : cases) {
    AdvancedSettingsPresenter p;
    p.setLanguage(c.language);
    EXPECT_EQ(p.title(), QString::fromUtf8(c.title));
    EXPECT_EQ(p.copyTitle(), QString::fromUtf8(c.copy));
    EXPECT_EQ(p.dnsTitles(), (QStringList{"Off", "CF", "AdGuard", "NextDNS", QString::fromUtf8(c.custom)}));
  }
  AdvancedSettingsPresenter zh;
  zh.setLanguage(1);
  EXPECT_EQ(zh.themeTitles(), (QStringList{"跟随系统", "浅色明亮", "暗黑专业"}));
  EXPECT_EQ(zh.excludePlaceholder(), "IP / CIDR / 域名");
}

// Matching is exact and case-sensitive: "Dark", an empty string or an unknown name selects
// "system" with an empty caption.
TEST(AdvancedSettings, ThemeCaptionAndSelectionFollowTheExactStoredText) {
  struct Case {
    const char* stored;
    const char* selection;
    bool caption;
  } cases[] = {{"system", "system", true}, {"light", "light", true}, {"dark", "dark", true},
               {"Dark", "system", false},  {"", "system", false},     {"sepia", "system", false}};
  for (const auto& c : cases) {
    AdvancedSettingsPresenter p;
    p.setTheme(c.stored);
    EXPECT_EQ(p.themeSelection(), c.selection) << c.stored;
    EXPECT_EQ(!p.themeCaption().isEmpty(), c.caption) << c.stored;
  }
  AdvancedSettingsPresenter light;
  light.setTheme("light");
  EXPECT_EQ(light.themeCaption(), "Clean & light frosted glass aesthetic");
}

// Option indexes map to raw values in table order, and an out-of-range option (9) is stored as
// "custom".
TEST(AdvancedSettings, StoresTheDnsModeByRawValue) {
  PanelWorld world;
  AdvancedSettingsPresenter p;
  p.setServices(world.services.get());
  const char* raw[] = {"off", "cloudflare", "adguard", "nextdns", "custom"};
  for (int option = 0; option < 5; ++option) {
    p.storeDnsMode(option);
    EXPECT_EQ(world.store.string(app::keys::kDaemonDNSMode).value_or(""), raw[option]);
  }
  p.storeDnsMode(9);
  EXPECT_EQ(world.store.string(app::keys::kDaemonDNSMode).value_or(""), "custom");
}

// The drafts are trimmed, newlines included, before the blank check.
TEST(AdvancedSettings, ApplyAndAddNeedTextThatIsNotBlank) {
  PanelWorld world;
  world.daemonAnswers = true;
  AdvancedSettingsPresenter p;
  p.setServices(world.services.get());
  p.setDnsProfileDraft(" \n ");
  EXPECT_FALSE(p.nextDNSApplyEnabled());
  p.setDnsProfileDraft(" abc123 ");
  EXPECT_TRUE(p.nextDNSApplyEnabled());

  p.setExcludeDraft("   ");
  // A short wait lets any pending asynchronous check run, so the false result is not just an
  // unfinished check.
  QTest::qWait(20);
  EXPECT_FALSE(p.addEnabled());
  p.setExcludeDraft("10.0.0.0/8");
  EXPECT_TRUE(test::eventually([&] { return p.addEnabled(); }));

  // Once the daemon stops answering, the next draft change turns addEnabled back off.
  world.daemonAnswers = false;
  p.setExcludeDraft("example.com");
  EXPECT_TRUE(test::eventually([&] { return !p.addEnabled(); }));
}

// copiedDuration is cut to 80 ms so the reset fits well inside the 2000 ms wait. No ports are
// stored, so the defaults appear in the hint.
TEST(AdvancedSettings, CopyPutsTheHintOnTheClipboardAndShowsCopiedForAWhile) {
  PanelWorld world;
  AdvancedSettingsPresenter p;
  p.setServices(world.services.get());
  p.setProperty("copiedDuration", 80);
  p.setConnectionMode(int(ConnectionMode::realTun));
  p.copy();
  EXPECT_EQ(QGuiApplication::clipboard()->text(), QString::fromUtf8("TUN · SOCKS :19999 via utun"));
  EXPECT_TRUE(p.copied());
  EXPECT_EQ(p.copyTitle(), "Copied");
  EXPECT_TRUE(test::eventually([&] { return !p.copied(); }, 2000));
  EXPECT_EQ(p.copyTitle(), "Copy");
}

// The tiers are: under 120 ms emerald, 120–249 accent, 250–449 amber, 450 and above coral.
TEST(ExitRegion, TierColoursAtTheirBounds) {
  struct Case {
    int ms;
    QColor colour;
  } cases[] = {{1, kit::AppChrome::emerald()}, {119, kit::AppChrome::emerald()}, {120, kit::AppChrome::accent()},
               {249, kit::AppChrome::accent()}, {250, kit::AppChrome::amber()},  {449, kit::AppChrome::amber()},
               {450, kit::AppChrome::coral()},  {5000, kit::AppChrome::coral()}};
  for (const auto& c : cases) EXPECT_EQ(ExitRegionPresenter::tierColor(c.ms), c.colour) << c.ms;
}

// No value shows a dash, zero or negative shows unreachable, and any positive value shows
// milliseconds. The foreground colour follows the tier, so 87 gets emerald.
TEST(ExitRegion, LatencyBadgeVariants) {
  ExitRegionPresenter p;
  struct Case {
    std::optional<int> rtt;
    LatencyBadge kind;
    const char* text;
  } cases[] = {{std::nullopt, LatencyBadge::none, "—"},
               {0, LatencyBadge::unreachable, "Unreachable"},
               {-1, LatencyBadge::unreachable, "Unreachable"},
               {87, LatencyBadge::latency, "87 ms"},
               {1234, LatencyBadge::latency, "1234 ms"}};
  for (const auto& c : cases) {
    BadgeLook look = p.badge(c.rtt);
    EXPECT_EQ(look.kind, c.kind);
    EXPECT_EQ(look.text, QString::fromUtf8(c.text));
  }
  EXPECT_EQ(p.badge(87).foreground, kit::AppChrome::emerald());
  p.setLanguage(1);
  EXPECT_EQ(p.badge(0).text, "不可达");
  // The "ms" unit and the dash stay the same in Chinese.
  EXPECT_EQ(p.badge(300).text, "300 ms");
  EXPECT_EQ(p.badge(std::nullopt).text, "—");
  // While measuring every badge spins, also one with a value.
  p.setExitLatencyProbing(true);
  EXPECT_EQ(p.badge(87).kind, LatencyBadge::probing);
  EXPECT_EQ(p.badge(87).text, "测速中…");
}

// By default there are two cards, in gateway-list order, with "none" selected at index 0.
// "Fastest" stays disabled until some probe result exists. Gateway 1 then moves the selection off
// the first card, and the probe fills only the second card's badge.
TEST(ExitRegion, CardsFollowTheGatewayListAndTheMap) {
  ExitRegionPresenter p;
  QVariantList cards = p.cards();
  ASSERT_EQ(cards.size(), 2);
  EXPECT_EQ(cards[0].toMap()["id"].toString(), "none");
  EXPECT_TRUE(cards[0].toMap()["selected"].toBool());
  EXPECT_EQ(cards[0].toMap()["badgeKind"].toString(), "none");
  EXPECT_TRUE(p.fastestDisabled());

  QString fremont = QString::fromUtf8(app::rawValue(app::NAT64Gateway::usFremont).data());
  p.setExitProbes({{fremont, 230}});
  p.setNat64Gateway(1);
  cards = p.cards();
  EXPECT_FALSE(cards[0].toMap()["selected"].toBool());
  EXPECT_EQ(cards[0].toMap()["badgeText"].toString(), QString::fromUtf8("—"));
  EXPECT_EQ(cards[1].toMap()["badgeText"].toString(), "230 ms");
  EXPECT_EQ(cards[1].toMap()["title"].toString(), "United States (Fremont)");
  EXPECT_FALSE(p.fastestDisabled());
}

// While probing, the title switches to its busy text, the symbol becomes an invalid variant and
// testAllBusy holds. The footer is static and does not change with the language.
TEST(ExitRegion, HeaderTextsAndTestAllWhileMeasuring) {
  ExitRegionPresenter p;
  EXPECT_EQ(p.title(), "Select WARP Exit Gateway");
  EXPECT_EQ(p.testAllTitle(), "Test All");
  EXPECT_EQ(p.testAllSymbol().toString(), "arrow.triangle.2.circlepath");
  p.setExitLatencyProbing(true);
  EXPECT_EQ(p.testAllTitle(), QString::fromUtf8("Testing…"));
  EXPECT_FALSE(p.testAllSymbol().isValid());
  EXPECT_TRUE(p.testAllBusy());
  p.setLanguage(1);
  EXPECT_EQ(p.title(), "选择 WARP 出口节点");
  EXPECT_EQ(p.fastestTitle(), "选最快");
  EXPECT_EQ(p.testAllTitle(), "测速中…");
  EXPECT_EQ(ExitRegionPresenter::footer(), QString::fromUtf8("Cloudflare Anycast · NAT64 IPv4/IPv6 Dual-Stack"));
}

}  // namespace
}  // namespace ostrel::ui::panels
