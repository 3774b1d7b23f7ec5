/*
 * Tests the application catalogue: how parseAppBundle falls back for each field, how pathText and
 * pathBytes carry any path bytes through valid UTF-8, how the installed scan walks folders and
 * orders names, how the running scan filters started programs, how bundleOfExecutable finds a
 * bundle, and how icons are loaded and cached. Bundles are built in temporary folders with the
 * probe fixtures, and optionsFor gives each manager an English sort locale and the own identifier
 * "org.ostrel.self".
 */
#include "app/services/app_catalogue.h"

#include <sys/prctl.h>

#include <QImageWriter>
#include <filesystem>
#include <gtest/gtest.h>

#include "app/services/app_preferences.h"
#include "app/services/running_applications.h"
#include "common/process.h"
#include "common/text.h"
#include "probe_fixtures.h"

namespace ostrel::app {
namespace {

using ostrel::testing::makeBundle;
using ostrel::testing::PlistEntries;
using ostrel::testing::TempDir;
using ostrel::testing::writeText;

std::vector<std::string> names(const std::vector<AppBundleInfo>& items) {
  std::vector<std::string> out;
  for (const auto& i : items) out.push_back(i.name);
  return out;
}

// The locale parameter lets a test change the sort order; ownBundleId matches the Self bundle of
// RunningScan, which must be left out.
AppCatalogueOptions optionsFor(std::vector<std::string> folders, QLocale locale = QLocale(QLocale::English, QLocale::UnitedStates)) {
  AppCatalogueOptions o;
  o.installedFolders = std::move(folders);
  o.sortLocale = locale;
  o.ownBundleId = "org.ostrel.self";
  return o;
}

// Expected fallbacks: the name is CFBundleDisplayName, else CFBundleName, else the folder name
// without ".app"; the executable is CFBundleExecutable, else that folder name; a missing
// identifier is "".
TEST(ParseAppBundle, NameIdentifierAndExecutableFallbacks) {
  TempDir dir;
  makeBundle(dir / "Full.app", PlistEntries{{"CFBundleDisplayName", std::string("Full Display")},
                                            {"CFBundleName", std::string("Full")},
                                            {"CFBundleIdentifier", std::string("com.example.full")},
                                            {"CFBundleExecutable", std::string("full-bin")}});
  makeBundle(dir / "NameOnly.app", PlistEntries{{"CFBundleName", std::string("Just A Name")}});
  // A display name that is present but empty is kept as "" rather than replaced by CFBundleName,
  // while the executable still falls back.
  makeBundle(dir / "EmptyDisplay.app", PlistEntries{{"CFBundleDisplayName", std::string("")}, {"CFBundleName", std::string("Hidden")}});
  // Values that are not strings count as absent, so both fields fall back to "WrongType".
  makeBundle(dir / "WrongType.app", PlistEntries{{"CFBundleDisplayName", true}, {"CFBundleExecutable", false}});
  // Only the final ".app" is cut, so the name is "No Plist.v2".
  makeBundle(dir / "No Plist.v2.app", std::nullopt);
  makeBundle(dir / "Binary.app", PlistEntries{{"CFBundleDisplayName", std::string("二进制")}, {"CFBundleIdentifier", std::string("com.example.bin")}}, true);
  writeText(dir / "Garbage.app/Contents/Info.plist", "not a plist at all");
  // A plist nested 100000 levels deep must still give a result, with the fallbacks.
  writeText(dir / "Deep.app/Contents/Info.plist", ostrel::testing::nestedBinaryPlist("Inner", 100000));
  using namespace std::string_literals;
  // The s suffix keeps the embedded NUL in the literal; a string holding NUL is not taken, so the
  // executable falls back to "Evil".
  writeText(dir / "Evil.app/Contents/Info.plist",
            "<plist version=\"1.0\"><dict><key>CFBundleName</key><string>Evil</string>"
            "<key>CFBundleExecutable</key><string>ev\0il</string></dict></plist>"s);
  // The same NUL, inside a UTF-16 string of a binary plist.
  writeText(dir / "Evil Binary.app/Contents/Info.plist",
            ostrel::testing::binaryDictPlist({{ostrel::testing::bplistAscii("CFBundleExecutable"),
                                               ostrel::testing::bplistUtf16(u"ev\0il"s)}}));

  struct Case {
    std::string path;
    AppBundleInfo expected;
  };
  const Case cases[] = {
      {dir / "Full.app", {"Full Display", "com.example.full", "full-bin", dir / "Full.app"}},
      {dir / "NameOnly.app/", {"Just A Name", "", "NameOnly", dir / "NameOnly.app"}},
      {dir / "EmptyDisplay.app", {"", "", "EmptyDisplay", dir / "EmptyDisplay.app"}},
      {dir / "WrongType.app", {"WrongType", "", "WrongType", dir / "WrongType.app"}},
      {dir / "No Plist.v2.app", {"No Plist.v2", "", "No Plist.v2", dir / "No Plist.v2.app"}},
      {dir / "Binary.app", {"二进制", "com.example.bin", "Binary", dir / "Binary.app"}},
      {dir / "Garbage.app", {"Garbage", "", "Garbage", dir / "Garbage.app"}},
      {dir / "Deep.app", {"Deep", "", "Deep", dir / "Deep.app"}},  // nested past any real one
      {dir / "Evil.app", {"Evil", "", "Evil", dir / "Evil.app"}},    // a text holding a NUL
      {dir / "Evil Binary.app", {"Evil Binary", "", "Evil Binary", dir / "Evil Binary.app"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto item = AppRuleManager::parseAppBundle(c.path);
    ASSERT_TRUE(item);
    EXPECT_EQ(*item, c.expected);
  }
  // A regular file named like a bundle and a missing path both give no result.
  writeText(dir / "File.app", "a file, not a bundle");
  EXPECT_FALSE(AppRuleManager::parseAppBundle(dir / "File.app"));
  EXPECT_FALSE(AppRuleManager::parseAppBundle(dir / "Missing.app"));
}

TEST(PathText, ValidTextThatGivesBackEveryPath) {
  // Each row gives a path and whether pathText leaves it unchanged. Invalid UTF-8 always changes,
  // and valid text is kept unless it holds the characters pathText itself uses for bytes, which
  // must change so that pathBytes can still tell them apart.
  const std::pair<std::string, bool> cases[] = {
      // path, unchanged as text
      {"/Applications/Safari.app", true},
      {"/Applications/微信 é.app", true},
      {"/Apps/Caf\xe9.app", false},                      // Latin-1
      {"/Apps/\xff\xfe\xc3", false},                   // no UTF-8 at all, cut short at the end
      {"/Apps/\xed\xa0\x80\xc0\xaf", false},           // a surrogate, an overlong form
      {"/Apps/\xef\x9e\x80 \xef\x9f\xbf.app", false},  // the characters that stand for bytes
      {"/Apps/\xef\x9d\xbf \xef\xa0\x80.app", true},   // their neighbours
      {std::string("/a\0b", 4), true},
  };
  for (const auto& [path, same] : cases) {
    SCOPED_TRACE(goQuote(path));
    // Four rules per path: the text is valid UTF-8, it equals the path exactly when expected,
    // pathBytes gives back the path, and encoding again is stable.
    std::string text = pathText(path);
    EXPECT_TRUE(isValidUtf8(text));
    EXPECT_EQ(text == path, same);
    EXPECT_EQ(pathBytes(text), path);
    EXPECT_EQ(pathText(pathBytes(text)), text);
  }
}

// Neither a file name nor a plist need be UTF-8; the entry is, and it can be
// stored as a rule and read back, with the path's own bytes.
TEST(ParseAppBundle, TextThatIsNotUtf8IsMadeValidAndStoresAsARule) {
  TempDir dir;
  std::string latin = dir / "Caf\xe9.app";
  writeText(latin + "/Contents/Info.plist",
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
            "<key>CFBundleName</key><string>Caf\xe9 Cr\xe8me</string>"
            "<key>CFBundleIdentifier</key><string>com.example.caf\xe9</string>"
            "<key>CFBundleExecutable</key><string>caf\xe9</string></dict></plist>\n");
  std::string bare = dir / "Bare\xff\xfe.app";
  makeBundle(bare, std::nullopt);

  AppRuleManager catalogue(optionsFor({dir.path()}));
  auto items = catalogue.scanInstalledApplications();
  // Items come sorted by name, "Bare" before "Caf"; the bundle without plist takes its name and
  // executable from the folder.
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0], (AppBundleInfo{"Bare\uFFFD\uFFFD", "", "Bare\uFFFD\uFFFD", pathText(bare)}));
  EXPECT_EQ(items[1], (AppBundleInfo{"Caf\uFFFD Cr\uFFFDme", "com.example.caf\uFFFD", "caf\uFFFD", pathText(latin)}));

  MemorySettingsStore store;
  AppPreferences prefs(store);
  std::vector<AppRuleItem> rules;
  for (const auto& item : items) rules.push_back({.name = item.name, .bundleId = item.bundleId,
                                                  .executableName = item.executableName, .appPath = item.appPath});
  ASSERT_TRUE(prefs.setAppRules(rules));
  auto back = prefs.appRules();
  EXPECT_EQ(back, rules);
  ASSERT_EQ(back.size(), 2u);
  // The rule read back still yields the Latin-1 bytes of the original path.
  EXPECT_EQ(pathBytes(back[1].appPath), latin);
}

// Expected walk: plain subfolders at any depth and the suffix in any case. It does not enter an
// .app or .framework, and it skips hidden entries, files named like bundles and symlinks. A
// missing folder is ignored, and Utilities, given again as its own folder, still yields Terminal
// once.
TEST(InstalledScan, WalksFoldersOnceEachWithoutPackageContents) {
  TempDir dir;
  std::string apps = dir / "Applications";
  makeBundle(apps + "/Safari.app", PlistEntries{{"CFBundleName", std::string("Safari")}});
  makeBundle(apps + "/Utilities/Terminal.app", PlistEntries{{"CFBundleName", std::string("Terminal")}});
  makeBundle(apps + "/Games/Deep/Chess.APP", PlistEntries{{"CFBundleName", std::string("Chess")}});
  makeBundle(apps + "/Xcode.app/Contents/Applications/Simulator.app", std::nullopt);  // inside a package
  makeBundle(apps + "/Tools.framework/Helper.app", std::nullopt);                     // inside a package
  makeBundle(apps + "/.Hidden.app", std::nullopt);
  makeBundle(apps + "/.hidden-folder/Secret.app", std::nullopt);
  writeText(apps + "/Broken.APP", "a file named like a bundle");
  std::filesystem::create_directory_symlink(apps + "/Games", apps + "/GamesLink");  // not followed
  makeBundle(dir / "Home Applications/Notes.app", std::nullopt);

  AppRuleManager catalogue(optionsFor({apps, dir / "Missing", apps + "/Utilities", dir / "Home Applications/"}));
  auto items = catalogue.scanInstalledApplications();
  // Xcode appears under its folder name, having no plist, and the results come sorted.
  EXPECT_EQ(names(items), (std::vector<std::string>{"Chess", "Notes", "Safari", "Terminal", "Xcode"}));
  ASSERT_EQ(items.size(), 5u);
  EXPECT_EQ(items[1].appPath, dir / "Home Applications/Notes.app");
  EXPECT_EQ(items[3].appPath, apps + "/Utilities/Terminal.app");
  EXPECT_EQ(items[0].appPath, apps + "/Games/Deep/Chess.APP");
}

// Numbers compare by value and case is ignored: "app 9" before "App 10" before "App 100"; "Äpfel"
// sorts among the A names.
TEST(InstalledScan, LocalizedNumericOrder) {
  TempDir dir;
  const std::vector<std::string> bundles = {"App 10", "app 9", "App 100", "Zebra", "Äpfel", "阿里云", "微信", "Beta 2", "beta 10"};
  for (const auto& b : bundles) makeBundle(dir / (b + ".app"), std::nullopt);

  AppRuleManager english(optionsFor({dir.path()}));
  auto en = names(english.scanInstalledApplications());
  // Only the first seven are pinned; where the Chinese names fall in English order is left open.
  EXPECT_EQ(std::vector<std::string>(en.begin(), en.begin() + 7),
            (std::vector<std::string>{"Äpfel", "app 9", "App 10", "App 100", "Beta 2", "beta 10", "Zebra"}));

  AppRuleManager chinese(optionsFor({dir.path()}, QLocale(QLocale::Chinese, QLocale::China)));
  auto zh = names(chinese.scanInstalledApplications());
  auto pos = [&](const std::string& n) { return std::find(zh.begin(), zh.end(), n) - zh.begin(); };
  EXPECT_LT(pos("阿里云"), pos("微信"));  // pinyin: a before wei
  EXPECT_LT(pos("app 9"), pos("App 10"));
}

// Equal names keep the order of the folders given, b before a, rather than the order of their
// paths.
TEST(InstalledScan, EqualNamesKeepTheOrderFound) {
  TempDir dir;
  makeBundle(dir / "a/Same.app", PlistEntries{{"CFBundleIdentifier", std::string("first")}});
  makeBundle(dir / "b/Same.app", PlistEntries{{"CFBundleIdentifier", std::string("second")}});
  AppRuleManager catalogue(optionsFor({dir / "b", dir / "a"}));
  auto items = catalogue.scanInstalledApplications();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].bundleId, "second");
  EXPECT_EQ(items[1].bundleId, "first");
}

