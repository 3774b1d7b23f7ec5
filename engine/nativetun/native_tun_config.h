// The parameters of one native-TUN run of the engine, passed by value.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace ostrel::engine {

struct NativeTunConfig {
  std::string InterfaceName;  // empty means "utun"
  int MTU = 1280;
  std::chrono::milliseconds KeepalivePeriod{15000};
  uint16_t InitialPacketSize = 0;  // 0: the QUIC stack's default
  std::chrono::milliseconds ReconnectDelay{1000};
  bool AlwaysReconnect = true;
  int Port = 443;
  bool UseHTTP2 = false;
  bool UseIPv6 = false;
  bool AssignIPv4 = true;
  bool AssignIPv6 = false;
  std::string SNI;           // empty: the service's default server name
  std::string OnConnect;     // hook program paths
  std::string OnDisconnect;
  std::function<void()> OnConnectFunc;
  std::function<void()> OnDisconnectFunc;
  std::function<void(const std::string& iface)> OnDeviceFunc;
};

}  // namespace ostrel::engine
