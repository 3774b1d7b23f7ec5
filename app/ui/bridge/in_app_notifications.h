// The app's in-app notifications: a name posted by one part (the menu, the
// delegate, a panel) and observed by another (the delegate, the root view).
// One instance lives as long as the app and is handed to QML.
#pragma once

#include <QObject>
#include <QString>

namespace ostrel::ui {

inline constexpr const char* kShowMainWindow = "OstrelShowMainWindow";
inline constexpr const char* kShowAppRules = "OstrelShowAppRules";

class InAppNotifications : public QObject {
  Q_OBJECT

 public:
  using QObject::QObject;

  // Delivered to every observer at once, on the poster's thread (the main one).
  Q_INVOKABLE void post(const QString& name) { emit posted(name); }

 signals:
  void posted(const QString& name);
};

}  // namespace ostrel::ui
