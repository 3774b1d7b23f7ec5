/*
 * Tests AppPreferences on top of an in-memory MemorySettingsStore. The tests cover the fallbacks
 * for an empty store, exact-match parsing of stored text, port checks, JSON coding of app rule
 * lists, the default presets and the versioned migration ladder. Each getter reads the store when
 * it is called, so a test can write a key and read the result right away. The last test pins enum
 * case order, raw values and the NAT64 gateway mapping and titles.
 */
#include "app/services/app_preferences.h"

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>

using namespace ostrel::app;

namespace {

// prefs is built over store and reads whatever store holds; store is declared first, so it already
// exists when prefs is built.
class Prefs : public ::testing::Test {
 protected:
  MemorySettingsStore store;
  AppPreferences prefs{store};
};

// Returns a pointer to the first rule with that name, or nullptr if there is none; the pointer
// stays valid only while the vector lives.
const AppRuleItem* findByName(const std::vector<AppRuleItem>& rules, const std::string& name) {
  for (const auto& r : rules)
    if (r.name == name) return &r;
  return nullptr;
}

}  // namespace

TEST_F(Prefs, EmptyStoreGivesEveryFallback) {
  EXPECT_EQ(prefs.connectionMode(), ConnectionMode::socks);
  EXPECT_EQ(prefs.splitTunnelMode(), SplitTunnelMode::full);
  EXPECT_EQ(prefs.daemonDNSMode(), "cloudflare");
  EXPECT_EQ(prefs.daemonDNSDevice(), "Ostrel");
  EXPECT_EQ(prefs.nat64Prefix(), "none");
  EXPECT_TRUE(prefs.chinaDirect());
  EXPECT_EQ(prefs.uiLanguage(), AppLanguage::english);
  EXPECT_EQ(prefs.defaultAppFallback(), AppRuleTarget::direct);
  EXPECT_EQ(prefs.appRules(), AppRuleItem::defaultPresets());
  // With no port stored, the SOCKS port falls back to 19999 and the HTTP port to 19998.
  EXPECT_EQ(prefs.resolvedSocksPort(), 19999);
  EXPECT_EQ(prefs.resolvedHttpProxyPort(), 19998);
  // Reading the rules from an empty store returns the presets without writing them back.
  EXPECT_FALSE(store.contains("app_rules_list"));  // presets are not written back
}

TEST_F(Prefs, TextGettersMatchExactly) {
  struct Case {
    const char* key;
    const char* stored;
    std::function<std::string()> read;
    const char* want;
  };
  // Each enum is read as its raw text, so a single table can cover both the enum getters and the
  // plain string getters.
  auto mode = [&] { return std::string(rawValue(prefs.connectionMode())); };
  auto split = [&] { return std::string(rawValue(prefs.splitTunnelMode())); };
  auto lang = [&] { return std::string(rawValue(prefs.uiLanguage())); };
  auto fallback = [&] { return std::string(rawValue(prefs.defaultAppFallback())); };
  auto dns = [&] { return prefs.daemonDNSMode(); };
  auto device = [&] { return prefs.daemonDNSDevice(); };
  auto nat64 = [&] { return prefs.nat64Prefix(); };
  // Only the exact lower-case raw value is accepted; anything else falls back, so "Real_Tun" reads
  // as socks, and "lan_bypass", which is not a split mode, reads as full. Empty DNS, device and
  // NAT64 values give their defaults, while any other text is returned as stored.
  const Case table[] = {
      {"connection_mode", "real_tun", mode, "real_tun"},
      {"connection_mode", "global_tun", mode, "global_tun"},
      {"connection_mode", "Real_Tun", mode, "socks"},
      {"connection_mode", "", mode, "socks"},
      {"split_tunnel_mode", "auto", split, "auto"},
      {"split_tunnel_mode", "Auto", split, "full"},
      {"split_tunnel_mode", "lan_bypass", split, "full"},
      {"ui_language", "zh", lang, "zh"},
      {"ui_language", "zh-Hans", lang, "en"},
      {"ui_language", "ZH", lang, "en"},
      {"default_app_fallback", "proxy", fallback, "proxy"},
      {"default_app_fallback", "Proxy", fallback, "direct"},
      {"daemon_dns_mode", "", dns, "cloudflare"},
      {"daemon_dns_mode", "quad9", dns, "quad9"},
      {"daemon_dns_mode", "off", dns, "off"},
      {"daemon_dns_device", "", device, "Ostrel"},
      {"daemon_dns_device", "laptop", device, "laptop"},
      {"nat64_prefix", "", nat64, "none"},
      {"nat64_prefix", "64:ff9b::", nat64, "64:ff9b::"},
  };
  for (const auto& c : table) {
    SCOPED_TRACE(std::string(c.key) + "=" + c.stored);
    // The key is removed before each write, so every row starts from the same blank state.
    store.remove(c.key);
    store.setString(c.key, c.stored);
    EXPECT_EQ(c.read(), c.want);
  }
  // The DNS mode getter returned "quad9" above even though the enum rejects it, so the getter does
  // not check the value against the enum.
  EXPECT_FALSE(fromRawValue<DaemonDNSModeOption>("quad9"));
  EXPECT_EQ(fromRawValue<DaemonDNSModeOption>("nextdns"), DaemonDNSModeOption::nextdns);
}

