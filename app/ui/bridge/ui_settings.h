// The two settings every view follows, for QML: "ui_language" and
// "ostrel_ui_theme". Writes go to the store; a change made anywhere (a view,
// the menu, another thread) re-renders every view on the main thread.
#pragma once

#include <QObject>
#include <QString>

#include "app/services/settings_store.h"

namespace ostrel::ui {

class UiSettings : public QObject {
  Q_OBJECT
  // The stored text, "" when absent.
  Q_PROPERTY(QString uiLanguage READ uiLanguage WRITE setUiLanguage NOTIFY uiLanguageChanged)
  // AppLanguage in declared order: 1 (Chinese) only for exactly "zh".
  Q_PROPERTY(int language READ language NOTIFY uiLanguageChanged)
  // The stored text, "system" when absent.
  Q_PROPERTY(QString theme READ theme WRITE setTheme NOTIFY themeChanged)
  // The number of stored per-app rules (the presets when none are stored).
  Q_PROPERTY(int appRulesCount READ appRulesCount NOTIFY appRulesChanged)

 public:
  explicit UiSettings(app::SettingsStore& store, QObject* parent = nullptr);

  QString uiLanguage() const;
  int language() const;
  QString theme() const;
  int appRulesCount() const;
  void setUiLanguage(const QString& value);
  void setTheme(const QString& value);

 signals:
  void uiLanguageChanged();
  void themeChanged();
  void appRulesChanged();

 private:
  void changed(const std::string& key);

  app::SettingsStore& store_;
  app::Subscription subscription_;
};

}  // namespace ostrel::ui
