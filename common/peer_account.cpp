/*
 * Asks the kernel who the peer is, through getpeereid on Apple systems and SO_PEERCRED elsewhere,
 * giving nullopt when the call fails.
 */
#include "common/peer_account.h"

#include <sys/socket.h>
#include <unistd.h>

namespace ostrel {

std::optional<uid_t> peerUid(int fd) {
#ifdef __APPLE__
  uid_t uid = 0;
  gid_t gid = 0;
  if (::getpeereid(fd, &uid, &gid) != 0) return std::nullopt;
  return uid;
#else
  ucred cred{};
  socklen_t length = sizeof cred;
  // A reply of another length counts as a failure, so a partly filled ucred is never read.
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0 || length != sizeof cred) return std::nullopt;
  return cred.uid;
#endif
}

}  // namespace ostrel
