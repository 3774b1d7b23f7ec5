// The desktop's colour scheme. Qt 6.4 cannot ask for it, so it is read from
// the application palette's window colour, which the platform theme sets
// from the desktop's scheme, and followed on every palette change.
#pragma once

#include <QObject>

namespace ostrel::ui {

bool desktopIsDark();

class SystemScheme : public QObject {
  Q_OBJECT

 public:
  explicit SystemScheme(QObject* parent = nullptr);

  bool dark() const { return dark_; }
  void setDark(bool dark);

 signals:
  void changed();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  bool dark_;
};

}  // namespace ostrel::ui
