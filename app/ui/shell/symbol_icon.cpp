#include "app/ui/shell/symbol_icon.h"

#include <QPainter>
#include <QPixmap>

#include "app/ui/kit/symbols.h"

namespace ostrel::ui {

QIcon symbolIcon(const QString& name, const QColor& color, int pixelSize) {
  QString glyph = kit::Symbols::glyph(name);
  QIcon icon;
  if (glyph.isEmpty()) return icon;
  for (int scale : {1, 2}) {
    QPixmap pixmap(pixelSize * scale, pixelSize * scale);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::TextAntialiasing);
    QFont font = kit::Symbols::font(pixelSize);
    font.setPixelSize(pixelSize * scale);
    painter.setFont(font);
    painter.setPen(color);
    painter.drawText(pixmap.rect(), Qt::AlignCenter, glyph);
    painter.end();
    icon.addPixmap(pixmap);
  }
  return icon;
}

}  // namespace ostrel::ui
