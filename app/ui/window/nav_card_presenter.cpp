/*
 * Computes one navigation card's colours and fonts from its three inputs. Active cards take the
 * accent colour, and inactive ones take the system primary or secondary colours at reduced
 * opacity. The dark flag picks a separate opacity for each scheme. For an inactive card the
 * background gradient and stroke are fully transparent, so only active cards get a tinted frame.
 */
#include "app/ui/window/nav_card_presenter.h"

#include "app/ui/kit/app_chrome.h"
#include "app/ui/kit/app_fonts.h"
#include "app/ui/kit/system_colors.h"

namespace ostrel::window {

using kit::AppChrome;
using kit::AppFonts;
using kit::SystemColors;
using kit::withOpacity;

namespace {
const QColor kClear(Qt::transparent);
const QColor kWhite(Qt::white);
}  // namespace

QColor NavCardPresenter::emojiTileFill() const {
  // The only colour getter that ignores active: the emoji tile looks the same on every card.
  return dark_ ? AppChrome::darkCardBgSecondary() : withOpacity(SystemColors::primary(false), 0.04);
}

QColor NavCardPresenter::symbolColor() const {
  if (active_) return AppChrome::accent();
  return withOpacity(SystemColors::primary(dark_), dark_ ? 0.8 : 0.65);
}

QColor NavCardPresenter::symbolTileFill() const {
  if (active_) return withOpacity(AppChrome::accent(), dark_ ? 0.18 : 0.06);
  return dark_ ? withOpacity(kWhite, 0.06) : withOpacity(SystemColors::primary(false), 0.06);
}

QFont NavCardPresenter::titleFont() const {
  // Built as 12-point Medium Inter for the card's language, then re-weighted to Bold when active.
  return AppFonts::withWeight(AppFonts::text(12, AppFonts::InterWeight::Medium, kit::languageFromInt(language_)),
                              active_ ? QFont::Bold : QFont::Medium);
}

QColor NavCardPresenter::titleColor() const {
  if (active_) return dark_ ? kWhite : AppChrome::accent();
  return SystemColors::primary(dark_);
}

QFont NavCardPresenter::subtitleFont() const {
  return AppFonts::text(10, AppFonts::InterWeight::Regular, kit::languageFromInt(language_));
}

QColor NavCardPresenter::subtitleColor() const {
  if (active_) return dark_ ? withOpacity(kWhite, 0.7) : withOpacity(AppChrome::accent(), 0.75);
  return SystemColors::secondary(dark_);
}

// Badge text stays accent while active; badgeFill supplies its tinted background.
QColor NavCardPresenter::badgeColor() const { return active_ ? AppChrome::accent() : SystemColors::secondary(dark_); }

QColor NavCardPresenter::badgeFill() const {
  if (active_) return withOpacity(AppChrome::accent(), dark_ ? 0.2 : 0.06);
  return withOpacity(SystemColors::primary(dark_), dark_ ? 0.08 : 0.06);
}

QColor NavCardPresenter::chevronColor() const {
  return active_ ? AppChrome::accent() : withOpacity(SystemColors::secondary(dark_), 0.35);
}

QColor NavCardPresenter::fillStart() const {
  // The gradient runs from accent to accentDeep and is stronger in dark mode: 22% to 10%, against
  // 14% to 5% in light mode.
  return active_ ? withOpacity(AppChrome::accent(), dark_ ? 0.22 : 0.14) : kClear;
}

QColor NavCardPresenter::fillEnd() const {
  return active_ ? withOpacity(AppChrome::accentDeep(), dark_ ? 0.10 : 0.05) : kClear;
}

QColor NavCardPresenter::stroke() const { return active_ ? withOpacity(AppChrome::accent(), 0.28) : kClear; }

}  // namespace ostrel::window