// Programs started from fixture bundles: a copy of sleep as each bundle's executable.
class RunningScan : public ::testing::Test {
 protected:
  // copy_file refuses an existing target, so each name can be bundled only once per test.
  std::string bundle(const std::string& name, const PlistEntries& entries) {
    std::string path = dir / (name + ".app");
    makeBundle(path, entries);
    std::filesystem::copy_file("/bin/sleep", path + "/Contents/MacOS/" + name);
    return path;
  }
  void start(const std::string& bundlePath, const std::string& name) {
    // Each executable is a copy of sleep started with "30", long enough to outlast the scan.
    auto child = Child::spawn(bundlePath + "/Contents/MacOS/" + name, {"30"}, {});
    ASSERT_TRUE(child) << child.error().message();
    children.push_back(std::move(child).value());
  }
  // The scan sees every running program, so only bundles under this test's folder are kept.
  std::vector<AppBundleInfo> mine(const AppRuleManager& catalogue) {
    std::vector<AppBundleInfo> out;
    for (auto& item : catalogue.scanRunningApplications())
      if (item.appPath.starts_with(dir.path())) out.push_back(item);
    return out;
  }

  TempDir dir;
  std::vector<Child> children;
};

// Expected: the LSUIElement agent, the LSBackgroundOnly daemon (the string "1" also counts) and
// the bundle with the own identifier are left out; two instances of Editor give one entry; and
// "Editor 9" sorts before "Editor 10".
TEST_F(RunningScan, RegularApplicationsOtherThanThisOneOnceEach) {
  std::string editor = bundle("Editor", {{"CFBundleName", std::string("Editor 10")}, {"CFBundleIdentifier", std::string("com.example.editor")}});
  std::string viewer = bundle("Viewer", {{"CFBundleName", std::string("Editor 9")}});  // no identifier
  std::string agent = bundle("Agent", {{"CFBundleIdentifier", std::string("com.example.agent")}, {"LSUIElement", true}});
  std::string daemon = bundle("Daemon", {{"LSBackgroundOnly", std::string("1")}});
  std::string self = bundle("Self", {{"CFBundleIdentifier", std::string("org.ostrel.self")}});
  start(editor, "Editor");
  start(editor, "Editor");  // a second instance
  start(viewer, "Viewer");
  start(agent, "Agent");
  start(daemon, "Daemon");
  start(self, "Self");

  AppRuleManager catalogue(optionsFor({dir.path()}));
  auto items = mine(catalogue);
  EXPECT_EQ(names(items), (std::vector<std::string>{"Editor 9", "Editor 10"}));
  // Guards the index when the names check has already failed.
  if (items.size() == 2) {
    EXPECT_EQ(items[1].appPath, editor);
    EXPECT_EQ(items[1].bundleId, "com.example.editor");
    EXPECT_EQ(items[1].executableName, "Editor");
  }
}

