// The platform's symbols, by the names the views use, drawn with the Material
// Icons font: one table from symbol name to glyph.
#pragma once

#include <QFont>
#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

namespace ostrel::kit {

class Symbols : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON

 public:
  using QObject::QObject;

  // The glyph that stands for the symbol; "" for a name the table lacks.
  Q_INVOKABLE static QString glyph(const QString& name);
  // The icon font at a symbol size in points (the size of the system font the
  // symbol would be set in).
  Q_INVOKABLE static QFont font(qreal size);
  static bool known(const QString& name) { return !glyph(name).isEmpty(); }
  Q_INVOKABLE static QStringList names();
};

}  // namespace ostrel::kit
