// The gallery's layout check: two visible texts of one page must not overlap.
// A text counts where its laid-out glyphs are (not its whole item), cut by the
// clipping items above it; texts of an open popup are compared only with one
// another, since a popup lies over the page by design. Nor may a visible text
// be cut short with an ellipsis by its item, or be broken inside a word when
// the word would fit on a line of its own.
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
  const QQuickItem* item;   // the text's own item
};

struct TextOverlap {
  PlacedText first;
  PlacedText second;
};

// Every visible, non-empty text under root.
std::vector<PlacedText> visibleTexts(QQuickItem* root);
std::vector<TextOverlap> overlappingTexts(QQuickItem* root);
// The checks over texts visibleTexts() found: one walk for all of them.
std::vector<TextOverlap> overlappingTexts(const std::vector<PlacedText>& texts);
QString describe(const TextOverlap& overlap);
QString describe(const PlacedText& text);
// Texts that their item elides: a person sees only a part of them. A text
// whose view may cut it (one line, cut at its end) says so with a property
// `mayBeCut` set to true.
std::vector<PlacedText> cutTexts(QQuickItem* root);
std::vector<PlacedText> cutTexts(const std::vector<PlacedText>& texts);
// Texts broken inside a word of a script that separates its words (a line
// begins between two letters or digits) while the word is no wider than the
// line. Scripts written without spaces (Chinese) break between any two
// characters and are not judged here.
std::vector<PlacedText> textsBrokenInWords(QQuickItem* root);
std::vector<PlacedText> textsBrokenInWords(const std::vector<PlacedText>& texts);

}  // namespace ostrel::gallery