// Only an executable directly in Contents/MacOS has a bundle. The innermost .app wins, the suffix
// matches in any case, and anything else gives "".
TEST(RunningApplications, BundleOfExecutable) {
  EXPECT_EQ(bundleOfExecutable("/Applications/Foo.app/Contents/MacOS/Foo"), "/Applications/Foo.app");
  EXPECT_EQ(bundleOfExecutable("/Applications/Foo.APP/Contents/MacOS/bin"), "/Applications/Foo.APP");
  EXPECT_EQ(bundleOfExecutable("/A/Outer.app/Contents/Helpers/Inner.app/Contents/MacOS/x"), "/A/Outer.app/Contents/Helpers/Inner.app");
  EXPECT_EQ(bundleOfExecutable("/Applications/Foo.app/Contents/Resources/tool"), "");
  EXPECT_EQ(bundleOfExecutable("/usr/bin/sleep"), "");
  EXPECT_EQ(bundleOfExecutable(""), "");
}

// ---------------------------------------------------------------- icons

QImage solid(QColor colour, int size) {
  // A square of one colour with an alpha channel.
  QImage image(size, size, QImage::Format_ARGB32);
  image.fill(colour);
  return image;
}

// A 512-pixel icon comes back at kIconSize with its colour.
TEST(Icons, BundleIconScaledDown) {
  TempDir dir;
  makeBundle(dir / "Red.app", PlistEntries{{"CFBundleIconFile", std::string("Red.png")}});
  ASSERT_TRUE(solid(Qt::red, 512).save(QString::fromStdString(dir / "Red.app/Contents/Resources/Red.png")));
  AppRuleManager catalogue(optionsFor({dir.path()}));
  QImage icon = catalogue.icon(*AppRuleManager::parseAppBundle(dir / "Red.app"));
  EXPECT_EQ(icon.size(), QSize(AppRuleManager::kIconSize, AppRuleManager::kIconSize));
  EXPECT_EQ(icon.pixelColor(10, 10), QColor(Qt::red));
}

