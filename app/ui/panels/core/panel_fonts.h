// The panels' fonts where a weight is applied on top of the kit's choice
// (the kit's text font at one weight, then bold), for QML.
#pragma once

#include <QFont>
#include <QObject>
#include <QtQml/qqmlregistration.h>

namespace ostrel::ui::panels {

class PanelFonts : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON

 public:
  using QObject::QObject;

  // AppFonts' text(size, weight, language), then `then` (a QFont weight; 0 keeps it).
  Q_INVOKABLE static QFont text(qreal size, int interWeight, int language, int then = 0);
  Q_INVOKABLE static QFont mono(qreal size, int then = 0);
};

}  // namespace ostrel::ui::panels
