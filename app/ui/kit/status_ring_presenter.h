// The rules of PulsingEnergyRing: the ring colour, symbol, glow and motion by
// connection phase, and every measure derived from the ring's size.
#pragma once

#include <QColor>
#include <QEasingCurve>
#include <QString>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include "app/ui/kit/kit_types.h"
#include "app/ui/kit/presenter.h"

namespace ostrel::kit {

// Holds three inputs, phase, size and dark, plus five animation values that the component's
// animations write back. Every colour, measure and symbol is worked out from these on each read.
class StatusRingPresenter : public Presenter {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(int phase READ phase WRITE setPhase NOTIFY changed)
  Q_PROPERTY(qreal size READ size WRITE setSize NOTIFY changed)
  Q_PROPERTY(bool dark READ dark WRITE setDark NOTIFY changed)
  // Animation state, driven by the component's animations.
  Q_PROPERTY(qreal pulseScale1 READ pulseScale1 WRITE setPulseScale1 NOTIFY changed)
  Q_PROPERTY(qreal pulseOpacity1 READ pulseOpacity1 WRITE setPulseOpacity1 NOTIFY changed)
  Q_PROPERTY(qreal pulseScale2 READ pulseScale2 WRITE setPulseScale2 NOTIFY changed)
  Q_PROPERTY(qreal pulseOpacity2 READ pulseOpacity2 WRITE setPulseOpacity2 NOTIFY changed)
  Q_PROPERTY(qreal rotationAngle READ rotationAngle WRITE setRotationAngle NOTIFY changed)
  // By phase.
  Q_PROPERTY(QColor ringColor READ ringColor NOTIFY changed)
  Q_PROPERTY(bool active READ active NOTIFY changed)
  Q_PROPERTY(QString symbol READ symbol NOTIFY changed)
  Q_PROPERTY(QColor symbolGlowColor READ symbolGlowColor NOTIFY changed)
  Q_PROPERTY(QColor coreShadowColor READ coreShadowColor NOTIFY changed)
  Q_PROPERTY(qreal coreShadowRadius READ coreShadowRadius NOTIFY changed)
  Q_PROPERTY(QColor glowColor READ glowColor NOTIFY changed)
  Q_PROPERTY(QColor dashFaintColor READ dashFaintColor NOTIFY changed)
  Q_PROPERTY(QColor coreGradientMid READ coreGradientMid NOTIFY changed)
  Q_PROPERTY(QColor coreGradientEnd READ coreGradientEnd NOTIFY changed)
  Q_PROPERTY(QColor coreOutlineEnd READ coreOutlineEnd NOTIFY changed)
  // By size.
  Q_PROPERTY(qreal frameSize READ frameSize NOTIFY changed)
  Q_PROPERTY(qreal glowDiameter READ glowDiameter NOTIFY changed)
  Q_PROPERTY(qreal coreDiameter READ coreDiameter NOTIFY changed)
  Q_PROPERTY(qreal coreGradientEndRadius READ coreGradientEndRadius NOTIFY changed)
  Q_PROPERTY(qreal symbolSize READ symbolSize NOTIFY changed)
  Q_PROPERTY(qreal dashRadius READ dashRadius NOTIFY changed)
  Q_PROPERTY(qreal firstPulseDiameter READ firstPulseDiameter NOTIFY changed)
  Q_PROPERTY(qreal secondPulseDiameter READ secondPulseDiameter NOTIFY changed)
  // Fixed.
  Q_PROPERTY(qreal glowBlur READ glowBlur CONSTANT)
  Q_PROPERTY(qreal firstPulseLineWidth READ firstPulseLineWidth CONSTANT)
  Q_PROPERTY(qreal secondPulseLineWidth READ secondPulseLineWidth CONSTANT)
  Q_PROPERTY(qreal dashLineWidth READ dashLineWidth CONSTANT)
  Q_PROPERTY(QList<qreal> dashPattern READ dashPattern CONSTANT)
  Q_PROPERTY(QColor coreGradientStart READ coreGradientStart CONSTANT)
  Q_PROPERTY(QColor coreOutlineStart READ coreOutlineStart CONSTANT)
  Q_PROPERTY(qreal coreGradientStartRadius READ coreGradientStartRadius CONSTANT)
  Q_PROPERTY(qreal symbolGlowRadius READ symbolGlowRadius CONSTANT)
  // Motion: rest values, targets and timings.
  Q_PROPERTY(qreal pulseRestScale READ pulseRestScale CONSTANT)
  Q_PROPERTY(qreal pulseTargetScale READ pulseTargetScale CONSTANT)
  Q_PROPERTY(qreal firstPulseRestOpacity READ firstPulseRestOpacity CONSTANT)
  Q_PROPERTY(qreal secondPulseRestOpacity READ secondPulseRestOpacity CONSTANT)
  Q_PROPERTY(int pulseDuration READ pulseDuration CONSTANT)
  Q_PROPERTY(int secondPulseDelay READ secondPulseDelay CONSTANT)
  Q_PROPERTY(int rotationDuration READ rotationDuration CONSTANT)
  Q_PROPERTY(int settleDuration READ settleDuration CONSTANT)
  Q_PROPERTY(QEasingCurve pulseCurve READ pulseCurve CONSTANT)
  Q_PROPERTY(QEasingCurve settleCurve READ settleCurve CONSTANT)

