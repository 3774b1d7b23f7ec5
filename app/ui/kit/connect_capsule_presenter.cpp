/*
 * Maps the connection phase to the capsule's look. busy is true for the four transitional phases.
 * The gradient is amber-based while connecting or reconnecting, coral-based while connected or
 * stopping, and accent-based when disconnected or in error. Border and shadow also strengthen
 * while hovering.
 */
#include "app/ui/kit/connect_capsule_presenter.h"

#include "app/ui/kit/app_chrome.h"
#include "app/ui/kit/app_fonts.h"
#include "app/ui/kit/motion.h"
#include "app/ui/kit/shape_paths.h"
#include "app/ui/kit/spinner_presenter.h"

namespace ostrel::kit {

bool ConnectCapsulePresenter::busy() const {
  switch (phase_) {
    case WarpPhase::preparing:
    case WarpPhase::startingEngine:
    case WarpPhase::reconnecting:
    case WarpPhase::stopping: return true;
    case WarpPhase::disconnected:
    case WarpPhase::connected:
    case WarpPhase::error: return false;
  }
  return false;
}

QColor ConnectCapsulePresenter::fillStart() const {
  switch (phase_) {
    case WarpPhase::preparing:
    case WarpPhase::startingEngine:
    case WarpPhase::reconnecting: return AppChrome::amber();
    case WarpPhase::connected:
    // Connected and stopping share the coral gradient, so the fill does not change while a
    // disconnect runs.
    case WarpPhase::stopping: return withOpacity(AppChrome::coral(), 0.95);
    case WarpPhase::disconnected:
    case WarpPhase::error: return AppChrome::accent();
  }
  return AppChrome::accent();
}

QColor ConnectCapsulePresenter::fillEnd() const {
  switch (phase_) {
    case WarpPhase::preparing:
    case WarpPhase::startingEngine:
    case WarpPhase::reconnecting: return QColor::fromRgbF(0.92f, 0.48f, 0.12f);
    case WarpPhase::connected:
    case WarpPhase::stopping: return QColor::fromRgbF(0.78f, 0.18f, 0.28f);
    case WarpPhase::disconnected:
    case WarpPhase::error: return AppChrome::accentDeep();
  }
  return AppChrome::accentDeep();
}

QFont ConnectCapsulePresenter::captionFont() const {
  const QFont base = AppFonts::text(13, InterWeight::Semibold, languageFromInt(language_));
  // Starts from the language's font choice, then forces bold with 0.3 pixel tracking, which
  // overrides the lighter Chinese weight.
  return AppFonts::withTracking(AppFonts::withWeight(base, QFont::Bold), 0.3);
}

QString ConnectCapsulePresenter::outlinePath() const {
  // A corner radius of half the height gives fully round ends.
  return continuousRoundedRect(width_, height_, height_ / 2, outlineMargin());
}

QColor ConnectCapsulePresenter::borderColor() const {
  return QColor::fromRgbF(1, 1, 1, hovering() ? 0.38f : 0.18f);
}

QColor ConnectCapsulePresenter::shadowColor() const {
  // Only the connected phase casts a coral shadow; stopping shares its fill but falls back to the
  // accent shadow.
  const QColor& base = phase_ == WarpPhase::connected ? AppChrome::coral() : AppChrome::accent();
  return withOpacity(base, hovering() ? 0.45 : 0.28);
}

qreal ConnectCapsulePresenter::spinnerSize() const { return SpinnerPresenter::smallSize; }
QEasingCurve ConnectCapsulePresenter::hoverCurve() const { return Motion::spring(0.28, 0.78); }
// Curve and duration come from the same spring parameters, so the two stay in step.
int ConnectCapsulePresenter::hoverDuration() const { return Motion::springDuration(0.28, 0.78); }
QEasingCurve ConnectCapsulePresenter::phaseCurve() const { return Motion::easeInOut(); }

}  // namespace ostrel::kit
