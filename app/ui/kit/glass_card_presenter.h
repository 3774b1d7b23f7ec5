// The rules of GlassCard: a rounded, softly shadowed surface in which the
// panels group their rows; a gradient in the dark scheme, translucent white
// in the light one, with an optional accent border.
#pragma once

#include <QColor>
#include <QString>
#include <QVariant>
#include <QtQml/qqmlregistration.h>

#include "app/ui/kit/presenter.h"

namespace ostrel::kit {

class GlassCardPresenter : public Presenter {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(bool dark READ dark WRITE setDark NOTIFY changed)
  Q_PROPERTY(QVariant accentBorder READ accentBorder WRITE setAccentBorder NOTIFY changed)
  Q_PROPERTY(qreal cornerRadius READ cornerRadius WRITE setCornerRadius NOTIFY changed)
  Q_PROPERTY(qreal width READ width WRITE setWidth NOTIFY changed)
  Q_PROPERTY(qreal height READ height WRITE setHeight NOTIFY changed)
  Q_PROPERTY(QString outlinePath READ outlinePath NOTIFY changed)
  Q_PROPERTY(qreal outlineMargin READ outlineMargin NOTIFY changed)
  Q_PROPERTY(QColor fillStart READ fillStart NOTIFY changed)
  Q_PROPERTY(QColor fillEnd READ fillEnd NOTIFY changed)
  Q_PROPERTY(QColor borderColor READ borderColor NOTIFY changed)
  Q_PROPERTY(qreal borderWidth READ borderWidth NOTIFY changed)
  Q_PROPERTY(QColor shadowColor READ shadowColor NOTIFY changed)
  Q_PROPERTY(qreal shadowRadius READ shadowRadius NOTIFY changed)
  Q_PROPERTY(qreal shadowOffsetY READ shadowOffsetY CONSTANT)

 public:
  using Presenter::Presenter;

  bool dark() const { return dark_; }
  void setDark(bool v) { assign(dark_, v); }
  QVariant accentBorder() const { return accentBorder_; }
  void setAccentBorder(const QVariant& v) { assign(accentBorder_, v); }
  qreal cornerRadius() const { return cornerRadius_; }
  void setCornerRadius(qreal v) { assign(cornerRadius_, v); }
  qreal width() const { return width_; }
  void setWidth(qreal v) { assign(width_, v); }
  qreal height() const { return height_; }
  void setHeight(qreal v) { assign(height_, v); }

  // The outline within a surface larger than the card by outlineMargin on
  // every side, so the stroke, centred on the outline, is not cut off.
  QString outlinePath() const;
  qreal outlineMargin() const { return borderWidth(); }
  // Top-leading to bottom-trailing; both ends equal for the flat light fill.
  QColor fillStart() const;
  QColor fillEnd() const;
  QColor borderColor() const;
  qreal borderWidth() const;
  QColor shadowColor() const;
  qreal shadowRadius() const { return dark_ ? 16 : 10; }
  qreal shadowOffsetY() const { return 6; }

 private:
  bool dark_ = false;
  QVariant accentBorder_;
  qreal cornerRadius_ = 12;
  qreal width_ = 0;
  qreal height_ = 0;
};

}  // namespace ostrel::kit
