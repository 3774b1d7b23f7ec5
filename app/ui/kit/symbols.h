// The platform's symbols, by the names the views use, drawn with the Material
// Icons font: one table from symbol name to glyph. The font has one (filled)
// style, so a symbol that the platform draws outlined, half filled or with a
// mark on a shield is composed from glyphs; such a symbol has no single glyph
// and is drawn with SymbolMark (QML) or paint() (C++).
#pragma once

#include <QBrush>
#include <QColor>
#include <QFont>
#include <QObject>
#include <QPainter>
#include <QSizeF>
#include <QString>
#include <QtQml/qqmlregistration.h>

namespace ostrel::kit {

class Symbols : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON

 public:
  using QObject::QObject;

  // The glyph that stands for the symbol; "" for a composed symbol and for a
  // name the table lacks.
  Q_INVOKABLE static QString glyph(const QString& name);
  // The icon font at a symbol size in points (the size of the system font the
  // symbol would be set in).
  Q_INVOKABLE static QFont font(qreal size);
  static bool known(const QString& name);
  static bool composed(const QString& name);
  Q_INVOKABLE static QStringList names();

  // The box a Text item of the icon font gives the symbol at this size: its
  // advance by the font's line height, in logical pixels.
  static QSizeF box(const QString& name, qreal size);
  // Draws the symbol in that box at the painter's origin. The outlines are
  // cut with composition modes, so the painter's device must hold nothing
  // else yet under the box. A gradient brush is laid out in the box's
  // coordinates.
  static void paint(QPainter& painter, const QString& name, qreal size, const QBrush& brush);
};

}  // namespace ostrel::kit
