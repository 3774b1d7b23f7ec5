// The rules of AmbientBackdrop: the window's base colour with two large
// radial glows, the top-left one tinted by the connection phase.
#pragma once

#include <QColor>
#include <QEasingCurve>
#include <QPointF>
#include <QtQml/qqmlregistration.h>

#include "app/ui/kit/app_chrome.h"
#include "app/ui/kit/kit_types.h"
#include "app/ui/kit/presenter.h"

namespace ostrel::kit {

// Phase, dark, width and height are the inputs. Every derived colour, centre and radius is
// computed by its getter on read, and all non-constant properties notify through the one changed
// signal.
class AmbientBackdropPresenter : public Presenter {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(int phase READ phase WRITE setPhase NOTIFY changed)
  Q_PROPERTY(bool dark READ dark WRITE setDark NOTIFY changed)
  Q_PROPERTY(qreal width READ width WRITE setWidth NOTIFY changed)
  Q_PROPERTY(qreal height READ height WRITE setHeight NOTIFY changed)
  Q_PROPERTY(QColor baseColor READ baseColor NOTIFY changed)
  Q_PROPERTY(QColor phaseTint READ phaseTint NOTIFY changed)
  Q_PROPERTY(QColor phaseGlowColor READ phaseGlowColor NOTIFY changed)
  Q_PROPERTY(QPointF phaseGlowCenter READ phaseGlowCenter NOTIFY changed)
  Q_PROPERTY(qreal phaseGlowStartRadius READ phaseGlowStartRadius CONSTANT)
  Q_PROPERTY(qreal phaseGlowEndRadius READ phaseGlowEndRadius CONSTANT)
  Q_PROPERTY(QColor phaseGlowClear READ phaseGlowClear NOTIFY changed)
  Q_PROPERTY(QColor deepGlowColor READ deepGlowColor NOTIFY changed)
  Q_PROPERTY(QColor deepGlowClear READ deepGlowClear CONSTANT)
  Q_PROPERTY(QPointF deepGlowCenter READ deepGlowCenter NOTIFY changed)
  Q_PROPERTY(qreal deepGlowStartRadius READ deepGlowStartRadius CONSTANT)
  Q_PROPERTY(qreal deepGlowEndRadius READ deepGlowEndRadius CONSTANT)
  Q_PROPERTY(int phaseTransitionDuration READ phaseTransitionDuration CONSTANT)
  Q_PROPERTY(QEasingCurve phaseTransitionCurve READ phaseTransitionCurve CONSTANT)

 public:
  using Presenter::Presenter;

  int phase() const { return static_cast<int>(phase_); }
  // QML passes an int, which is stored as WarpPhase through phaseFromInt; phase() reads it back as
  // an int.
  void setPhase(int v) { assign(phase_, phaseFromInt(v)); }
  bool dark() const { return dark_; }
  void setDark(bool v) { assign(dark_, v); }
  qreal width() const { return width_; }
  void setWidth(qreal v) { assign(width_, v); }
  qreal height() const { return height_; }
  void setHeight(qreal v) { assign(height_, v); }

  QColor baseColor() const;
  QColor phaseTint() const;
  QColor phaseGlowColor() const;
  // Centres at unit points of the backdrop: near the top-left and the
  // bottom-right corner.
  QPointF phaseGlowCenter() const { return {0.18 * width_, 0.12 * height_}; }
  // Radii are fixed in pixels while centres scale with the size: at 1000×600 the phase glow
  // centres on (180, 72) and spreads from radius 10 to 340.
  qreal phaseGlowStartRadius() const { return 10; }
  qreal phaseGlowEndRadius() const { return 340; }
  QColor deepGlowColor() const;
  // The glows fade to their own colour at no opacity, not through black.
  QColor phaseGlowClear() const { return withOpacity(phaseTint(), 0); }
  QColor deepGlowClear() const;
  // At 1000×600 this is (920, 528), and the deep glow is the wider of the two, reaching radius
  // 380.
  QPointF deepGlowCenter() const { return {0.92 * width_, 0.88 * height_}; }
  qreal deepGlowStartRadius() const { return 20; }
  qreal deepGlowEndRadius() const { return 380; }
  // Length of the tint change between phases, paired with phaseTransitionCurve; both are constant,
  // so QML reads them once.
  int phaseTransitionDuration() const { return 550; }
  QEasingCurve phaseTransitionCurve() const;

 private:
  // A new presenter draws the disconnected tint, the accent, in the light scheme.
  WarpPhase phase_ = WarpPhase::disconnected;
  bool dark_ = false;
  // Zero until QML sets width and height, which puts both glow centres at the origin.
  qreal width_ = 0;
  qreal height_ = 0;
};

}  // namespace ostrel::kit
