// DNS over HTTPS for the test upstream: HTTP/2 over TLS (ALPN h2), POST and
// GET ?dns= on any path, one thread per connection.
#pragma once

#include <gnutls/gnutls.h>

namespace ostrel::peers::dns {

void serveDoh(int listenFd, gnutls_certificate_credentials_t cred);

}  // namespace ostrel::peers::dns
