// A hit area shaped as a rounded rectangle, for Item.containmentMask: the
// kit's capsules and circles take the pointer only inside their outline.
#pragma once

#include <QObject>
#include <QPointF>
#include <QtQml/qqmlregistration.h>

namespace ostrel::kit {

class RoundedMask : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(qreal width MEMBER width_)
  Q_PROPERTY(qreal height MEMBER height_)
  // Negative: a capsule (half the shorter side).
  Q_PROPERTY(qreal radius MEMBER radius_)

 public:
  using QObject::QObject;

  Q_INVOKABLE bool contains(const QPointF& point) const;

 private:
  qreal width_ = 0;
  qreal height_ = 0;
  qreal radius_ = -1;
};

}  // namespace ostrel::kit
