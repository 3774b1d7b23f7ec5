// Who holds the other end of a Unix-domain socket.
#pragma once

#include <sys/types.h>

#include <optional>

namespace ostrel {

// The account of the process at the other end of a connected Unix-domain
// socket, as the kernel recorded it at the connect; nullopt when it cannot
// be told.
std::optional<uid_t> peerUid(int fd);

}  // namespace ostrel
