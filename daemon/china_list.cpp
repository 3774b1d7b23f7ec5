// Placeholder until the China list lands: the built-in table only.
#include "daemon/china_list.h"

#include "daemon/daemon.h"
#include "daemon/route_tables.h"

namespace ostrel::daemon {

const std::vector<std::string>& chinaBuiltinList() { return chinaBuiltin(); }

void ChinaIPList::loadFromCIDRs(const std::vector<std::string>&) {}
void ChinaIPList::LoadCache(const std::string&) {}

void Daemon::refreshChinaIPList() {}

}  // namespace ostrel::daemon
