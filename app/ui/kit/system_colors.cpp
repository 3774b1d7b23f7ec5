/*
 * Returns each adaptive colour for the scheme chosen by the dark flag: label shades are black or
 * white with each scheme's own alpha, while the window background and orange are opaque RGB pairs.
 */
#include "app/ui/kit/system_colors.h"

namespace ostrel::kit {

namespace {
// Black with lightAlpha in the light scheme, white with darkAlpha in the dark one.
QColor label(bool dark, float lightAlpha, float darkAlpha) {
  return dark ? QColor::fromRgbF(1, 1, 1, darkAlpha) : QColor::fromRgbF(0, 0, 0, lightAlpha);
}
}  // namespace

QColor SystemColors::primary(bool dark) { return label(dark, 0.85f, 0.85f); }
QColor SystemColors::secondary(bool dark) { return label(dark, 0.5f, 0.55f); }
QColor SystemColors::tertiary(bool dark) { return label(dark, 0.26f, 0.25f); }
QColor SystemColors::quaternary(bool dark) { return label(dark, 0.1f, 0.1f); }
QColor SystemColors::separator(bool dark) { return label(dark, 0.1f, 0.1f); }
QColor SystemColors::windowBackground(bool dark) {
  return dark ? QColor::fromRgb(50, 50, 50) : QColor::fromRgb(236, 236, 236);
}
QColor SystemColors::orange(bool dark) {
  return dark ? QColor::fromRgb(255, 159, 10) : QColor::fromRgb(255, 149, 0);
}

}  // namespace ostrel::kit
