/*
 * Derives the card's fill, border and shadow from the scheme and an optional accent border colour.
 */
#include "app/ui/kit/glass_card_presenter.h"

#include "app/ui/kit/app_chrome.h"
#include "app/ui/kit/shape_paths.h"

namespace ostrel::kit {

namespace {
QColor white(qreal alpha) { return QColor::fromRgbF(1, 1, 1, static_cast<float>(alpha)); }
QColor black(qreal alpha) { return QColor::fromRgbF(0, 0, 0, static_cast<float>(alpha)); }
}  // namespace

QString GlassCardPresenter::outlinePath() const {
  return continuousRoundedRect(width_, height_, cornerRadius_, outlineMargin());
}

QColor GlassCardPresenter::fillStart() const { return dark_ ? white(0.055) : white(0.62); }
// The dark gradient runs from faint white to the dark card background at 0.92 opacity.
QColor GlassCardPresenter::fillEnd() const { return dark_ ? withOpacity(AppChrome::darkCardBg(), 0.92) : white(0.62); }

QColor GlassCardPresenter::borderColor() const {
  // A valid accent colour replaces the scheme border. borderWidth then thickens it from 0.8 to
  // 1.2, which also widens outlineMargin.
  if (const auto accent = optionalColor(accentBorder_)) return *accent;
  return dark_ ? white(0.08) : white(0.7);
}

qreal GlassCardPresenter::borderWidth() const { return optionalColor(accentBorder_) ? 1.2 : 0.8; }

QColor GlassCardPresenter::shadowColor() const { return dark_ ? black(0.28) : black(0.05); }

}  // namespace ostrel::kit
