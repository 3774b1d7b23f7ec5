// The rules of StatusDot: a solid dot that, while pulsing, glows and breathes
// with a halo. `breath` runs from 0 (breathe false) to 1 (breathe true) as the
// breathing animation moves between the two states.
#pragma once

#include <QColor>
#include <QEasingCurve>
#include <QtQml/qqmlregistration.h>

#include "app/ui/kit/presenter.h"

namespace ostrel::kit {

// Holds three inputs: colour, pulsing, and breath, which the view's animation writes back. Every
// other value is worked out from these on each read.
class StatusDotPresenter : public Presenter {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QColor color READ color WRITE setColor NOTIFY changed)
  Q_PROPERTY(bool pulsing READ pulsing WRITE setPulsing NOTIFY changed)
  Q_PROPERTY(qreal breath READ breath WRITE setBreath NOTIFY changed)
  Q_PROPERTY(bool haloVisible READ haloVisible NOTIFY changed)
  Q_PROPERTY(QColor haloColor READ haloColor NOTIFY changed)
  Q_PROPERTY(qreal haloScale READ haloScale NOTIFY changed)
  Q_PROPERTY(qreal haloOpacity READ haloOpacity NOTIFY changed)
  Q_PROPERTY(QColor dotShadowColor READ dotShadowColor NOTIFY changed)
  Q_PROPERTY(qreal dotShadowRadius READ dotShadowRadius CONSTANT)
  Q_PROPERTY(qreal frameSize READ frameSize CONSTANT)
  Q_PROPERTY(qreal dotSize READ dotSize CONSTANT)
  Q_PROPERTY(int breathDuration READ breathDuration CONSTANT)
  Q_PROPERTY(QEasingCurve breathCurve READ breathCurve CONSTANT)
  Q_PROPERTY(int stillDuration READ stillDuration CONSTANT)
  Q_PROPERTY(QEasingCurve stillCurve READ stillCurve CONSTANT)

 public:
  using Presenter::Presenter;

  QColor color() const { return color_; }
  void setColor(const QColor& v) { assign(color_, v); }
  bool pulsing() const { return pulsing_; }
  void setPulsing(bool v) { assign(pulsing_, v); }
  qreal breath() const { return breath_; }
  void setBreath(qreal v) { assign(breath_, v); }

  // The halo exists only while pulsing; breath alone never shows it.
  bool haloVisible() const { return pulsing_; }
  QColor haloColor() const;
  // Breath 0 gives a halo at scale 1.0 and opacity 0.6; breath 1 gives scale 1.4 and opacity 0.2,
  // so the halo fades as it swells.
  qreal haloScale() const { return 1.0 + 0.4 * breath_; }
  qreal haloOpacity() const { return 0.6 - 0.4 * breath_; }
  QColor dotShadowColor() const;
  qreal dotShadowRadius() const { return 2; }
  // A 14-unit frame around the 8-unit dot leaves 3 units on each side for the shadow and halo.
  qreal frameSize() const { return 14; }
  qreal dotSize() const { return 8; }
  // Each swell and each shrink.
  int breathDuration() const { return 1050; }
  QEasingCurve breathCurve() const;
  // Paired with stillCurve, as breathDuration is paired with breathCurve.
  int stillDuration() const { return 200; }
  QEasingCurve stillCurve() const;

 private:
  QColor color_;
  bool pulsing_ = false;
  qreal breath_ = 0;
};

}  // namespace ostrel::kit
