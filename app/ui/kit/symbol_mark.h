// A platform symbol as a QML item, drawn by Symbols::paint in the box a Text
// of the icon font would take, so it stands wherever a glyph stood; composed
// symbols (outlined, half filled, with a mark) can only be drawn this way.
#pragma once

#include <QColor>
#include <QQuickPaintedItem>
#include <QString>
#include <QtQml/qqmlregistration.h>

namespace ostrel::kit {

class SymbolMark : public QQuickPaintedItem {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QString name READ name WRITE setName NOTIFY changed)
  // The symbol's size in points, as the size of the font it would be set in.
  Q_PROPERTY(qreal size READ size WRITE setSize NOTIFY changed)
  Q_PROPERTY(QColor color READ color WRITE setColor NOTIFY changed)

 public:
  explicit SymbolMark(QQuickItem* parent = nullptr);

  QString name() const { return name_; }
  void setName(const QString& name);
  qreal size() const { return size_; }
  void setSize(qreal size);
  QColor color() const { return color_; }
  void setColor(const QColor& color);

  void paint(QPainter* painter) override;

 signals:
  void changed();

 private:
  void refit();

  QString name_;
  qreal size_ = 12;
  QColor color_ = Qt::black;
};

}  // namespace ostrel::kit
