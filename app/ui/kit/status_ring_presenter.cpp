/*
 * Maps the connection phase to a ring colour and a symbol name. It then derives every glow,
 * shadow, gradient and outline colour from ringColor at fixed opacities, so a phase change
 * recolours all of them together. active() separates a disconnected or failed ring from one whose
 * connection is up or under way.
 */
#include "app/ui/kit/status_ring_presenter.h"

#include "app/ui/kit/app_chrome.h"
#include "app/ui/kit/motion.h"
#include "app/ui/kit/system_colors.h"

namespace ostrel::kit {

// The four transitional phases share amber. The trailing return covers a value outside the
// enumerators.
QColor StatusRingPresenter::ringColor() const {
  switch (phase_) {
    case WarpPhase::disconnected: return withOpacity(SystemColors::primary(dark_), 0.25);
    case WarpPhase::connected: return AppChrome::emerald();
    case WarpPhase::error: return AppChrome::coral();
    case WarpPhase::preparing:
    case WarpPhase::startingEngine:
    case WarpPhase::reconnecting:
    case WarpPhase::stopping: return AppChrome::amber();
  }
  return AppChrome::amber();
}

// True for connected and for the four transitional phases.
bool StatusRingPresenter::active() const {
  return phase_ != WarpPhase::disconnected && phase_ != WarpPhase::error;
}

// One symbol name per phase, with "shield" for any other value.
QString StatusRingPresenter::symbol() const {
  switch (phase_) {
    case WarpPhase::disconnected: return "shield";
    case WarpPhase::preparing:
    case WarpPhase::startingEngine: return "bolt.shield.fill";
    case WarpPhase::connected: return "shield.fill";
    case WarpPhase::reconnecting: return "arrow.triangle.2.circlepath";
    case WarpPhase::stopping: return "shield.slash";
    case WarpPhase::error: return "exclamationmark.triangle.fill";
  }
  return "shield";
}


// The symbol glows only while active.
QColor StatusRingPresenter::symbolGlowColor() const {
  return active() ? withOpacity(ringColor(), 0.7) : QColor(Qt::transparent);
}

// The same colour is used in every phase, but the shadow is stronger while active.
QColor StatusRingPresenter::coreShadowColor() const { return withOpacity(ringColor(), active() ? 0.45 : 0.12); }
QColor StatusRingPresenter::glowColor() const { return withOpacity(ringColor(), 0.18); }
QColor StatusRingPresenter::dashFaintColor() const { return withOpacity(ringColor(), 0.2); }
// White, whatever the phase.
QColor StatusRingPresenter::coreGradientStart() const { return QColor::fromRgbF(1, 1, 1, 0.22f); }
QColor StatusRingPresenter::coreGradientMid() const { return withOpacity(ringColor(), 0.28); }
QColor StatusRingPresenter::coreGradientEnd() const { return withOpacity(ringColor(), 0.1); }
QColor StatusRingPresenter::coreOutlineStart() const { return QColor::fromRgbF(1, 1, 1, 0.55f); }
QColor StatusRingPresenter::coreOutlineEnd() const { return withOpacity(ringColor(), 0.25); }
QEasingCurve StatusRingPresenter::pulseCurve() const { return Motion::easeInOut(); }
QEasingCurve StatusRingPresenter::settleCurve() const { return Motion::easeOut(); }

}  // namespace ostrel::kit
