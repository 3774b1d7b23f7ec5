#include "app/ui/window/window_style.h"

#include <QFontMetricsF>

#include "app/ui/kit/shape_paths.h"

namespace ostrel::window {

QFont WindowStyle::text(qreal size, kit::AppFonts::InterWeight weight, int language, int applied) {
  return kit::AppFonts::withWeight(kit::AppFonts::text(size, weight, kit::languageFromInt(language)),
                                   static_cast<QFont::Weight>(applied));
}

QFont WindowStyle::mono(qreal size, int weight) {
  return kit::AppFonts::withWeight(kit::AppFonts::mono(size), static_cast<QFont::Weight>(weight));
}

QString WindowStyle::elideMiddle(const QString& text, const QFont& font, qreal width, int lines) {
  const QFontMetricsF metrics(font);
  const qreal room = width * lines;
  if (metrics.horizontalAdvance(text) <= room) return text;
  // Keep a little slack for the width lost at the line breaks.
  return metrics.elidedText(text, Qt::ElideMiddle, room - metrics.averageCharWidth() * lines);
}

QString WindowStyle::roundedRect(qreal width, qreal height, qreal radius) {
  return kit::continuousRoundedRect(width, height, radius);
}

}  // namespace ostrel::window
