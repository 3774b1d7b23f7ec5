#include "platform/standins/networksetup.h"

namespace ostrel::standin::networksetup {

int proxyForm(const Invocation&) { return -1; }

}  // namespace ostrel::standin::networksetup
