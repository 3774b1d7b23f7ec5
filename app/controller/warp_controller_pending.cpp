// Operations whose bodies land in their own files; each is removed from here
// when it does.
#include "app/controller/warp_controller.h"

namespace ostrel::app {


}  // namespace ostrel::app