// A CFBundleIconFile without extension finds AppIcon.icns. The test is skipped where Qt cannot
// write icns.
TEST(Icons, IcnsWithoutExtensionInThePlist) {
  if (!QImageWriter::supportedImageFormats().contains("icns")) GTEST_SKIP() << "no icns image plugin";
  TempDir dir;
  makeBundle(dir / "Blue.app", PlistEntries{{"CFBundleIconFile", std::string("AppIcon")}});
  ASSERT_TRUE(solid(Qt::blue, 64).save(QString::fromStdString(dir / "Blue.app/Contents/Resources/AppIcon.icns"), "icns"));
  AppRuleManager catalogue(optionsFor({dir.path()}));
  QImage icon = catalogue.icon(*AppRuleManager::parseAppBundle(dir / "Blue.app"));
  EXPECT_EQ(icon.pixelColor(32, 32), QColor(Qt::blue));
}

// The generic icon stands in for an empty path, a bundle without icon file and a missing bundle.
// The cache is kept per path, so Green's generic answer stays after the bundle appears, and only a
// fresh manager reads the green image.
TEST(Icons, GenericWhenMissingAndKeptInTheCache) {
  TempDir dir;
  QImage generic = AppRuleManager::genericIcon();
  ASSERT_FALSE(generic.isNull());
  AppRuleManager catalogue(optionsFor({dir.path()}));
  EXPECT_EQ(catalogue.icon(AppBundleInfo{}), generic);  // empty path
  makeBundle(dir / "Plain.app", std::nullopt);
  EXPECT_EQ(catalogue.icon(*AppRuleManager::parseAppBundle(dir / "Plain.app")), generic);  // no icon file

  AppBundleInfo removed{"Green", "", "Green", dir / "Green.app"};
  EXPECT_EQ(catalogue.icon(removed), generic);
  // The application comes back; the cached generic icon stays.
  makeBundle(removed.appPath, PlistEntries{{"CFBundleIconFile", std::string("g.png")}});
  ASSERT_TRUE(solid(Qt::green, 32).save(QString::fromStdString(removed.appPath + "/Contents/Resources/g.png")));
  EXPECT_EQ(catalogue.icon(removed), generic);
  AppRuleManager fresh(optionsFor({dir.path()}));
  EXPECT_EQ(fresh.icon(removed).pixelColor(5, 5), QColor(Qt::green));
}

TEST(Icons, CacheEvictsBeyondItsLimit) {
  TempDir dir;
  makeBundle(dir / "Icon.app", PlistEntries{{"CFBundleIconFile", std::string("i.png")}});
  ASSERT_TRUE(solid(Qt::yellow, 16).save(QString::fromStdString(dir / "Icon.app/Contents/Resources/i.png")));
  AppRuleManager catalogue(optionsFor({dir.path()}));
  AppBundleInfo first{"Icon", "", "Icon", dir / "Icon.app"};
  EXPECT_EQ(catalogue.icon(first).pixelColor(1, 1), QColor(Qt::yellow));
  // Fill the cache with other paths; the first one is pushed out and read again.
  for (int i = 0; i < AppRuleManager::kIconCacheLimit; ++i) catalogue.icon(AppBundleInfo{"x", "", "x", dir / std::to_string(i)});
  std::filesystem::remove_all(first.appPath);
  // The bundle is gone, so the generic icon shows the first icon was read again rather than served
  // from the cache.
  EXPECT_EQ(catalogue.icon(first), AppRuleManager::genericIcon());
}

}  // namespace
}  // namespace ostrel::app
