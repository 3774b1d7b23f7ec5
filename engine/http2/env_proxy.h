// The proxy the environment names for an https request: HTTPS_PROXY (or
// https_proxy) unless NO_PROXY (or no_proxy) excludes the host, in the way
// Go's net/http reads them. Requests to localhost and loopback addresses are
// never proxied.
#pragma once

#include <optional>

#include "common/process.h"
#include "engine/http2/url.h"

namespace ostrel::engine::http2 {

// Nothing when no proxy applies or the setting is malformed.
std::optional<Url> httpsProxyFor(const Url& target, const Environment& env);

}  // namespace ostrel::engine::http2
