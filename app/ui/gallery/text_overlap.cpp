/*
 * Walks a Qt Quick scene for visible text items and runs three layout checks over them. collect()
 * recurses from the page root and, through visibleTexts(), from the window overlay where popups
 * live; place() clips each text's scene rectangle by its clipping ancestors and records the popup
 * it sits in. overlappingTexts() compares pairs on the same layer, cutTexts() reads the items'
 * truncated and mayBeCut properties, and textsBrokenInWords() finds where each text's lines begin
 * and checks whether a wrap fell between two word characters. describe() turns results into
 * readable messages.
 */
#include "app/ui/gallery/text_overlap.h"

#include <QFontMetricsF>
#include <QQuickWindow>
#include <QTextBoundaryFinder>
#include <QTextLayout>
#include <QTextOption>

#include <algorithm>

namespace ostrel::gallery {

namespace {

// Matched by class name through inherits(), so subclasses of the three text types count as well.
bool isText(const QQuickItem* item) {
  return item->inherits("QQuickText") || item->inherits("QQuickTextInput") || item->inherits("QQuickTextEdit");
}

// Seen at all: visible, not faded out, inside every clipping ancestor.
bool place(const QQuickItem* item, QRectF& rect, const QQuickItem*& layer) {
  layer = nullptr;
  // Walks up to the scene root, so the first popup met is the innermost one; an ancestor with
  // opacity at most 0.01 hides the text.
  for (const QQuickItem* i = item; i; i = i->parentItem()) {
    if (!i->isVisible() || i->opacity() <= 0.01) return false;
    if (!layer && i->inherits("QQuickPopupItem")) layer = i;
    // The item's own clip is skipped because rect already is its bounding rectangle; a zero-size
    // clipping ancestor empties rect.
    if (i != item && i->clip()) rect = rect.intersected(i->mapRectToScene(QRectF(0, 0, i->width(), i->height())));
  }
  // At least half a pixel must remain in each direction after clipping for the text to count.
  return rect.width() > 0.5 && rect.height() > 0.5;
}

void collect(QQuickItem* item, std::vector<PlacedText>& out) {
  // An invisible item hides its whole subtree, so there is no need to descend.
  if (!item->isVisible()) return;
  if (isText(item)) {
    const QString text = item->property("text").toString();
    QRectF rect = item->mapRectToScene(item->boundingRect());
    const QQuickItem* layer = nullptr;
    if (!text.trimmed().isEmpty() && place(item, rect, layer)) out.push_back({text, rect, layer, item});
  }
  for (QQuickItem* child : item->childItems()) collect(child, out);
}

// Where the item begins its lines. A TextEdit tells; for a Text, its text is
// laid out again as the item lays it out, in its font, width and wrap mode.
QList<int> lineStarts(const QQuickItem* item, const QString& text) {
  QList<int> starts;
  // Asks the item for each character's rectangle; a new line starts where y rises more than half a
  // pixel above the previous character. One call per character, so cost grows with text length.
  if (item->inherits("QQuickTextEdit")) {
    qreal lastY = -1;
    for (int at = 0; at < text.size(); ++at) {
      QRectF r;
      QMetaObject::invokeMethod(const_cast<QQuickItem*>(item), "positionToRectangle", Q_RETURN_ARG(QRectF, r),
                                Q_ARG(int, at));
      if (at > 0 && r.y() > lastY + 0.5) starts << at;
      lastY = r.y();
    }
    return starts;
  }
  const int wrap = item->property("wrapMode").toInt();
  // A Text that does not wrap, or has no width yet, yields no line starts.
  if (wrap == QTextOption::NoWrap || item->width() <= 0) return starts;
  QTextLayout layout(text, item->property("font").value<QFont>());
  QTextOption option;
  // The item's wrapMode value is used directly as a QTextOption wrap mode, since Qt Quick's Text
  // wrap modes share those values.
  option.setWrapMode(QTextOption::WrapMode(wrap));
  layout.setTextOption(option);
  // Padding narrows the width lines are set in, e.g. a 200-wide item with 8 padding on each side
  // wraps at 184.
  const qreal width = item->width() - item->property("leftPadding").toReal() - item->property("rightPadding").toReal();
  layout.beginLayout();
  for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
    line.setLineWidth(width);
    // The first line begins at 0, which is no break, so only later starts are kept.
    if (line.textStart() > 0) starts << line.textStart();
  }
  layout.endLayout();
  return starts;
}

// Han, Hiragana and Katakana characters may break anywhere, so they never count as word characters
// and a break beside them is not judged.
bool isWordChar(QChar c) {
  if (!c.isLetterOrNumber()) return false;
  const QChar::Script script = c.script();
  return script != QChar::Script_Han && script != QChar::Script_Hiragana && script != QChar::Script_Katakana;
}

// The piece around `at` that has no break opportunity inside, as wide as it
// is set: a line must break inside it only when it is wider than the line.
qreal unbreakableWidth(const QString& text, int at, const QFont& font) {
  // Line boundaries are the break opportunities; the boundaries before and after at enclose the
  // piece that had to stay together. A missing previous boundary (-1) clamps to 0 and a missing
  // next one to the text's end; surrounding spaces are trimmed before measuring.
  QTextBoundaryFinder finder(QTextBoundaryFinder::Line, text);
  finder.setPosition(at);
  const qsizetype begin = std::max<qsizetype>(0, finder.toPreviousBoundary());
  finder.setPosition(at);
  qsizetype end = finder.toNextBoundary();
  if (end < 0) end = text.size();
  return QFontMetricsF(font).horizontalAdvance(text.mid(begin, end - begin).trimmed());
}

bool brokenInAWord(const QQuickItem* item, const QString& text) {
  const QFont font = item->property("font").value<QFont>();
  // A break between two word characters is reported only if its unbreakable piece fits the item's
  // full width. Example: "abcdef" broken after "abc" in a 100-wide item is reported when the piece
  // measures 60, not when it measures 140.
  for (int start : lineStarts(item, text))
    if (start > 0 && start < text.size() && isWordChar(text[start - 1]) && isWordChar(text[start]) &&
        unbreakableWidth(text, start, font) <= item->width())
      return true;
  return false;
}

}  // namespace

