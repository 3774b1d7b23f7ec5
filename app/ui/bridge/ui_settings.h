// The two settings every view follows, for QML: "ui_language" and
// "ostrel_ui_theme". Writes go to the store; a change made anywhere (a view,
// the menu, another thread) re-renders every view on the main thread.
#pragma once

#include <QObject>
#include <QString>

#include <optional>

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
  // The main window's scheme: "dark" and "light" fix it, every other theme
  // text follows the system's, which the shell reports through setSystemDark.
  Q_PROPERTY(bool dark READ dark NOTIFY darkChanged)

 public:
  explicit UiSettings(app::SettingsStore& store, QObject* parent = nullptr);

  QString uiLanguage() const;
  int language() const;
  QString theme() const;
  void setUiLanguage(const QString& value);
  void setTheme(const QString& value);
  bool dark() const;
  bool systemDark() const { return systemDark_; }
  void setSystemDark(bool dark);
  // true for "dark", false for "light", nothing for every other text.
  static std::optional<bool> preferredDark(const QString& theme);

 signals:
  void uiLanguageChanged();
  void themeChanged();
  void darkChanged();

 private:
  void changed(const std::string& key);

  app::SettingsStore& store_;
  app::Subscription subscription_;
  bool systemDark_ = false;
};

}  // namespace ostrel::ui
