#include "app/ui/window/window_style.h"

#include <QTextBoundaryFinder>
#include <QTextLayout>
#include <QTextOption>

#include "app/ui/kit/shape_paths.h"

namespace ostrel::window {

QFont WindowStyle::text(qreal size, kit::AppFonts::InterWeight weight, int language, int applied) {
  return kit::AppFonts::withWeight(kit::AppFonts::text(size, weight, kit::languageFromInt(language)),
                                   static_cast<QFont::Weight>(applied));
}

QFont WindowStyle::mono(qreal size, int weight) {
  return kit::AppFonts::withWeight(kit::AppFonts::mono(size), static_cast<QFont::Weight>(weight));
}

namespace {

// The lines the text takes in `width`, broken as the detail line breaks it:
// at word boundaries, inside a word only when it is wider than the line.
int linesNeeded(const QString& text, const QFont& font, qreal width) {
  QTextLayout layout(text, font);
  QTextOption option;
  option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  layout.setTextOption(option);
  int lines = 0;
  layout.beginLayout();
  for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
    line.setLineWidth(width);
    ++lines;
  }
  layout.endLayout();
  return lines;
}

// Where each user-perceived character starts, and the text's end.
QList<int> graphemeBounds(const QString& text) {
  QList<int> bounds;
  QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
  for (qsizetype at = 0; at >= 0; at = finder.toNextBoundary()) bounds << int(at);
  return bounds;
}

}  // namespace

QString WindowStyle::elideMiddle(const QString& text, const QFont& font, qreal width, int lines) {
  if (linesNeeded(text, font, width) <= lines) return text;
  const QList<int> bounds = graphemeBounds(text);
  const int count = int(bounds.size()) - 1;
  // The first and the last halves of `kept` characters round an ellipsis.
  auto shortened = [&](int kept) {
    const int head = (kept + 1) / 2;
    const int tail = kept / 2;
    return text.left(bounds[head]) + QChar(0x2026) + text.mid(bounds[count - tail]);
  };
  int fits = 0;
  for (int low = 1, high = count - 1; low <= high;) {
    const int mid = (low + high) / 2;
    if (linesNeeded(shortened(mid), font, width) <= lines) {
      fits = mid;
      low = mid + 1;
    } else {
      high = mid - 1;
    }
  }
  return shortened(fits);
}

QString WindowStyle::roundedRect(qreal width, qreal height, qreal radius) {
  return kit::continuousRoundedRect(width, height, radius);
}

}  // namespace ostrel::window
