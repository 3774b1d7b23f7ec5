// The interface set-up a utun device needs: its addresses, MTU and up state,
// in macOS's ifconfig(8) argument lists there and with iproute2's ip(8) on
// Linux. Tools come from the tool table and run with an argument list; a
// refusal is an error whose text is the tool's combined output as printed.
#pragma once

#include <string>

#include "common/result.h"

namespace ostrel::engine {

// interface "inet" address/prefix address "alias"; the prefix length comes
// from the dotted mask (32 unless the mask is contiguous).
Result<void> SetIPv4Address(const std::string& iface, const std::string& address, const std::string& mask);
// interface "inet6" address "prefixlen" prefixLength "alias"
Result<void> SetIPv6Address(const std::string& iface, const std::string& address, const std::string& prefixLength);
// interface "mtu" N
Result<void> SetIPv4MTU(const std::string& iface, int mtu);
// interface "up"
Result<void> SetInterfaceUp(const std::string& iface);

// Leading one bits of a contiguous dotted IPv4 mask; 32 for anything else.
int maskPrefixLength(const std::string& mask);

// Linux gives a new device an IPv6 link-local address and talks on it; a
// utun has none. Turns IPv6 off on the device, or with keepIPv6 only the
// automatic addresses. Best effort: a kernel without IPv6 has nothing to stop.
void disableLinkLocal(const std::string& iface, bool keepIPv6);

}  // namespace ostrel::engine
