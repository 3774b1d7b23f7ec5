// The rules of StatusPill: a capsule chip with a status dot, a monospaced
// title, an optional dim subtitle after a bar and an optional tinted badge.
#pragma once

#include <QColor>
#include <QFont>
#include <QString>
#include <QVariant>
#include <QtQml/qqmlregistration.h>

#include "app/ui/kit/presenter.h"

namespace ostrel::kit {

// Holds four inputs: subtitle, badge, badgeColor and dark. Every displayed text, font, colour and
// measure is worked out from these on each read, under the single changed signal.
class StatusPillPresenter : public Presenter {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QVariant subtitle READ subtitle WRITE setSubtitle NOTIFY changed)
  Q_PROPERTY(QVariant badge READ badge WRITE setBadge NOTIFY changed)
  Q_PROPERTY(QColor badgeColor READ badgeColor WRITE setBadgeColor NOTIFY changed)
  Q_PROPERTY(bool dark READ dark WRITE setDark NOTIFY changed)
  Q_PROPERTY(bool showSubtitle READ showSubtitle NOTIFY changed)
  Q_PROPERTY(QString subtitleText READ subtitleText NOTIFY changed)
  Q_PROPERTY(bool showBadge READ showBadge NOTIFY changed)
  Q_PROPERTY(QString badgeText READ badgeText NOTIFY changed)
  Q_PROPERTY(QString separatorText READ separatorText CONSTANT)
  Q_PROPERTY(QFont titleFont READ titleFont CONSTANT)
  Q_PROPERTY(QFont separatorFont READ separatorFont CONSTANT)
  Q_PROPERTY(QFont subtitleFont READ subtitleFont CONSTANT)
  Q_PROPERTY(QFont badgeFont READ badgeFont CONSTANT)
  Q_PROPERTY(QColor titleColor READ titleColor NOTIFY changed)
  Q_PROPERTY(QColor separatorColor READ separatorColor NOTIFY changed)
  Q_PROPERTY(QColor subtitleColor READ subtitleColor NOTIFY changed)
  Q_PROPERTY(QColor badgeFill READ badgeFill NOTIFY changed)
  Q_PROPERTY(QColor background READ background NOTIFY changed)
  Q_PROPERTY(QColor border READ border NOTIFY changed)
  Q_PROPERTY(qreal borderWidth READ borderWidth CONSTANT)
  Q_PROPERTY(qreal spacing READ spacing CONSTANT)
  Q_PROPERTY(qreal horizontalPadding READ horizontalPadding CONSTANT)
  Q_PROPERTY(qreal verticalPadding READ verticalPadding CONSTANT)
  Q_PROPERTY(qreal badgeHorizontalPadding READ badgeHorizontalPadding CONSTANT)
  Q_PROPERTY(qreal badgeVerticalPadding READ badgeVerticalPadding CONSTANT)

 public:
  using Presenter::Presenter;

  QVariant subtitle() const { return subtitle_; }
  // Takes a QVariant, so that undefined and null from QML stay distinct from an empty string.
  void setSubtitle(const QVariant& v) { assign(subtitle_, v); }
  QVariant badge() const { return badge_; }
  void setBadge(const QVariant& v) { assign(badge_, v); }
  QColor badgeColor() const { return badgeColor_; }
  void setBadgeColor(const QColor& v) { assign(badgeColor_, v); }
  bool dark() const { return dark_; }
  void setDark(bool v) { assign(dark_, v); }

  // A subtitle shows when present and not empty; a badge whenever present.
  bool showSubtitle() const { return !subtitleText().isEmpty(); }
  QString subtitleText() const;
  bool showBadge() const;
  // An absent badge gives an empty string; otherwise the variant is converted to text, so a
  // numeric badge of 3 shows "3".
  QString badgeText() const { return showBadge() ? badge_.toString() : QString(); }
  // The bar shown between the title and the subtitle.
  QString separatorText() const { return "|"; }
  QFont titleFont() const;
  QFont separatorFont() const;
  QFont subtitleFont() const;
  QFont badgeFont() const;
  QColor titleColor() const;
  QColor separatorColor() const;
  QColor subtitleColor() const;
  QColor badgeFill() const;
  QColor background() const;
  QColor border() const;
  // A thin border, drawn in the colour from border().
  qreal borderWidth() const { return 0.8; }
  qreal spacing() const { return 6; }
  // Padding around the chip's content; the badge has its own, smaller padding below.
  qreal horizontalPadding() const { return 9; }
  qreal verticalPadding() const { return 4; }
  qreal badgeHorizontalPadding() const { return 5; }
  qreal badgeVerticalPadding() const { return 1.5; }

 private:
  // An invalid or null variant here means no subtitle.
  QVariant subtitle_;
  QVariant badge_;
  // Used only through badgeFill, at 16% opacity.
  QColor badgeColor_;
  bool dark_ = false;
};

}  // namespace ostrel::kit
