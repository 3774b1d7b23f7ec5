// The rules of ConnectCapsuleButton: the full-width connect and disconnect
// capsule whose gradient, spinner, hover growth and clickability follow the
// connection phase.
#pragma once

#include <QColor>
#include <QEasingCurve>
#include <QFont>
#include <QtQml/qqmlregistration.h>

#include "app/ui/kit/kit_types.h"
#include "app/ui/kit/presenter.h"

namespace ostrel::kit {

// Hover state comes from HoverablePresenter, gated here through hoverAllowed. On top of it sit the
// phase-driven colours, scale, opacity and clickability.
class ConnectCapsulePresenter : public HoverablePresenter {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(int phase READ phase WRITE setPhase NOTIFY changed)
  Q_PROPERTY(int language READ language WRITE setLanguage NOTIFY changed)
  Q_PROPERTY(qreal width READ width WRITE setWidth NOTIFY changed)
  Q_PROPERTY(qreal height READ height WRITE setHeight NOTIFY changed)
  Q_PROPERTY(QString outlinePath READ outlinePath NOTIFY changed)
  Q_PROPERTY(qreal outlineMargin READ outlineMargin CONSTANT)
  Q_PROPERTY(bool busy READ busy NOTIFY changed)
  Q_PROPERTY(QColor fillStart READ fillStart NOTIFY changed)
  Q_PROPERTY(QColor fillEnd READ fillEnd NOTIFY changed)
  Q_PROPERTY(QFont captionFont READ captionFont NOTIFY changed)
  Q_PROPERTY(QColor foreground READ foreground CONSTANT)
  Q_PROPERTY(QColor borderColor READ borderColor NOTIFY changed)
  Q_PROPERTY(qreal borderWidth READ borderWidth CONSTANT)
  Q_PROPERTY(QColor shadowColor READ shadowColor NOTIFY changed)
  Q_PROPERTY(qreal shadowRadius READ shadowRadius NOTIFY changed)
  Q_PROPERTY(qreal shadowOffsetY READ shadowOffsetY CONSTANT)
  Q_PROPERTY(qreal scale READ scale NOTIFY changed)
  Q_PROPERTY(qreal opacity READ opacity NOTIFY changed)
  Q_PROPERTY(bool clickable READ clickable NOTIFY changed)
  Q_PROPERTY(qreal verticalPadding READ verticalPadding CONSTANT)
  Q_PROPERTY(qreal spacing READ spacing CONSTANT)
  Q_PROPERTY(qreal spinnerSize READ spinnerSize CONSTANT)
  Q_PROPERTY(QEasingCurve hoverCurve READ hoverCurve CONSTANT)
  Q_PROPERTY(int hoverDuration READ hoverDuration CONSTANT)
  Q_PROPERTY(QEasingCurve phaseCurve READ phaseCurve CONSTANT)
  Q_PROPERTY(int phaseDuration READ phaseDuration CONSTANT)

 public:
  using HoverablePresenter::HoverablePresenter;

  int phase() const { return static_cast<int>(phase_); }
  // QML passes an int, which is stored as WarpPhase through phaseFromInt.
  void setPhase(int v) { assign(phase_, phaseFromInt(v)); }
  int language() const { return language_; }
  // Kept as the raw int and converted only when captionFont is built.
  void setLanguage(int v) { assign(language_, v); }
  qreal width() const { return width_; }
  void setWidth(qreal v) { assign(width_, v); }
  qreal height() const { return height_; }
  void setHeight(qreal v) { assign(height_, v); }

  // The capsule within a surface larger by outlineMargin on every side.
  QString outlinePath() const;
  // Equal to the 1-pixel border width, so a stroke centred on the outline stays inside the drawn
  // surface.
  qreal outlineMargin() const { return borderWidth(); }

  // A connection is being made, remade or taken down.
  bool busy() const;
  // Gradient ends chosen by phase; every busy phase except stopping uses the amber pair.
  QColor fillStart() const;
  QColor fillEnd() const;
  QFont captionFont() const;
  // White in every phase; the capsule takes no scheme input.
  QColor foreground() const { return Qt::white; }
  QColor borderColor() const;
  qreal borderWidth() const { return 1; }
  QColor shadowColor() const;
  // Grows from 10 to 16 while hovering, while the shadow colour's alpha rises from 0.28 to 0.45.
  qreal shadowRadius() const { return hovering() ? 16 : 10; }
  qreal shadowOffsetY() const { return 5; }
  // Hover growth only while idle; the rule applies at once on a phase change.
  qreal scale() const { return hovering() && !busy() ? 1.015 : 1.0; }
  // Dimmed to 0.72 only while stopping, the same phase in which clickable and hoverAllowed are
  // false.
  qreal opacity() const { return stopping() ? 0.72 : 1.0; }
  // A disconnect in progress ignores clicks.
  bool clickable() const { return !stopping(); }
  qreal verticalPadding() const { return 9; }
  qreal spacing() const { return 7; }
  qreal spinnerSize() const;
  QEasingCurve hoverCurve() const;
  int hoverDuration() const;
  QEasingCurve phaseCurve() const;
  // Shorter than the backdrop's 550 tint transition, with the same ease-in-out curve.
  int phaseDuration() const { return 220; }

 protected:
  // The base's hover gate, closed only in the stopping phase.
  bool hoverAllowed() const override { return !stopping(); }

 private:
  bool stopping() const { return phase_ == WarpPhase::stopping; }

  WarpPhase phase_ = WarpPhase::disconnected;
  int language_ = 0;
  // Zero until laid out, which makes outlinePath a zero-size capsule.
  qreal width_ = 0;
  qreal height_ = 0;
};

}  // namespace ostrel::kit
