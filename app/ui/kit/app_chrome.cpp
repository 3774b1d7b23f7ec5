/*
 * Holds the palette's fixed colours as statics built on first use and returned by reference. Also
 * defines the two helpers that QML and the presenters share: opacity scaling, and reading an
 * optional colour from a QVariant.
 */
#include "app/ui/kit/app_chrome.h"

#include "app/ui/kit/system_colors.h"

namespace ostrel::kit {

// Scales alpha rather than replacing it: a colour already at 0.5 given 0.4 ends at 0.2, so fades
// compose with a colour's own translucency.
QColor withOpacity(const QColor& color, qreal opacity) {
  QColor c = color;
  c.setAlphaF(static_cast<float>(color.alphaF() * opacity));
  return c;
}

std::optional<QColor> optionalColor(const QVariant& value) {
  // An unset QVariant and a null one both mean no colour, before any conversion is tried.
  if (!value.isValid() || value.isNull()) return std::nullopt;
  const QColor color = value.value<QColor>();
  // A value that converts to an invalid QColor, such as an unknown colour name, also counts as
  // none.
  if (!color.isValid()) return std::nullopt;
  return color;
}

namespace {
// Function-local statics: built on first use, once, thread-safe.
QColor srgb(float r, float g, float b) { return QColor::fromRgbF(r, g, b, 1.0f); }
QColor white(float alpha) { return QColor::fromRgbF(1.0f, 1.0f, 1.0f, alpha); }
}  // namespace

const QColor& AppChrome::accent() {
  static const QColor c = srgb(0.38f, 0.78f, 1.0f);
  return c;
}
const QColor& AppChrome::accentDeep() {
  static const QColor c = srgb(0.16f, 0.42f, 0.96f);
  return c;
}
const QColor& AppChrome::emerald() {
  static const QColor c = srgb(0.22f, 0.92f, 0.72f);
  return c;
}
const QColor& AppChrome::amber() {
  static const QColor c = srgb(1.0f, 0.74f, 0.32f);
  return c;
}
const QColor& AppChrome::coral() {
  static const QColor c = srgb(1.0f, 0.38f, 0.42f);
  return c;
}
// Computed on every call rather than cached, since it depends on the scheme.
QColor AppChrome::unselectedLabel(bool dark) { return withOpacity(SystemColors::primary(dark), 0.68); }
const QColor& AppChrome::darkWindowBg() {
  static const QColor c = srgb(0.055f, 0.062f, 0.086f);
  return c;
}
const QColor& AppChrome::darkSidebarBg() {
  static const QColor c = srgb(0.043f, 0.047f, 0.07f);
  return c;
}
const QColor& AppChrome::darkCardBg() {
  static const QColor c = srgb(0.09f, 0.1f, 0.138f);
  return c;
}
const QColor& AppChrome::darkCardBgSecondary() {
  static const QColor c = srgb(0.118f, 0.13f, 0.176f);
  return c;
}
const QColor& AppChrome::darkBorder() {
  static const QColor c = white(0.09f);
  return c;
}
const QColor& AppChrome::darkBorderSubtle() {
  static const QColor c = white(0.055f);
  return c;
}

}  // namespace ostrel::kit
