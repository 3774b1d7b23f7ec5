/*
 * Builds the kit's text and mono fonts for QML and can then apply a QFont weight on top; a weight
 * of 0 returns the kit's font unchanged.
 */
#include "app/ui/panels/core/panel_fonts.h"

#include "app/ui/kit/app_fonts.h"

namespace ostrel::ui::panels {

using kit::AppFonts;

QFont PanelFonts::text(qreal size, int interWeight, int language, int then) {
  QFont font = AppFonts::text(size, AppFonts::InterWeight(interWeight), language);
  return then ? AppFonts::withWeight(font, QFont::Weight(then)) : font;
}

QFont PanelFonts::mono(qreal size, int then) {
  QFont font = AppFonts::mono(size);
  return then ? AppFonts::withWeight(font, QFont::Weight(then)) : font;
}

}  // namespace ostrel::ui::panels
