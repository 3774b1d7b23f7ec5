// The rules of BadgePill: a compact tag tinted with one colour, monospaced or
// in the system font, always bold.
#pragma once

#include <QColor>
#include <QFont>
#include <QtQml/qqmlregistration.h>

#include "app/ui/kit/presenter.h"

namespace ostrel::kit {

// Tint, mono choice, size and scheme are the inputs. The font, fill and border are derived on
// read, and every changeable property notifies through changed.
class BadgePillPresenter : public Presenter {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QColor tint READ tint WRITE setTint NOTIFY changed)
  Q_PROPERTY(bool isMono READ isMono WRITE setIsMono NOTIFY changed)
  Q_PROPERTY(qreal size READ size WRITE setSize NOTIFY changed)
  Q_PROPERTY(bool dark READ dark WRITE setDark NOTIFY changed)
  Q_PROPERTY(QFont font READ font NOTIFY changed)
  Q_PROPERTY(QColor fill READ fill NOTIFY changed)
  Q_PROPERTY(QColor border READ border NOTIFY changed)
  Q_PROPERTY(qreal borderWidth READ borderWidth CONSTANT)
  Q_PROPERTY(qreal cornerRadius READ cornerRadius CONSTANT)
  Q_PROPERTY(qreal horizontalPadding READ horizontalPadding CONSTANT)
  Q_PROPERTY(qreal verticalPadding READ verticalPadding CONSTANT)

 public:
  using Presenter::Presenter;

  QColor tint() const { return tint_; }
  void setTint(const QColor& v) { assign(tint_, v); }
  bool isMono() const { return isMono_; }
  void setIsMono(bool v) { assign(isMono_, v); }
  qreal size() const { return size_; }
  void setSize(qreal v) { assign(size_, v); }
  bool dark() const { return dark_; }
  void setDark(bool v) { assign(dark_, v); }

  QFont font() const;
  // Fill and border use the same tint at different strengths: 0.16 and 0.35 in the dark scheme,
  // 0.1 and 0.2 in the light one.
  QColor fill() const;
  QColor border() const;
  qreal borderWidth() const { return 0.6; }
  qreal cornerRadius() const { return 5; }
  qreal horizontalPadding() const { return 6; }
  qreal verticalPadding() const { return 2; }

 private:
  // Default-constructed, so it is an invalid QColor until QML sets a tint.
  QColor tint_;
  bool isMono_ = false;
  // Nine logical pixels unless QML sets a size; AppFonts converts the size to points.
  qreal size_ = 9;
  bool dark_ = false;
};

}  // namespace ostrel::kit
