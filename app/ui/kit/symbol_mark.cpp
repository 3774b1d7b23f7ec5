/*
 * Shows one named symbol as a QML item drawn through Symbols. A new name or size goes through
 * refit, which sets the implicit size to Symbols::box and repaints, while colour and gradient
 * changes only repaint. paint centres the box in the item and fills the symbol flat or, once
 * endColor is valid, with a gradient.
 */
#include "app/ui/kit/symbol_mark.h"

#include <QLinearGradient>

#include "app/ui/kit/symbols.h"

namespace ostrel::kit {

SymbolMark::SymbolMark(QQuickItem* parent) : QQuickPaintedItem(parent) {
  setAntialiasing(true);
  refit();
}

void SymbolMark::setName(const QString& name) {
  if (name == name_) return;
  name_ = name;
  refit();
}

void SymbolMark::setSize(qreal size) {
  if (qFuzzyCompare(size, size_)) return;
  size_ = size;
  refit();
}

void SymbolMark::setColor(const QColor& color) {
  if (color == color_) return;
  color_ = color;
  emit changed();
  update();
}

void SymbolMark::setEndColor(const QColor& color) {
  if (color == endColor_) return;
  endColor_ = color;
  emit changed();
  update();
}

void SymbolMark::setGradientEnd(QPointF end) {
  if (end == gradientEnd_) return;
  gradientEnd_ = end;
  emit changed();
  update();
}

void SymbolMark::refit() {
  const QSizeF box = Symbols::box(name_, size_);
  setImplicitSize(box.width(), box.height());
  emit changed();
  update();
}

void SymbolMark::paint(QPainter* painter) {
  // Centred when the item is given another size than its own.
  const QSizeF box = Symbols::box(name_, size_);
  painter->translate((width() - box.width()) / 2, (height() - box.height()) / 2);
  if (!endColor_.isValid()) {
    Symbols::paint(*painter, name_, size_, color_);
    return;
  }
  // After the translate the gradient runs in box coordinates: with the default end (0, 1) and a 20
  // by 24 box it goes from (0, 0) to (0, 24), top to bottom.
  QLinearGradient gradient(QPointF(0, 0), QPointF(box.width() * gradientEnd_.x(), box.height() * gradientEnd_.y()));
  gradient.setColorAt(0, color_);
  gradient.setColorAt(1, endColor_);
  Symbols::paint(*painter, name_, size_, gradient);
}

}  // namespace ostrel::kit
