// Blur and shadow sizes of Qt5Compat.GraphicalEffects for the radii the views
// give. A view's blur or shadow radius is the standard deviation of its
// Gaussian; the effects take a sampling radius instead and derive the
// deviation from it, and sample at most 32 pixels per pass.
#pragma once

#include <QObject>
#include <QtQml/qqmlregistration.h>

namespace ostrel::kit {

class Effects : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON
  Q_PROPERTY(int samples READ samples CONSTANT)

 public:
  using QObject::QObject;

  // The effects' own most; a fixed count also spares shader rebuilds when a
  // radius animates.
  static int samples() { return 32; }
  // DropShadow derives its deviation as (radius + 1) / 3.3333.
  Q_INVOKABLE static qreal shadowRadius(qreal deviation);
  // GaussianBlur takes the deviation itself; 2.5 deviations reach far enough.
  Q_INVOKABLE static qreal blurRadius(qreal deviation) { return 2.5 * deviation; }
};

}  // namespace ostrel::kit
