// The menu-bar menu of one connection phase, as the real menu widget draws it:
// the menu beside its language and theme submenus, in one picture.
#pragma once

#include <QImage>

namespace ostrel::gallery {

// phase: WarpPhase in declared order; language 1 is Chinese.
QImage trayMenuShot(int phase, bool dark, int language);

}  // namespace ostrel::gallery
