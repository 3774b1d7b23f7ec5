// Drawing helpers of the main window: fonts that the kit's AppFonts gives only
// in two steps (a face chosen for its weight, then another weight applied on
// top), the middle truncation over several lines that Qt's Text lacks, and
// the kit's continuous rounded rectangle as SVG path data.
#pragma once

#include <QFont>
#include <QObject>
#include <QtQml/qqmlregistration.h>

#include "app/ui/kit/app_fonts.h"

namespace ostrel::window {

class WindowStyle : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON

 public:
  using QObject::QObject;

  // AppFonts.text(size, weight, language), then `applied` (a QFont::Weight).
  Q_INVOKABLE static QFont text(qreal size, ostrel::kit::AppFonts::InterWeight weight, int language, int applied);
  // AppFonts.mono(size) at a weight.
  Q_INVOKABLE static QFont mono(qreal size, int weight);
  // The text shortened in the middle so that it fits `lines` lines of
  // `width` when broken at word boundaries (inside a word only when it is
  // wider than a line); unchanged when it already fits.
  Q_INVOKABLE static QString elideMiddle(const QString& text, const QFont& font, qreal width, int lines);
  Q_INVOKABLE static QString roundedRect(qreal width, qreal height, qreal radius);
};

}  // namespace ostrel::window
