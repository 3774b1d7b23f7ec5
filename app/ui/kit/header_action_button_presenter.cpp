/*
 * Computes the header action button's colours and fonts from its inputs. Each colour getter checks
 * disabled first, then the hover look from hot(), then the prominent accent variant, and otherwise
 * falls back to the plain resting look. Every value depends only on the presenter's fields,
 * including dark_, so QML re-reads them all whenever changed fires.
 */
#include "app/ui/kit/header_action_button_presenter.h"

#include "app/ui/kit/app_chrome.h"
#include "app/ui/kit/app_fonts.h"
#include "app/ui/kit/spinner_presenter.h"
#include "app/ui/kit/symbols.h"
#include "app/ui/kit/system_colors.h"

namespace ostrel::kit {

QString HeaderActionButtonPresenter::iconGlyph() const { return Symbols::glyph(systemImage_.toString()); }
QFont HeaderActionButtonPresenter::iconFont() const { return Symbols::font(9.5); }

QColor HeaderActionButtonPresenter::iconColor() const {
  // An explicit tint, when optionalColor reads one from iconTint_, takes precedence over the
  // prominent and plain colours.
  if (const auto tint = optionalColor(iconTint_)) return *tint;
  return isProminent_ ? AppChrome::accent() : withOpacity(SystemColors::primary(dark_), 0.85);
}

QFont HeaderActionButtonPresenter::titleFont() const {
  return AppFonts::withWeight(AppFonts::text(11, InterWeight::Regular, languageFromInt(language_)), QFont::Medium);
}

QColor HeaderActionButtonPresenter::titleColor() const {
  // Disabled is tested first, so a disabled button greys its title even when it is prominent or
  // under the pointer.
  if (disabled_) return withOpacity(SystemColors::secondary(dark_), 0.4);
  if (isProminent_) return dark_ ? QColor(Qt::white) : AppChrome::accent();
  return hot() ? SystemColors::primary(dark_) : withOpacity(SystemColors::primary(dark_), 0.85);
}

QColor HeaderActionButtonPresenter::fill() const {
  const QColor primary = SystemColors::primary(dark_);
  if (disabled_) return withOpacity(primary, 0.02);
  // Example: a prominent hovered button in dark mode fills with the accent at 0.26 opacity, while
  // a plain hovered one in light mode fills with primary at 0.08.
  if (hot()) return isProminent_ ? withOpacity(AppChrome::accent(), dark_ ? 0.26 : 0.16)
                                 : withOpacity(primary, dark_ ? 0.12 : 0.08);
  if (isProminent_) return withOpacity(AppChrome::accent(), dark_ ? 0.18 : 0.09);
  return dark_ ? AppChrome::darkCardBgSecondary() : withOpacity(primary, 0.04);
}

QColor HeaderActionButtonPresenter::border() const {
  const QColor primary = SystemColors::primary(dark_);
  // A disabled button drops its outline entirely instead of fading it.
  if (disabled_) return Qt::transparent;
  if (hot()) return isProminent_ ? withOpacity(AppChrome::accent(), 0.55) : withOpacity(primary, 0.18);
  if (isProminent_) return withOpacity(AppChrome::accent(), dark_ ? 0.38 : 0.22);
  return dark_ ? AppChrome::darkBorder() : withOpacity(primary, 0.07);
}

qreal HeaderActionButtonPresenter::spinnerSize() const { return SpinnerPresenter::miniSize; }
QColor HeaderActionButtonPresenter::spinnerColor() const { return SystemColors::secondary(dark_); }

}  // namespace ostrel::kit
