/*
 * Derives the round icon button's colours, help text and upright animation from its inputs,
 * checking disabled before hover in each colour.
 */
#include "app/ui/kit/header_icon_button_presenter.h"

#include "app/ui/kit/app_chrome.h"
#include "app/ui/kit/motion.h"
#include "app/ui/kit/symbols.h"
#include "app/ui/kit/system_colors.h"

namespace ostrel::kit {

QString HeaderIconButtonPresenter::iconGlyph() const { return Symbols::glyph(systemImage_); }
QFont HeaderIconButtonPresenter::iconFont() const { return Symbols::font(iconSize()); }

QColor HeaderIconButtonPresenter::iconColor() const {
  // Disabled is checked first, so a button disabled while under the pointer does not keep the
  // accent, even though its hover state lingers.
  if (disabled_) return withOpacity(SystemColors::secondary(dark_), 0.35);
  if (hovering()) return AppChrome::accent();
  return SystemColors::secondary(dark_);
}

QColor HeaderIconButtonPresenter::fill() const {
  const QColor primary = SystemColors::primary(dark_);
  if (disabled_) return Qt::transparent;
  if (hovering()) return withOpacity(primary, dark_ ? 0.12 : 0.08);
  return dark_ ? AppChrome::darkCardBgSecondary() : withOpacity(primary, 0.045);
}

QColor HeaderIconButtonPresenter::border() const {
  if (disabled_) return Qt::transparent;
  if (hovering()) return withOpacity(AppChrome::accent(), 0.45);
  // The light branch always uses the light primary, because this branch is reached only when dark_
  // is false.
  return dark_ ? AppChrome::darkBorder() : withOpacity(SystemColors::primary(false), 0.07);
}

QString HeaderIconButtonPresenter::helpText() const {
  // An unset or null tooltip gives an empty string, which keeps tooltipVisible false.
  return tooltip_.isValid() && !tooltip_.isNull() ? tooltip_.toString() : QString();
}

int HeaderIconButtonPresenter::uprightDuration() const { return Motion::defaultDuration(); }
QEasingCurve HeaderIconButtonPresenter::uprightCurve() const { return Motion::easeInOut(); }

}  // namespace ostrel::kit
