// The tunnel maintenance loop: connect, announce, pump packets, notice the
// first failure, tear down within a bounded grace, wait, connect again, for
// as long as the caller's stop token lives.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>

#include "common/result.h"
#include "engine/api/connect_tunnel.h"
#include "engine/api/hooks.h"
#include "engine/api/tunnel_device.h"

namespace ostrel::engine {

// How long a teardown waits for the pumps of the ended connection.
inline constexpr std::chrono::milliseconds kPumpShutdownGrace{2000};

struct MaintainTunnelConfig {
  TlsConfig TLSConfig;
  std::chrono::milliseconds KeepalivePeriod{15000};
  uint16_t InitialPacketSize = 0;
  EndpointAddr Endpoint;                 // TCP with UseHTTP2, UDP otherwise
  std::shared_ptr<TunnelDevice> Device;  // required
  int MTU = 1280;                        // packet buffers hold MTU+1 bytes
  std::chrono::milliseconds ReconnectDelay{1000};
  bool AlwaysReconnect = true;  // false: wait for outbound traffic before each connect
  bool UseHTTP2 = false;
  std::string OnConnect;     // hook program paths; empty for none
  std::string OnDisconnect;
  std::function<void()> OnConnectFunc;     // after each successful connect, before packets move
  std::function<void()> OnDisconnectFunc;  // after each connection that OnConnectFunc announced
  HookEnvMap HookEnv;

  // Seams. Connect replaces the attempt (ConnectTunnel with the fields
  // above and the service's connect URI when empty).
  std::function<Result<TunnelConnection>(std::stop_token)> Connect;
  std::chrono::milliseconds TeardownGrace = kPumpShutdownGrace;
};

// Returns only once stop has been requested.
void MaintainTunnel(std::stop_token stop, MaintainTunnelConfig cfg);

// Waits for d or a stop request; the cancellation error when the stop came
// first (at once for a non-positive d with a stop already requested).
Result<void> sleepCtx(std::stop_token stop, std::chrono::nanoseconds d);

}  // namespace ostrel::engine
