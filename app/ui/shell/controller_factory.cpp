#include "app/ui/shell/controller_factory.h"

#include "app/controller/warp_controller.h"

namespace ostrel::ui {

QObject* makeWarpController(QObject* parent) { return new app::WarpController(parent); }

}  // namespace ostrel::ui
