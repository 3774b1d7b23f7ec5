// The timing curves of the views' animations: SwiftUI's ease curves as cubic
// Béziers and springs from response and damping fraction (see Spring).
#pragma once

#include <QEasingCurve>
#include <QObject>
#include <QtQml/qqmlregistration.h>

namespace ostrel::kit {

class Motion : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON
  Q_PROPERTY(QEasingCurve easeInOut READ easeInOut CONSTANT)
  Q_PROPERTY(QEasingCurve easeOut READ easeOut CONSTANT)
  Q_PROPERTY(QEasingCurve easeIn READ easeIn CONSTANT)
  Q_PROPERTY(QEasingCurve linear READ linear CONSTANT)
  // SwiftUI's default animation, where a view asks for no particular one.
  Q_PROPERTY(int defaultDuration READ defaultDuration CONSTANT)

 public:
  using QObject::QObject;

  static QEasingCurve easeInOut();
  static QEasingCurve easeOut();
  static QEasingCurve easeIn();
  static QEasingCurve linear() { return QEasingCurve(QEasingCurve::Linear); }
  static int defaultDuration() { return 350; }
  Q_INVOKABLE static QEasingCurve spring(double response, double dampingFraction);
  Q_INVOKABLE static int springDuration(double response, double dampingFraction);
};

}  // namespace ostrel::kit
