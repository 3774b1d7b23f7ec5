// The route(8) stand-in: the forms the daemon runs,
//   route -n add|change|delete [-inet6] -net A/N|-host A [-interface IF | GW]
//   route -n get [-inet6] default
// with macOS's output shapes. A change swaps the route in one step and fails
// with "not in table" when there is none. Two tables stand behind it: a simulated one in
// OSTREL_SIM_DIR (the default), and with OSTREL_ROUTE_MODE=kernel the Linux
// kernel's own table through iproute2, for tests inside a network namespace.
//
// Simulated state: "route.table", one route per line ("27.32.0.0/12 gateway
// 192.168.1.1", "0.0.0.0/1 interface utun3"); "route.gateway" and
// "route.gateway6" hold the default gateway of each family and, after a
// blank, its interface (en0 when left out); a missing file means no default.
// "route.hang" makes every call whose arguments joined by blanks hold its
// first line (any call when that is empty) hang, as a wedged route(8) would,
// until it is killed or the file is removed.
#pragma once

#include <memory>
#include <optional>
#include <variant>
#include <string>
#include <vector>

#include "common/ip.h"
#include "common/result.h"
#include "platform/standins/standin.h"

namespace ostrel::standin::route {

enum class Verb { Add, Change, Delete, Get };

struct Command {
  Verb verb = Verb::Get;
  bool inet6 = false;
  bool host = false;
  IpPrefix dst;          // masked, as the kernel keeps it; a host is /32 or /128
  std::string shownDst;  // the destination as route(8) echoes it
  std::string gateway;   // an address, or the interface name with -interface
  bool viaInterface = false;
};

struct CommandError {
  int status;           // 64 for usage, 68 for a bad address
  std::string message;  // for standard error
};

// A command, or the error route(8) would print for the arguments.
std::variant<Command, CommandError> parseCommand(const std::vector<std::string>& args);

struct DefaultRoute {
  std::string gateway;  // empty for a route through an interface only
  std::string iface;
};

// A routing table. Failures carry the routing socket's words: "File exists",
// "not in table" or another reason.
class Table {
 public:
  virtual ~Table() = default;
  virtual Result<void> add(const Command& cmd) = 0;
  virtual Result<void> change(const Command& cmd) = 0;
  virtual Result<void> remove(const Command& cmd) = 0;
  virtual std::optional<DefaultRoute> defaultRoute(bool inet6) = 0;
};

std::unique_ptr<Table> simTable(const Invocation& inv);
std::unique_ptr<Table> kernelTable();

}  // namespace ostrel::standin::route
