/*
 * Exposes the store's UI settings to QML. Getters read the store on every call, and setters write
 * only on a real change. A store observer maps each key of interest to its notify signal and
 * delivers it on this object's thread.
 */
#include "app/ui/bridge/ui_settings.h"

#include <QMetaObject>
#include <QPointer>

#include "app/services/app_preferences.h"

namespace ostrel::ui {

UiSettings::UiSettings(app::SettingsStore& store, QObject* parent) : QObject(parent), store_(store) {
  // Every change to any key reaches changed(), which filters the keys.
  subscription_ = store_.observe([this](const std::string& key) { changed(key); });
}

QString UiSettings::uiLanguage() const {
  return QString::fromStdString(store_.string(app::keys::kUILanguage).value_or(""));
}

// Only exactly "zh" gives 1; "zh-Hans" or "" gives 0.
int UiSettings::language() const { return uiLanguage() == QLatin1String("zh") ? 1 : 0; }

QString UiSettings::theme() const {
  return QString::fromStdString(store_.string(app::keys::kUITheme).value_or("system"));
}

// Builds AppPreferences on every read.
int UiSettings::appRulesCount() const { return int(app::AppPreferences(store_).appRules().size()); }

void UiSettings::setUiLanguage(const QString& value) {
  // Writing the same value again would still notify every store observer, hence the comparison.
  if (value != uiLanguage()) store_.setString(app::keys::kUILanguage, value.toStdString());
}

void UiSettings::setTheme(const QString& value) {
  if (value != theme()) store_.setString(app::keys::kUITheme, value.toStdString());
}

// Observers run on the writer's thread; signals go out on ours.
void UiSettings::changed(const std::string& key) {
  void (UiSettings::*signal)() = nullptr;
  if (key == app::keys::kUILanguage)
    signal = &UiSettings::uiLanguageChanged;
  else if (key == app::keys::kUITheme)
    signal = &UiSettings::themeChanged;
  else if (key == app::keys::kAppRulesList)
    signal = &UiSettings::appRulesChanged;
  if (!signal) return;
  // AutoConnection runs the call directly on this object's thread and queues it otherwise. The
  // QPointer skips the signal if this object is deleted before a queued call runs.
  QMetaObject::invokeMethod(this, [self = QPointer(this), signal] {
    if (self) (self->*signal)();
  }, Qt::AutoConnection);
}

}  // namespace ostrel::ui
