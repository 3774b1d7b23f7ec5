/*
 * Makes one QIcon holding two pixmaps, pixelSize and twice that on a side, each with the glyph
 * centred in a transparent square, so Qt can pick the pixmap that fits the screen's scale.
 */
#include "app/ui/shell/symbol_icon.h"

#include <QPainter>
#include <QPixmap>

#include "app/ui/kit/symbols.h"

namespace ostrel::ui {

QIcon symbolIcon(const QString& name, const QColor& color, int pixelSize) {
  QIcon icon;
  if (!kit::Symbols::known(name)) return icon;
  const QSizeF box = kit::Symbols::box(name, pixelSize);
  for (int scale : {1, 2}) {
    QPixmap pixmap(pixelSize * scale, pixelSize * scale);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.scale(scale, scale);
    // The scale comes first, so the offset is in logical units: pixelSize 16 with a 12 by 14 box
    // moves by (2, 1) in both pixmaps.
    painter.translate((pixelSize - box.width()) / 2, (pixelSize - box.height()) / 2);
    kit::Symbols::paint(painter, name, pixelSize, color);
    painter.end();
    icon.addPixmap(pixmap);
  }
  return icon;
}

}  // namespace ostrel::ui
