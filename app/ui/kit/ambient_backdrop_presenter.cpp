/*
 * Derives the backdrop's colours from the scheme and the connection phase. The base is the dark
 * window colour or the light system window background. The top-left glow takes the phase tint at
 * 0.2 opacity in dark and 0.12 in light, while the bottom-right glow keeps the deep accent in
 * every phase.
 */
#include "app/ui/kit/ambient_backdrop_presenter.h"

#include "app/ui/kit/app_chrome.h"
#include "app/ui/kit/motion.h"
#include "app/ui/kit/system_colors.h"

namespace ostrel::kit {

QColor AmbientBackdropPresenter::baseColor() const {
  return dark_ ? AppChrome::darkWindowBg() : SystemColors::windowBackground(false);
}

QColor AmbientBackdropPresenter::phaseTint() const {
  switch (phase_) {
    case WarpPhase::disconnected: return AppChrome::accent();
    case WarpPhase::connected: return AppChrome::emerald();
    case WarpPhase::error: return AppChrome::coral();
    case WarpPhase::preparing:
    case WarpPhase::startingEngine:
    case WarpPhase::reconnecting:
    case WarpPhase::stopping: return AppChrome::amber();
  }
  // Reached only when phase_ holds a value outside the listed enumerators; the resting accent is
  // used then.
  return AppChrome::accent();
}

QColor AmbientBackdropPresenter::phaseGlowColor() const { return withOpacity(phaseTint(), dark_ ? 0.2 : 0.12); }
QColor AmbientBackdropPresenter::deepGlowColor() const {
  return withOpacity(AppChrome::accentDeep(), dark_ ? 0.16 : 0.06);
}
QColor AmbientBackdropPresenter::deepGlowClear() const { return withOpacity(AppChrome::accentDeep(), 0); }
QEasingCurve AmbientBackdropPresenter::phaseTransitionCurve() const { return Motion::easeInOut(); }

}  // namespace ostrel::kit
