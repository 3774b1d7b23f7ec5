#include "platform/standins/networksetup.h"

namespace ostrel::standin::networksetup {

int dnsForm(const Invocation&) { return -1; }

}  // namespace ostrel::standin::networksetup
