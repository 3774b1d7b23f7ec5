// DNS over HTTPS (RFC 8484) on libcurl: POST (or GET ?dns=) with
// application/dns-message over HTTP/2, one connection multiplexed for all
// queries. curl runs its transfers on a thread of its own; answers come back
// to the proxy's thread. The host name is resolved by the bootstrap resolver
// and handed to curl, so curl never asks the system resolver.
#pragma once

#include <memory>
#include <string>

#include "daemon/dns/upstream.h"

namespace ostrel::daemon::dns {

class DohUpstream : public Upstream {
 public:
  static Result<std::unique_ptr<DohUpstream>> create(const UpstreamAddress& address, const UpstreamOptions& options,
                                                     BootstrapResolver& bootstrap);
  ~DohUpstream() override;

  asio::awaitable<Result<std::string>> exchange(std::string query) override;
  void close() override;

  class Transfers;

 private:
  DohUpstream(const UpstreamAddress& address, const UpstreamOptions& options, BootstrapResolver& bootstrap);

  UpstreamAddress address_;
  UpstreamOptions options_;
  BootstrapResolver& bootstrap_;
  std::unique_ptr<Transfers> transfers_;
};

// RFC 4648 base64url without padding (the ?dns= parameter).
std::string base64Url(std::string_view data);

}  // namespace ostrel::daemon::dns