TEST_F(Prefs, ChinaDirectIsTrueOnlyWhenAbsent) {
  store.setBool("china_direct", false);
  EXPECT_FALSE(prefs.chinaDirect());
  store.setBool("china_direct", true);
  EXPECT_TRUE(prefs.chinaDirect());
  // A value that is not a boolean reads as false; only a missing key gives the true default.
  store.setString("china_direct", "nonsense");
  EXPECT_FALSE(prefs.chinaDirect());
}

TEST_F(Prefs, PortRules) {
  struct Case {
    std::optional<int64_t> stored;
    int want;
    std::optional<int64_t> left;
  };
  // The SOCKS port is accepted only in the range 1..65535, and otherwise 19999 is used. Values
  // outside that range stay in the store, but 18088 is rewritten there to 19999, as the left
  // column shows.
  const Case socks[] = {
      {std::nullopt, 19999, std::nullopt},
      {18088, 19999, 19999},
      {0, 19999, 0},
      {-5, 19999, -5},
      {1, 1, 1},
      {1080, 1080, 1080},
      {65535, 65535, 65535},
      {70000, 19999, 70000},
  };
  for (const auto& c : socks) {
    SCOPED_TRACE(c.stored ? std::to_string(*c.stored) : "absent");
    store.remove("socks_port");
    if (c.stored) store.setInteger("socks_port", *c.stored);
    EXPECT_EQ(prefs.resolvedSocksPort(), c.want);
    // left is what the store holds after the read, or nullopt when the key is absent.
    EXPECT_EQ(store.contains("socks_port") ? std::optional(store.integer("socks_port")) : std::nullopt, c.left);
  }
  // The HTTP port uses the same range with a default of 19998, and it accepts 18088 with nothing
  // rewritten.
  const Case http[] = {
      {std::nullopt, 19998, std::nullopt},
      {18088, 18088, 18088},
      {0, 19998, 0},
      {8080, 8080, 8080},
      {65536, 19998, 65536},
  };
  for (const auto& c : http) {
    SCOPED_TRACE(c.stored ? std::to_string(*c.stored) : "absent");
    store.remove("http_proxy_port");
    if (c.stored) store.setInteger("http_proxy_port", *c.stored);
    EXPECT_EQ(prefs.resolvedHttpProxyPort(), c.want);
    EXPECT_EQ(store.contains("http_proxy_port") ? std::optional(store.integer("http_proxy_port")) : std::nullopt,
              c.left);
  }
}

TEST(AppRuleItemCoding, DecodesEachRecordOrFailsTheList) {
  struct Case {
    const char* name;
    const char* json;
    bool decodes;
  };
  // Missing keys and JSON nulls take their defaults, unknown keys such as "extra" are ignored, and
  // a lower-case id is accepted. A single bad record, such as the second record in "no name",
  // fails the whole list, as does a top level that is not an array.
  const Case table[] = {
      {"only name", R"([{"name":"Only"}])", true},
      {"all keys", R"([{"id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","name":"Chrome","bundleId":"com.google.Chrome",
                        "executableName":"Google Chrome","appPath":"/Applications/Google Chrome.app","isEnabled":false,
                        "target":"direct","extra":1}])",
       true},
      {"nulls count as missing", R"([{"name":"x","id":null,"bundleId":null,"isEnabled":null,"target":null}])", true},
      {"lower-case id", R"([{"name":"x","id":"e621e1f8-c36c-495a-93fc-0c247a3e6e5f"}])", true},
      {"empty list", "[]", true},
      {"no name", R"([{"name":"a"},{"bundleId":"b"}])", false},
      {"null name", R"([{"name":null}])", false},
      {"unknown target", R"([{"name":"a","target":"vpn"}])", false},
      {"numeric enabled", R"([{"name":"a","isEnabled":1}])", false},
      {"bad id", R"([{"name":"a","id":"not-a-uuid"}])", false},
      {"number name", R"([{"name":5}])", false},
      {"not a list", R"({"name":"a"})", false},
      {"not json", "[{", false},
  };
  for (const auto& c : table) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decodeAppRules(c.json).ok(), c.decodes);
  }
  auto all = decodeAppRules(table[1].json);
  ASSERT_TRUE(all);
  const AppRuleItem& r = all->at(0);
  // The decoded id is given back in the same upper-case text as the stored value.
  EXPECT_EQ(r.id.text(), "E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
  EXPECT_EQ(r.executableName, "Google Chrome");
  EXPECT_FALSE(r.isEnabled);
  EXPECT_EQ(r.target, AppRuleTarget::direct);
}

