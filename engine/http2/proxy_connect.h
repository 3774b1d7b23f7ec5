// An HTTP/1.1 CONNECT tunnel through a proxy, on a stream already connected
// to it (TCP, or TLS for an https proxy).
#pragma once

#include <memory>
#include <string>

#include "engine/http2/byte_stream.h"
#include "engine/http2/url.h"

namespace ostrel::engine::http2 {

// Asks the proxy for a tunnel to target (host:port), with Basic credentials
// when the proxy URL has user information. The stream then carries the
// tunnel.
Result<std::unique_ptr<ByteStream>> proxyConnect(std::unique_ptr<ByteStream> stream, const Url& proxy,
                                                 const std::string& target, const DialContext& ctx);

}  // namespace ostrel::engine::http2
