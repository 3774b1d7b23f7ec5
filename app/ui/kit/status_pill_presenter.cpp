/*
 * Resolves the optional subtitle and badge variants into texts and picks fonts and colours. The
 * fonts are fixed monospaced sizes. The colours follow the dark flag: in dark mode they come from
 * fixed chrome colours, and in light mode from the light primary colour at low opacity.
 */
#include "app/ui/kit/status_pill_presenter.h"

#include "app/ui/kit/app_chrome.h"
#include "app/ui/kit/app_fonts.h"
#include "app/ui/kit/system_colors.h"

namespace ostrel::kit {

namespace {
// undefined and null stand for an absent optional text.
bool present(const QVariant& v) { return v.isValid() && !v.isNull(); }
}  // namespace

// Undefined or null gives an empty string, so showSubtitle is false. An empty string gives the
// same result.
QString StatusPillPresenter::subtitleText() const { return present(subtitle_) ? subtitle_.toString() : QString(); }
// Unlike the subtitle, a badge that is present but empty still shows.
bool StatusPillPresenter::showBadge() const { return present(badge_); }

QFont StatusPillPresenter::titleFont() const { return AppFonts::withWeight(AppFonts::mono(11), QFont::DemiBold); }
QFont StatusPillPresenter::separatorFont() const { return AppFonts::mono(10); }
QFont StatusPillPresenter::subtitleFont() const { return AppFonts::mono(11); }
QFont StatusPillPresenter::badgeFont() const { return AppFonts::withWeight(AppFonts::mono(9.5), QFont::Bold); }

QColor StatusPillPresenter::titleColor() const { return SystemColors::primary(dark_); }
QColor StatusPillPresenter::separatorColor() const { return SystemColors::tertiary(dark_); }
QColor StatusPillPresenter::subtitleColor() const { return SystemColors::secondary(dark_); }
// The badge colour is tinted to 16%.
QColor StatusPillPresenter::badgeFill() const { return withOpacity(badgeColor_, 0.16); }

QColor StatusPillPresenter::background() const {
  return dark_ ? AppChrome::darkCardBg() : withOpacity(SystemColors::primary(false), 0.05);
}

QColor StatusPillPresenter::border() const {
  return dark_ ? AppChrome::darkBorder() : withOpacity(SystemColors::primary(false), 0.08);
}

}  // namespace ostrel::kit
