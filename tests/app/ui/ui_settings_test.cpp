// The views' settings bridge: reads with their fallbacks, writes into the
// store, and a write from any thread reaches QML as a signal on the main thread.
#include "app/ui/bridge/ui_settings.h"

#include <QCoreApplication>
#include <QSignalSpy>
#include <QThread>

#include <gtest/gtest.h>

#include <thread>

#include "app/services/app_preferences.h"

namespace ostrel::ui {
namespace {

using app::keys::kUILanguage;
using app::keys::kUITheme;

// With nothing stored, the language reads as empty, the theme as system and the language index as
// 0. Only the exact text zh maps to 1, so case or region variants fall back to 0.
TEST(UiSettings, ReadsWithFallbacksAndLanguageRule) {
  app::MemorySettingsStore store;
  UiSettings s(store);
  EXPECT_EQ(s.uiLanguage(), "");
  EXPECT_EQ(s.theme(), "system");
  EXPECT_EQ(s.language(), 0);
  for (auto [text, lang] : {std::pair{"zh", 1}, {"en", 0}, {"ZH", 0}, {"zh-Hans", 0}, {"", 0}}) {
    store.setString(kUILanguage, text);
    EXPECT_EQ(s.language(), lang) << text;
  }
}

TEST(UiSettings, WritesReachTheStoreAndSignalOncePerChange) {
  app::MemorySettingsStore store;
  UiSettings s(store);
  QSignalSpy lang(&s, &UiSettings::uiLanguageChanged), theme(&s, &UiSettings::themeChanged);
  s.setUiLanguage("zh");
  s.setUiLanguage("zh");  // unchanged: no write, no signal
  s.setTheme("dark");
  EXPECT_EQ(store.string(kUILanguage), "zh");
  EXPECT_EQ(store.string(kUITheme), "dark");
  EXPECT_EQ(lang.count(), 1);
  EXPECT_EQ(theme.count(), 1);
  // A change to an unrelated key raises neither signal.
  store.setString("connection_mode", "realTun");
  EXPECT_EQ(lang.count() + theme.count(), 2);
}

TEST(UiSettings, CountsTheStoredRulesAndSignalsTheirChange) {
  app::MemorySettingsStore store;
  UiSettings s(store);
  // The count starts at the presets AppPreferences reports for an empty store. Replacing them with
  // two rules signals once, and a later theme write does not raise that signal again.
  const int presets = int(app::AppPreferences(store).appRules().size());
  EXPECT_EQ(s.appRulesCount(), presets);
  QSignalSpy rules(&s, &UiSettings::appRulesChanged);
  ASSERT_TRUE(app::AppPreferences(store).setAppRules({app::AppRuleItem{}, app::AppRuleItem{}}));
  EXPECT_EQ(rules.count(), 1);
  EXPECT_EQ(s.appRulesCount(), 2);
  store.setString(kUITheme, "dark");
  EXPECT_EQ(rules.count(), 1);
}

TEST(UiSettings, WriteOnAnotherThreadSignalsOnTheMainThread) {
  app::MemorySettingsStore store;
  UiSettings s(store);
  QThread* signalled = nullptr;
  QObject::connect(&s, &UiSettings::themeChanged, [&] { signalled = QThread::currentThread(); });
  // The store is written from a plain std::thread, so the change signal is queued and arrives only
  // once the main thread processes events.
  std::thread([&] { store.setString(kUITheme, "light"); }).join();
  EXPECT_EQ(signalled, nullptr);  // queued, not yet delivered
  QCoreApplication::processEvents();
  EXPECT_EQ(signalled, QThread::currentThread());
  EXPECT_EQ(s.theme(), "light");
}

}  // namespace
}  // namespace ostrel::ui