 public:
  using Presenter::Presenter;

  int phase() const { return static_cast<int>(phase_); }
  // QML passes the phase as an int; phaseFromInt turns it into a WarpPhase before it is stored.
  void setPhase(int v) { assign(phase_, phaseFromInt(v)); }
  qreal size() const { return size_; }
  void setSize(qreal v) { assign(size_, v); }
  bool dark() const { return dark_; }
  void setDark(bool v) { assign(dark_, v); }
  // The pulse scales written here drive firstPulseDiameter and secondPulseDiameter.
  qreal pulseScale1() const { return pulseScale1_; }
  void setPulseScale1(qreal v) { assign(pulseScale1_, v); }
  qreal pulseOpacity1() const { return pulseOpacity1_; }
  void setPulseOpacity1(qreal v) { assign(pulseOpacity1_, v); }
  qreal pulseScale2() const { return pulseScale2_; }
  void setPulseScale2(qreal v) { assign(pulseScale2_, v); }
  qreal pulseOpacity2() const { return pulseOpacity2_; }
  void setPulseOpacity2(qreal v) { assign(pulseOpacity2_, v); }
  qreal rotationAngle() const { return rotationAngle_; }
  void setRotationAngle(qreal v) { assign(rotationAngle_, v); }

  QColor ringColor() const;
  // A connection is up or under way.
  bool active() const;
  QString symbol() const;
  QColor symbolGlowColor() const;
  QColor coreShadowColor() const;
  // A wide shadow while active, a tight one otherwise.
  qreal coreShadowRadius() const { return active() ? 10 : 3; }
  QColor glowColor() const;
  QColor dashFaintColor() const;
  QColor coreGradientMid() const;
  QColor coreGradientEnd() const;
  QColor coreOutlineEnd() const;

  // This equals the pulse diameter at pulseTargetScale. At the default size of 72 both are 100.8.
  qreal frameSize() const { return 1.4 * size_; }
  // At size 72: glow 108, core 56.16, symbol 24.48.
  qreal glowDiameter() const { return 1.5 * size_; }
  qreal coreDiameter() const { return 0.78 * size_; }
  qreal coreGradientEndRadius() const { return 0.5 * size_; }
  qreal symbolSize() const { return 0.34 * size_; }
  // The dashed line stays inside a frame of the ring's size.
  qreal dashRadius() const { return (size_ - dashLineWidth()) / 2; }
  // Size times the animated scale: 72 at rest, 100.8 at the target scale.
  qreal firstPulseDiameter() const { return size_ * pulseScale1_; }
  qreal secondPulseDiameter() const { return size_ * pulseScale2_; }

  qreal glowBlur() const { return 12; }
  qreal firstPulseLineWidth() const { return 1.5; }
  qreal secondPulseLineWidth() const { return 1; }
  // dashPattern divides by this width, giving 4 / 1.5 ≈ 2.67 units on and off, which is 4 units of
  // length each.
  qreal dashLineWidth() const { return 1.5; }
  // 4 on, 4 off, in units of the line width (as Qt Quick Shapes counts dashes).
  QList<qreal> dashPattern() const { return {4 / dashLineWidth(), 4 / dashLineWidth()}; }
  QColor coreGradientStart() const;
  QColor coreOutlineStart() const;
  qreal coreGradientStartRadius() const { return 1; }
  qreal symbolGlowRadius() const { return 5; }

  // Each pulse grows from scale 1 to 1.4 over 2200 ms.
  qreal pulseRestScale() const { return 1; }
  qreal pulseTargetScale() const { return 1.4; }
  qreal firstPulseRestOpacity() const { return 0.5; }
  qreal secondPulseRestOpacity() const { return 0.3; }
  int pulseDuration() const { return 2200; }
  // This is half of pulseDuration, so the second pulse starts halfway through the first.
  int secondPulseDelay() const { return 1100; }
  int rotationDuration() const { return 16000; }
  int settleDuration() const { return 300; }
  QEasingCurve pulseCurve() const;
  QEasingCurve settleCurve() const;

 private:
  WarpPhase phase_ = WarpPhase::disconnected;
  // Sizes the ring before the view sets one.
  qreal size_ = 72;
  bool dark_ = false;
  // These field defaults match pulseRestScale, firstPulseRestOpacity and secondPulseRestOpacity,
  // so the ring starts at rest. Keep them in step if those change.
  qreal pulseScale1_ = 1;
  qreal pulseOpacity1_ = 0.5;
  qreal pulseScale2_ = 1;
  qreal pulseOpacity2_ = 0.3;
  qreal rotationAngle_ = 0;
};

}  // namespace ostrel::kit
