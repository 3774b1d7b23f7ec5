// The rules of Spinner, the kit's small indeterminate activity indicator: a
// ring of twelve spokes whose brightness steps round once a second.
#pragma once

#include <QtQml/qqmlregistration.h>

#include <algorithm>

#include "app/ui/kit/presenter.h"

namespace ostrel::kit {

class SpinnerPresenter : public Presenter {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(qreal size READ size WRITE setSize NOTIFY changed)
  Q_PROPERTY(int spokeCount READ spokeCount CONSTANT)
  Q_PROPERTY(qreal spokeLength READ spokeLength NOTIFY changed)
  Q_PROPERTY(qreal spokeWidth READ spokeWidth NOTIFY changed)
  Q_PROPERTY(qreal innerRadius READ innerRadius NOTIFY changed)
  Q_PROPERTY(qreal spokeX READ spokeX NOTIFY changed)
  Q_PROPERTY(qreal spokeY READ spokeY NOTIFY changed)
  Q_PROPERTY(qreal pivotY READ pivotY NOTIFY changed)
  Q_PROPERTY(int period READ period CONSTANT)

 public:
  // The platform's control sizes.
  static constexpr qreal smallSize = 16;
  static constexpr qreal miniSize = 10;

  using Presenter::Presenter;

  qreal size() const { return size_; }
  void setSize(qreal v) { assign(size_, v); }
  int spokeCount() const { return 12; }
  qreal spokeLength() const { return size_ * 0.28; }
  qreal spokeWidth() const { return std::max<qreal>(1, size_ * 0.09); }
  qreal innerRadius() const { return size_ * 0.2; }
  // The upright spoke's place; the others turn about the centre.
  qreal spokeX() const { return (size_ - spokeWidth()) / 2; }
  qreal spokeY() const { return size_ / 2 - innerRadius() - spokeLength(); }
  qreal pivotY() const { return innerRadius() + spokeLength(); }
  int period() const { return 1000; }
  // The leading spoke is `step`; those behind it fade.
  Q_INVOKABLE qreal spokeOpacity(int spoke, int step) const;
  Q_INVOKABLE qreal spokeAngle(int spoke) const { return spoke * 360.0 / spokeCount(); }

 private:
  qreal size_ = smallSize;
};

}  // namespace ostrel::kit
