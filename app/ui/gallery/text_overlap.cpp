#include "app/ui/gallery/text_overlap.h"

#include <QQuickWindow>

namespace ostrel::gallery {

namespace {

bool isText(const QQuickItem* item) {
  return item->inherits("QQuickText") || item->inherits("QQuickTextInput") || item->inherits("QQuickTextEdit");
}

// Seen at all: visible, not faded out, inside every clipping ancestor.
bool place(const QQuickItem* item, QRectF& rect, const QQuickItem*& layer) {
  layer = nullptr;
  for (const QQuickItem* i = item; i; i = i->parentItem()) {
    if (!i->isVisible() || i->opacity() <= 0.01) return false;
    if (!layer && i->inherits("QQuickPopupItem")) layer = i;
    if (i != item && i->clip()) rect = rect.intersected(i->mapRectToScene(QRectF(0, 0, i->width(), i->height())));
  }
  return rect.width() > 0.5 && rect.height() > 0.5;
}

void collect(QQuickItem* item, std::vector<PlacedText>& out) {
  if (!item->isVisible()) return;
  if (isText(item)) {
    const QString text = item->property("text").toString();
    QRectF rect = item->mapRectToScene(item->boundingRect());
    const QQuickItem* layer = nullptr;
    if (!text.trimmed().isEmpty() && place(item, rect, layer)) out.push_back({text, rect, layer});
  }
  for (QQuickItem* child : item->childItems()) collect(child, out);
}

}  // namespace

std::vector<PlacedText> visibleTexts(QQuickItem* root) {
  std::vector<PlacedText> out;
  if (!root) return out;
  collect(root, out);
  // Popups live under the window's overlay, beside the page.
  if (root->window() && root->window()->contentItem() != root)
    for (QQuickItem* top : root->window()->contentItem()->childItems())
      if (top != root && top->inherits("QQuickOverlay")) collect(top, out);
  return out;
}

std::vector<TextOverlap> overlappingTexts(QQuickItem* root) {
  const std::vector<PlacedText> texts = visibleTexts(root);
  std::vector<TextOverlap> out;
  for (size_t i = 0; i < texts.size(); ++i)
    for (size_t j = i + 1; j < texts.size(); ++j) {
      if (texts[i].layer != texts[j].layer) continue;
      const QRectF common = texts[i].rect.intersected(texts[j].rect);
      // Glyph boxes of neighbours may touch; a shared sliver is no overlap.
      if (common.width() > 1 && common.height() > 1) out.push_back({texts[i], texts[j]});
    }
  return out;
}

QString describe(const TextOverlap& overlap) {
  auto rect = [](const QRectF& r) {
    return QString("(%1,%2 %3x%4)").arg(r.x(), 0, 'f', 0).arg(r.y(), 0, 'f', 0).arg(r.width(), 0, 'f', 0).arg(r.height(), 0, 'f', 0);
  };
  return QString("\"%1\" %2 overlaps \"%3\" %4")
      .arg(overlap.first.text.left(60), rect(overlap.first.rect), overlap.second.text.left(60), rect(overlap.second.rect));
}

}  // namespace ostrel::gallery
