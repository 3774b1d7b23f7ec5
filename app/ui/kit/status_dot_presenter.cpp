/*
 * Derives the halo and shadow colours from the dot's colour, with the shadow transparent unless
 * pulsing, and hands out the kit's two easing curves.
 */
#include "app/ui/kit/status_dot_presenter.h"

#include "app/ui/kit/app_chrome.h"
#include "app/ui/kit/motion.h"

namespace ostrel::kit {

QColor StatusDotPresenter::haloColor() const { return withOpacity(color_, 0.3); }
QColor StatusDotPresenter::dotShadowColor() const {
  return pulsing_ ? withOpacity(color_, 0.6) : QColor(Qt::transparent);
}
QEasingCurve StatusDotPresenter::breathCurve() const { return Motion::easeInOut(); }
QEasingCurve StatusDotPresenter::stillCurve() const { return Motion::easeOut(); }

}  // namespace ostrel::kit
