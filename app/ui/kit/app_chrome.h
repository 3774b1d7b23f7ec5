// The application's palette: twelve fixed colours that every view draws with.
// Choosing a colour by scheme, phase or selection is the drawing component's
// business; the palette only holds the values.
#pragma once

#include <QColor>
#include <QObject>
#include <QVariant>
#include <QtQml/qqmlregistration.h>

#include <optional>

namespace ostrel::kit {

// The colour at its own opacity times `opacity` (opacities compose by
// multiplication).
QColor withOpacity(const QColor& color, qreal opacity);

// An optional colour as QML passes it: undefined, null or an invalid colour is
// none; a colour or a colour name is that colour.
std::optional<QColor> optionalColor(const QVariant& value);

class AppChrome : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON
  Q_PROPERTY(QColor accent READ accent CONSTANT)
  Q_PROPERTY(QColor accentDeep READ accentDeep CONSTANT)
  Q_PROPERTY(QColor emerald READ emerald CONSTANT)
  Q_PROPERTY(QColor amber READ amber CONSTANT)
  Q_PROPERTY(QColor coral READ coral CONSTANT)
  Q_PROPERTY(QColor darkWindowBg READ darkWindowBg CONSTANT)
  Q_PROPERTY(QColor darkSidebarBg READ darkSidebarBg CONSTANT)
  Q_PROPERTY(QColor darkCardBg READ darkCardBg CONSTANT)
  Q_PROPERTY(QColor darkCardBgSecondary READ darkCardBgSecondary CONSTANT)
  Q_PROPERTY(QColor darkBorder READ darkBorder CONSTANT)
  Q_PROPERTY(QColor darkBorderSubtle READ darkBorderSubtle CONSTANT)

 public:
  using QObject::QObject;

  static const QColor& accent();
  static const QColor& accentDeep();
  static const QColor& emerald();
  static const QColor& amber();
  static const QColor& coral();
  // The primary label colour of the scheme at opacity 0.68.
  Q_INVOKABLE static QColor unselectedLabel(bool dark);
  static const QColor& darkWindowBg();
  static const QColor& darkSidebarBg();
  static const QColor& darkCardBg();
  static const QColor& darkCardBgSecondary();
  static const QColor& darkBorder();
  static const QColor& darkBorderSubtle();

  Q_INVOKABLE static QColor opacity(const QColor& color, qreal opacity) { return withOpacity(color, opacity); }
};

}  // namespace ostrel::kit
