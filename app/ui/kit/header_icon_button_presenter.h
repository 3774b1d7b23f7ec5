// The rules of HeaderIconButton: a round icon-only header button with a
// tooltip, whose icon can spin continuously.
#pragma once

#include <QColor>
#include <QEasingCurve>
#include <QFont>
#include <QString>
#include <QVariant>
#include <QtQml/qqmlregistration.h>

#include "app/ui/kit/presenter.h"

namespace ostrel::kit {

// A size input drives the icon scale. Hover comes from HoverablePresenter, and all outputs are
// re-read on changed.
class HeaderIconButtonPresenter : public HoverablePresenter {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QString systemImage READ systemImage WRITE setSystemImage NOTIFY changed)
  Q_PROPERTY(qreal size READ size WRITE setSize NOTIFY changed)
  Q_PROPERTY(bool disabled READ disabled WRITE setDisabled NOTIFY changed)
  Q_PROPERTY(QVariant tooltip READ tooltip WRITE setTooltip NOTIFY changed)
  Q_PROPERTY(bool dark READ dark WRITE setDark NOTIFY changed)
  Q_PROPERTY(QString iconGlyph READ iconGlyph NOTIFY changed)
  Q_PROPERTY(QFont iconFont READ iconFont NOTIFY changed)
  Q_PROPERTY(qreal iconSize READ iconSize NOTIFY changed)
  Q_PROPERTY(QColor iconColor READ iconColor NOTIFY changed)
  Q_PROPERTY(QColor fill READ fill NOTIFY changed)
  Q_PROPERTY(QColor border READ border NOTIFY changed)
  Q_PROPERTY(qreal borderWidth READ borderWidth CONSTANT)
  Q_PROPERTY(QString helpText READ helpText NOTIFY changed)
  Q_PROPERTY(bool tooltipVisible READ tooltipVisible NOTIFY changed)
  Q_PROPERTY(bool interactive READ interactive NOTIFY changed)
  Q_PROPERTY(int spinDuration READ spinDuration CONSTANT)
  Q_PROPERTY(int uprightDuration READ uprightDuration CONSTANT)
  Q_PROPERTY(QEasingCurve uprightCurve READ uprightCurve CONSTANT)

 public:
  using HoverablePresenter::HoverablePresenter;

  QString systemImage() const { return systemImage_; }
  // Setters emit changed through assign only when the value differs.
  void setSystemImage(const QString& v) { assign(systemImage_, v); }
  qreal size() const { return size_; }
  void setSize(qreal v) { assign(size_, v); }
  bool disabled() const { return disabled_; }
  void setDisabled(bool v) { assign(disabled_, v); }
  QVariant tooltip() const { return tooltip_; }
  void setTooltip(const QVariant& v) { assign(tooltip_, v); }
  bool dark() const { return dark_; }
  void setDark(bool v) { assign(dark_, v); }

  QString iconGlyph() const;
  // Example: the default size of 26 gives an icon font size of 26 × 0.42 = 10.92.
  qreal iconSize() const { return size_ * 0.42; }
  QFont iconFont() const;
  QColor iconColor() const;
  QColor fill() const;
  QColor border() const;
  qreal borderWidth() const { return 0.8; }
  // Absent tooltips still give an (empty) help text.
  QString helpText() const;
  // Uses pointerInside rather than hovering, so a disabled button under the pointer still shows
  // its tooltip.
  bool tooltipVisible() const { return pointerInside() && !helpText().isEmpty(); }
  // Only disabled blocks interaction; this button has no loading state.
  bool interactive() const { return !disabled_; }
  // One turn per second while rotating; back upright with the default animation.
  int spinDuration() const { return 1000; }
  int uprightDuration() const;
  QEasingCurve uprightCurve() const;

 protected:
  // Read only when the pointer enters or leaves, so a button disabled later keeps hovering until
  // the pointer crosses its edge. iconColor, fill and border test disabled first to cover that
  // case.
  bool hoverAllowed() const override { return interactive(); }

 private:
  QString systemImage_;
  // Diameter in points; the icon's glyph size is derived from it.
  qreal size_ = 26;
  bool disabled_ = false;
  // A QVariant, so QML can pass undefined or null; helpText turns those into an empty string.
  QVariant tooltip_;
  bool dark_ = false;
};

}  // namespace ostrel::kit
