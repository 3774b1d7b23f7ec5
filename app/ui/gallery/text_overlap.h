// The gallery's layout check: two visible texts of one page must not overlap.
// A text counts where its laid-out glyphs are (not its whole item), cut by the
// clipping items above it; texts of an open popup are compared only with one
// another, since a popup lies over the page by design.
#pragma once

#include <QQuickItem>
#include <QRectF>
#include <QString>
#include <vector>

namespace ostrel::gallery {

struct PlacedText {
  QString text;
  QRectF rect;           // in scene coordinates
  const QQuickItem* layer;  // the popup it belongs to, or null for the page
};

struct TextOverlap {
  PlacedText first;
  PlacedText second;
};

// Every visible, non-empty text under root.
std::vector<PlacedText> visibleTexts(QQuickItem* root);
std::vector<TextOverlap> overlappingTexts(QQuickItem* root);
QString describe(const TextOverlap& overlap);

}  // namespace ostrel::gallery
