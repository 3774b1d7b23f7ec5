// The platform's adaptive colours that the views name besides the palette: the
// label hierarchy, the separator, the window background and the system orange,
// with the values macOS gives them in the light and the dark scheme.
#pragma once

#include <QColor>
#include <QObject>
#include <QtQml/qqmlregistration.h>

namespace ostrel::kit {

class SystemColors : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON

 public:
  using QObject::QObject;

  Q_INVOKABLE static QColor primary(bool dark);
  Q_INVOKABLE static QColor secondary(bool dark);
  Q_INVOKABLE static QColor tertiary(bool dark);
  Q_INVOKABLE static QColor quaternary(bool dark);
  Q_INVOKABLE static QColor separator(bool dark);
  Q_INVOKABLE static QColor windowBackground(bool dark);
  Q_INVOKABLE static QColor orange(bool dark);
};

}  // namespace ostrel::kit
