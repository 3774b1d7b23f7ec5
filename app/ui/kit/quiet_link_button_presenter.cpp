#include "app/ui/kit/quiet_link_button_presenter.h"

#include "app/ui/kit/app_chrome.h"
#include "app/ui/kit/app_fonts.h"
#include "app/ui/kit/symbols.h"
#include "app/ui/kit/system_colors.h"

namespace ostrel::kit {

QString QuietLinkButtonPresenter::iconGlyph() const { return Symbols::glyph(systemImage_.toString()); }
QFont QuietLinkButtonPresenter::iconFont() const { return Symbols::font(10.5); }

QFont QuietLinkButtonPresenter::titleFont() const {
  return AppFonts::withTracking(AppFonts::text(11.5, InterWeight::Regular, languageFromInt(language_)), 0);
}

// Disabled wins over hovered, so a control disabled under the pointer greys at once.
QColor QuietLinkButtonPresenter::foreground() const {
  if (disabled_) return withOpacity(SystemColors::secondary(dark_), 0.4);
  if (hovering()) return AppChrome::accent();
  return SystemColors::secondary(dark_);
}

}  // namespace ostrel::kit
