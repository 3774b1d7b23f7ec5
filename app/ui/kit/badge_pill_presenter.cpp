/*
 * Picks the badge's font and its tint-derived fill and border. The font ends bold in both
 * branches, because withWeight overrides the DemiBold given to system().
 */
#include "app/ui/kit/badge_pill_presenter.h"

#include "app/ui/kit/app_chrome.h"
#include "app/ui/kit/app_fonts.h"

namespace ostrel::kit {

QFont BadgePillPresenter::font() const {
  const QFont base = isMono_ ? AppFonts::mono(size_) : AppFonts::system(size_, QFont::DemiBold);
  return AppFonts::withWeight(base, QFont::Bold);
}

QColor BadgePillPresenter::fill() const { return withOpacity(tint_, dark_ ? 0.16 : 0.1); }
QColor BadgePillPresenter::border() const { return withOpacity(tint_, dark_ ? 0.35 : 0.2); }

}  // namespace ostrel::kit
