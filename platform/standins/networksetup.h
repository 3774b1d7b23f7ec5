// The networksetup stand-in: the network services and, per service, the DNS
// servers and the proxy settings, kept in OSTREL_SIM_DIR.
#pragma once

#include "platform/standins/standin.h"

namespace ostrel::standin::networksetup {

// Each form handler returns the exit status, or -1 when the arguments are not
// one of its forms.
int dnsForm(const Invocation& inv);
int proxyForm(const Invocation& inv);

}  // namespace ostrel::standin::networksetup
