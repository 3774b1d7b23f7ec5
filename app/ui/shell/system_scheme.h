// The desktop's colour scheme. Qt 6.4 cannot ask for it, so it is read from
// the application palette's window colour, which the platform theme sets
// from the desktop's scheme, and followed on every palette change.
#pragma once

#include <QObject>

namespace ostrel::ui {

class UiSettings;

bool desktopIsDark();

// Keeps UiSettings' system scheme in step with the desktop's.
class SystemSchemeWatcher : public QObject {
  Q_OBJECT

 public:
  explicit SystemSchemeWatcher(UiSettings& settings, QObject* parent = nullptr);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  UiSettings& settings_;
};

}  // namespace ostrel::ui
