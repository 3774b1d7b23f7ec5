// The one place that makes the real controller; the shell sees only its QML
// surface.
#pragma once

#include <QObject>

namespace ostrel::ui {

QObject* makeWarpController(QObject* parent);

}  // namespace ostrel::ui