TEST_F(Prefs, RuleListDefaultsAndRoundTrip) {
  store.setData("app_rules_list", R"([{"name":"Only"}])");
  auto first = prefs.appRules();
  auto second = prefs.appRules();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].name, "Only");
  EXPECT_EQ(first[0].bundleId, "");
  EXPECT_TRUE(first[0].isEnabled);
  EXPECT_EQ(first[0].target, AppRuleTarget::proxy);
  // A record stored without an id gets a new one at every read until the list is written back.
  EXPECT_NE(first[0].id, second[0].id);  // a new id at every read until written back

  ASSERT_TRUE(prefs.setAppRules(first));
  EXPECT_EQ(prefs.appRules(), first);
  auto stored = nlohmann::json::parse(store.data("app_rules_list")->bytes);
  // All seven fields are written out, defaults included.
  EXPECT_EQ(stored[0].size(), 7u);
  EXPECT_EQ(stored[0]["isEnabled"], true);
  EXPECT_EQ(stored[0]["target"], "proxy");

  // An undecodable list falls back to the presets, and so does a value stored as a string instead
  // of data.
  store.setData("app_rules_list", R"([{"name":"a","target":"vpn"}])");
  EXPECT_EQ(prefs.appRules(), AppRuleItem::defaultPresets());
  store.setString("app_rules_list", R"([{"name":"text, not data"}])");
  EXPECT_EQ(prefs.appRules(), AppRuleItem::defaultPresets());

  AppRuleItem invalid;
  invalid.name = "\xff\xfe";
  // The error names the record's index and field, and the store keeps its earlier string value
  // untouched.
  auto refused = prefs.setAppRules({invalid});  // cannot be encoded: the old value stays
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "app rule 0: \"name\" is not valid UTF-8");
  EXPECT_EQ(store.string("app_rules_list"), R"([{"name":"text, not data"}])");
}

TEST(AppRuleItemPresets, SevenRulesWithStableIds) {
  const auto& presets = AppRuleItem::defaultPresets();
  ASSERT_EQ(presets.size(), 7u);
  const AppRuleItem* code = findByName(presets, "Visual Studio Code");
  ASSERT_TRUE(code);
  EXPECT_EQ(code->bundleId, "com.microsoft.VSCode");
  EXPECT_EQ(code->executableName, "Code");
  EXPECT_EQ(code->appPath, "/Applications/Visual Studio Code.app");
  const AppRuleItem* cursor = findByName(presets, "Cursor");
  ASSERT_TRUE(cursor);
  EXPECT_EQ(cursor->bundleId, "com.todesktop.230313mzl4w4u92");
  EXPECT_TRUE(findByName(presets, "Twitter / X"));
  for (const auto& p : presets) {
    EXPECT_TRUE(p.isEnabled);
    EXPECT_EQ(p.target, AppRuleTarget::proxy);
  }
  // Every call returns the same object, and each preset has its own id.
  EXPECT_EQ(&presets, &AppRuleItem::defaultPresets());
  EXPECT_NE(presets[0].id, presets[1].id);
}

