/*
 * Configures network interfaces by running the platform's tool with an argument list: ifconfig on
 * macOS, ip elsewhere. Each setter builds its arguments, runs them through runTool and logs
 * success. disableLinkLocal writes a procfs file instead of running a tool, and does nothing on
 * macOS.
 */
#include "engine/nativetun/ifconfig.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>

#include "common/ip.h"
#include "common/process.h"
#include "engine/config/engine_log.h"
#include "platform/tools.h"

namespace ostrel::engine {

namespace {

// Stdout and stderr are combined and the run is limited to 10 seconds. A failure carries the
// tool's output, or the process failure text when the tool printed nothing.
Result<void> runTool(const char* tool, const std::vector<std::string>& args) {
  RunOptions options;
  options.output = OutputMode::Combined;
  options.timeout = std::chrono::seconds(10);
  RunResult r = runProcess(platform::toolPath(tool), args, options);
  if (r.success()) return {};
  return Error(r.out.empty() ? r.failureText() : r.out);
}

#ifdef __APPLE__
Result<void> ifconfig(const std::vector<std::string>& args) { return runTool("ifconfig", args); }
#else
Result<void> ip(const std::vector<std::string>& args) { return runTool("ip", args); }
#endif

}  // namespace

int maskPrefixLength(const std::string& mask) {
  auto m = IpAddress::parse(mask);
  if (!m || !m->isV4()) return 32;
  uint32_t v = m->v4HostOrder();
  uint32_t inverted = ~v;
  if ((inverted & (inverted + 1)) != 0) return 32;  // ones must lead, zeros follow
  return __builtin_popcount(v);
}

Result<void> SetIPv4Address(const std::string& iface, const std::string& address, const std::string& mask) {
  std::string cidr = address + "/" + std::to_string(maskPrefixLength(mask));
#ifdef __APPLE__
  // The address is given twice, as local and destination, since a utun is point-to-point.
  auto done = ifconfig({iface, "inet", cidr, address, "alias"});
#else
  auto done = ip({"-4", "addr", "add", cidr, "dev", iface});
#endif
  if (done) logLine("IPv4 address set successfully: " + address);
  return done;
}

Result<void> SetIPv6Address(const std::string& iface, const std::string& address, const std::string& prefixLength) {
#ifdef __APPLE__
  auto done = ifconfig({iface, "inet6", address, "prefixlen", prefixLength, "alias"});
#else
  // nodad: the address is ours alone on a point-to-point device.
  auto done = ip({"-6", "addr", "add", address + "/" + prefixLength, "dev", iface, "nodad"});
#endif
  if (done) logLine("IPv6 address set successfully: " + address);
  return done;
}

Result<void> SetIPv4MTU(const std::string& iface, int mtu) {
#ifdef __APPLE__
  auto done = ifconfig({iface, "mtu", std::to_string(mtu)});
#else
  auto done = ip({"link", "set", "dev", iface, "mtu", std::to_string(mtu)});
#endif
  if (done) logLine("MTU set successfully: " + std::to_string(mtu));
  return done;
}

Result<void> SetInterfaceUp(const std::string& iface) {
#ifdef __APPLE__
  return ifconfig({iface, "up"});
#else
  return ip({"link", "set", "dev", iface, "up"});
#endif
}

void disableLinkLocal([[maybe_unused]] const std::string& iface, [[maybe_unused]] bool keepIPv6) {
#ifndef __APPLE__
  // keepIPv6 writes 1 to addr_gen_mode; otherwise 1 goes to disable_ipv6. An open or write that
  // fails is ignored.
  std::string path = "/proc/sys/net/ipv6/conf/" + iface + (keepIPv6 ? "/addr_gen_mode" : "/disable_ipv6");
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
  if (fd) [[maybe_unused]] auto n = ::write(fd.get(), "1\n", 2);
#endif
}

}  // namespace ostrel::engine