std::vector<PlacedText> visibleTexts(QQuickItem* root) {
  std::vector<PlacedText> out;
  // A null root yields no texts.
  if (!root) return out;
  collect(root, out);
  // Popups live under the window's overlay, beside the page.
  if (root->window() && root->window()->contentItem() != root)
    for (QQuickItem* top : root->window()->contentItem()->childItems())
      if (top != root && top->inherits("QQuickOverlay")) collect(top, out);
  return out;
}

std::vector<TextOverlap> overlappingTexts(QQuickItem* root) { return overlappingTexts(visibleTexts(root)); }

std::vector<TextOverlap> overlappingTexts(const std::vector<PlacedText>& texts) {
  std::vector<TextOverlap> out;
  // Every pair is compared once, so work grows with the square of the text count; texts on
  // different layers are never compared.
  for (size_t i = 0; i < texts.size(); ++i)
    for (size_t j = i + 1; j < texts.size(); ++j) {
      if (texts[i].layer != texts[j].layer) continue;
      const QRectF common = texts[i].rect.intersected(texts[j].rect);
      // Glyph boxes of neighbours may touch; a shared sliver is no overlap.
      if (common.width() > 1 && common.height() > 1) out.push_back({texts[i], texts[j]});
    }
  return out;
}

std::vector<PlacedText> cutTexts(QQuickItem* root) { return cutTexts(visibleTexts(root)); }

std::vector<PlacedText> cutTexts(const std::vector<PlacedText>& texts) {
  std::vector<PlacedText> out;
  for (const PlacedText& text : texts)
    if (text.item->property("truncated").toBool() && !text.item->property("mayBeCut").toBool()) out.push_back(text);
  return out;
}

std::vector<PlacedText> textsBrokenInWords(QQuickItem* root) { return textsBrokenInWords(visibleTexts(root)); }

std::vector<PlacedText> textsBrokenInWords(const std::vector<PlacedText>& texts) {
  std::vector<PlacedText> out;
  for (const PlacedText& text : texts)
    if (brokenInAWord(text.item, text.text)) out.push_back(text);
  return out;
}

QString describe(const PlacedText& text) {
  const QRectF& r = text.rect;
  // The text is cut to 60 characters and coordinates rounded to whole pixels, e.g. "OK" (12,40
  // 30x18).
  return QString("\"%1\" (%2,%3 %4x%5)")
      .arg(text.text.left(60))
      .arg(r.x(), 0, 'f', 0)
      .arg(r.y(), 0, 'f', 0)
      .arg(r.width(), 0, 'f', 0)
      .arg(r.height(), 0, 'f', 0);
}

QString describe(const TextOverlap& overlap) {
  return describe(overlap.first) + " overlaps " + describe(overlap.second);
}

}  // namespace ostrel::gallery