TEST(Migration, LadderFromEveryStartingVersion) {
  struct Case {
    std::optional<int64_t> version;
    bool removesRetired;
    bool fixesSplit;
    bool fixesDNS;
    bool writesRules;
    bool writesHTTP2;
  };
  // Each step of the ladder runs only for versions below its threshold: below 4, the retired key
  // is dropped and lan_bypass becomes full; below 5, an empty DNS mode becomes cloudflare; below
  // 6, the rule data is written; below 7, vadro_prefer_http2 is cleared. An absent or negative
  // version acts like 0, and 7 or above, including 9, is left alone.
  const Case table[] = {
      {std::nullopt, true, true, true, true, true},
      {-1, true, true, true, true, true},
      {0, true, true, true, true, true},
      {3, true, true, true, true, true},
      {4, false, false, true, true, true},
      {5, false, false, false, true, true},
      {6, false, false, false, false, true},
      {7, false, false, false, false, false},
      {9, false, false, false, false, false},
  };
  for (const auto& c : table) {
    SCOPED_TRACE(c.version ? std::to_string(*c.version) : "absent");
    MemorySettingsStore store;
    AppPreferences prefs(store);
    if (c.version) store.setInteger("ostrel_prefs_version", *c.version);
    store.setBool("set_system_socks_proxy", true);
    store.setString("split_tunnel_mode", "lan_bypass");
    store.setString("daemon_dns_mode", "");
    store.setBool("vadro_prefer_http2", true);
    prefs.migrateIfNeeded();
    EXPECT_EQ(store.contains("set_system_socks_proxy"), !c.removesRetired);
    EXPECT_EQ(store.string("split_tunnel_mode"), c.fixesSplit ? "full" : "lan_bypass");
    EXPECT_EQ(store.string("daemon_dns_mode"), c.fixesDNS ? "cloudflare" : "");
    EXPECT_EQ(store.data("app_rules_list").has_value(), c.writesRules);
    EXPECT_EQ(store.boolean("vadro_prefer_http2"), !c.writesHTTP2);
    // The version becomes 7 whenever any step runs; otherwise it keeps its stored value, and an
    // absent version reads as 0.
    int64_t want = c.writesHTTP2 ? 7 : c.version.value_or(0);
    EXPECT_EQ(store.integer("ostrel_prefs_version"), want);
  }
}

TEST(Migration, FreshInstallAndKeptRuleData) {
  MemorySettingsStore store;
  AppPreferences prefs(store);
  prefs.migrateIfNeeded();
  EXPECT_EQ(store.string("split_tunnel_mode"), "full");
  EXPECT_EQ(store.string("daemon_dns_mode"), "cloudflare");
  EXPECT_EQ(prefs.appRules().size(), 7u);
  // Once the migration has written the presets, two reads give equal lists, ids included.
  EXPECT_EQ(prefs.appRules(), prefs.appRules());  // stored ids now persist
  EXPECT_FALSE(store.boolean("vadro_prefer_http2"));
  EXPECT_EQ(store.integer("ostrel_prefs_version"), 7);

  MemorySettingsStore broken;
  AppPreferences brokenPrefs(broken);
  // Rule data that is already present is never replaced, even when it cannot be decoded, and reads
  // still fall back to the presets.
  broken.setData("app_rules_list", "not json");
  brokenPrefs.migrateIfNeeded();
  EXPECT_EQ(broken.data("app_rules_list")->bytes, "not json");
  EXPECT_EQ(brokenPrefs.appRules(), AppRuleItem::defaultPresets());
}

TEST(ModelEnums, CasesRawValuesAndGateways) {
  EXPECT_EQ(allCases<ConnectionMode>().size(), 3u);
  EXPECT_EQ(rawValue(allCases<ConnectionMode>()[1]), "global_tun");
  EXPECT_EQ(rawValue(allCases<DaemonDNSModeOption>()[0]), "off");
  EXPECT_EQ(rawValue(allCases<AppTheme>()[2]), "dark");
  EXPECT_EQ(rawValue(AppLanguage::chinese), "zh");
  EXPECT_EQ(rawValue(AppRuleTarget::proxy), "proxy");
  EXPECT_TRUE(std::string(fremontNAT64Prefix).ends_with("::"));
  EXPECT_EQ(rawValue(NAT64Gateway::usFremont), fremontNAT64Prefix);
  // Only the exact fremontNAT64Prefix maps to usFremont; every other text, including empty, maps
  // to direct.
  for (const char* p : {"none", "", "64:ff9b::", "2602:FC59:B0:64::"})
    EXPECT_EQ(nat64GatewayFrom(p), NAT64Gateway::direct) << p;
  EXPECT_EQ(nat64GatewayFrom(fremontNAT64Prefix), NAT64Gateway::usFremont);
  EXPECT_EQ(title(NAT64Gateway::direct, AppLanguage::english), "Direct Anycast");
  EXPECT_EQ(title(NAT64Gateway::usFremont, AppLanguage::chinese), "美国 (Fremont)");
  EXPECT_EQ(subtitle(NAT64Gateway::direct, AppLanguage::chinese),
            "直连 Cloudflare Anycast · 延迟最低 · 出口取决于路由 · 可观看视频");
  EXPECT_EQ(subtitle(NAT64Gateway::usFremont, AppLanguage::english),
            "ZTVI · Default · DFW · Use Gemini / Antigravity · Not for video");
  EXPECT_EQ(subtitle(NAT64Gateway::usFremont, AppLanguage::chinese),
            "ZTVI · 默认 · DFW · 可用 Gemini / Antigravity · 不要看视频");
}
