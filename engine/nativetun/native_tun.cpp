/*
 * Builds and runs the native-TUN tunnel. Run checks the config, derives the TLS identity and
 * selects an endpoint before any device exists, so those failures leave nothing to remove.
 * createDevice makes a utun device, configures it and wraps it in a NetstackAdapter, keeping the
 * raw device as the closer. MaintainTunnel then blocks until stop is requested, after which the
 * device is closed.
 */
#include "engine/nativetun/native_tun.h"

#include "engine/api/maintain_tunnel.h"
#include "engine/api/netstack_adapter.h"
#include "engine/config/config.h"
#include "engine/config/endpoint.h"
#include "engine/config/engine_log.h"
#include "engine/nativetun/ifconfig.h"
#include "engine/nativetun/utun_device.h"
#include "engine/tls/identity.h"

namespace ostrel::engine {

namespace {

// Addresses, MTU and up state of a new device, in that order.
Result<void> configureDevice(const std::string& name, const NativeTunConfig& cfg) {
  // Runs before any address is set. With AssignIPv6, IPv6 stays on and only automatic addresses
  // are stopped.
  disableLinkLocal(name, cfg.AssignIPv6);
  if (cfg.AssignIPv4) {
    // The host mask turns into prefix 32, so the IPv4 address is a single host.
    if (auto r = SetIPv4Address(name, appConfig.IPv4, "255.255.255.255"); !r)
      return r.error().wrap("failed to set IPv4 address: ");
    if (auto r = SetIPv4MTU(name, cfg.MTU); !r) return r.error().wrap("failed to set IPv4 MTU: ");
  }
  if (cfg.AssignIPv6) {
    if (auto r = SetIPv6Address(name, appConfig.IPv6, "128"); !r) return r.error().wrap("failed to set IPv6 address: ");
    // The same link-MTU call is repeated, so an IPv6-only device also gets its MTU.
    if (auto r = SetIPv4MTU(name, cfg.MTU); !r) return r.error().wrap("failed to set IPv6 MTU: ");
  }
  // The interface is brought up last, after addresses and MTU.
  if (auto r = SetInterfaceUp(name); !r) return r.error().wrap("failed to bring interface up: ");
  return {};
}

}  // namespace

Result<CreatedDevice> createDevice(const NativeTunConfig& cfg) {
  // An empty name asks for "utun".
  auto tun = UtunDevice::create(cfg.InterfaceName.empty() ? "utun" : cfg.InterfaceName, cfg.MTU);
  if (!tun) return tun.error();
  std::shared_ptr<UtunDevice> device = *tun;
  if (auto r = configureDevice(device->name(), cfg); !r) {
    // A device that fails set-up is closed before the error returns, so no half-configured device
    // is left.
    device->close();
    return r.error();
  }
  // The same device is both wrapped for the loop and kept as the closer.
  return CreatedDevice{std::make_shared<NetstackAdapter>(device), device->name(), device};
}

Result<void> Run(std::stop_token stop, NativeTunConfig cfg) {
  // The config must be loaded; every step below reads appConfig.
  if (!configLoaded) return Error("config not loaded; register first");
  auto privateKey = appConfig.GetEcPrivateKey();
  if (!privateKey) return privateKey.error();
  auto endpointKey = appConfig.GetEcEndpointPublicKey();
  if (!endpointKey) return endpointKey.error();
  auto publicKey = privateKey->publicKey();
  if (!publicKey) return publicKey.error();
  auto cert = GenerateCert(*privateKey, *publicKey);
  if (!cert) return cert.error();
  auto tls = PrepareTlsConfig(*cert, *privateKey, cfg.SNI, *endpointKey);
  if (!tls) return tls.error();
  auto endpoint = SelectEndpointFromConfig(cfg.UseHTTP2, cfg.UseIPv6, cfg.Port);
  if (!endpoint) return endpoint.error();
  if (cfg.UseHTTP2) LogHTTP2Endpoint(*endpoint);

  auto created = createDevice(cfg);
  if (!created) return created.error();
  logf("Created TUN device: {}", created->name);
  // The callback learns the device name before the tunnel loop starts.
  if (cfg.OnDeviceFunc) cfg.OnDeviceFunc(created->name);
  logLine("Tunnel established, you may now set up routing and DNS");

  MaintainTunnelConfig loop;
  loop.TLSConfig = *tls;
  loop.KeepalivePeriod = cfg.KeepalivePeriod;
  loop.InitialPacketSize = cfg.InitialPacketSize;
  loop.Endpoint = *endpoint;
  loop.Device = created->device;
  loop.MTU = cfg.MTU;
  loop.ReconnectDelay = cfg.ReconnectDelay;
  loop.AlwaysReconnect = cfg.AlwaysReconnect;
  loop.UseHTTP2 = cfg.UseHTTP2;
  loop.OnConnect = cfg.OnConnect;
  loop.OnDisconnect = cfg.OnDisconnect;
  loop.OnConnectFunc = std::move(cfg.OnConnectFunc);
  loop.OnDisconnectFunc = std::move(cfg.OnDisconnectFunc);
  // The mode, interface name and config addresses are passed to the loop as HookEnv.
  loop.HookEnv = {{"VADRO_MODE", "nativetun"},
                  {"VADRO_IFACE", created->name},
                  {"VADRO_IPV4", appConfig.IPv4},
                  {"VADRO_IPV6", appConfig.IPv6}};
  // Blocks until stop is requested. Its outcome is not reported, so Run returns success once the
  // loop has started.
  MaintainTunnel(stop, std::move(loop));
  created->closer->close();
  return {};
}

}  // namespace ostrel::engine
