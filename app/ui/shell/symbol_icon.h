// A platform symbol as a QIcon for the tray and the menu: the kit's glyph for
// the name, drawn in one colour at 1x and 2x.
#pragma once

#include <QColor>
#include <QIcon>
#include <QString>

namespace ostrel::ui {

// An empty icon for a name the symbol table lacks.
QIcon symbolIcon(const QString& name, const QColor& color, int pixelSize);

}  // namespace ostrel::ui
