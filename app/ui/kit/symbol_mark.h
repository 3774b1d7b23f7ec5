// A platform symbol as a QML item, drawn by Symbols::paint in the box a Text
// of the icon font would take, so it stands wherever a glyph stood; composed
// symbols (outlined, half filled, with a mark) can only be drawn this way.
// With an end colour it is painted with a linear gradient itself: an effect
// whose source is a hidden painted item draws nothing on the threaded render
// loop, where the item's texture exists only on the render thread.
#pragma once

#include <QColor>
#include <QPointF>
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
  // When valid, the colour at gradientEnd; `color` is then the colour at the
  // top left of the symbol's box.
  Q_PROPERTY(QColor endColor READ endColor WRITE setEndColor NOTIFY changed)
  // Where the gradient ends, as a fraction of the box: (0, 1) is top to
  // bottom, (1, 1) top leading to bottom trailing.
  Q_PROPERTY(QPointF gradientEnd READ gradientEnd WRITE setGradientEnd NOTIFY changed)

 public:
  explicit SymbolMark(QQuickItem* parent = nullptr);

  QString name() const { return name_; }
  void setName(const QString& name);
  qreal size() const { return size_; }
  void setSize(qreal size);
  QColor color() const { return color_; }
  void setColor(const QColor& color);
  QColor endColor() const { return endColor_; }
  void setEndColor(const QColor& color);
  QPointF gradientEnd() const { return gradientEnd_; }
  void setGradientEnd(QPointF end);

  void paint(QPainter* painter) override;

 signals:
  void changed();

 private:
  void refit();

  QString name_;
  qreal size_ = 12;
  QColor color_ = Qt::black;
  QColor endColor_;
  QPointF gradientEnd_{0, 1};
};

}  // namespace ostrel::kit
