/*
 * Builds one tunnel session from the config file and keeps it open on a thread of its own. start
 * loads the config, derives the device key, certificate, pinned TLS settings and endpoint, then
 * starts the thread only once every field is set. run connects, publishes the live connection in
 * current_ under mu_, reads until the connection ends, and retries after a pause. The destructor
 * relies on current_: it requests stop, then closes the published connection so the blocked read
 * returns and the thread can be joined.
 */
#include "tests/peers/vadro/service_link.h"

#include <condition_variable>

#include "common/service.h"
#include "engine/config/config.h"
#include "engine/config/endpoint.h"
#include "engine/tls/identity.h"

namespace ostrel::standin {

namespace {

constexpr auto kReconnectDelay = std::chrono::seconds(1);

// Sleeps for d unless stop comes first; false on stop.
bool pause(std::stop_token stop, std::chrono::milliseconds d) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  // The predicate never holds, so the wait ends only at the deadline or when stop is requested.
  return !cv.wait_for(lock, stop, d, [] { return false; });
}

}  // namespace

Result<std::unique_ptr<ServiceLink>> ServiceLink::start(const std::string& configPath, bool http2,
                                                        std::chrono::seconds keepalive, Events onEvent) {
  if (auto loaded = engine::LoadConfig(configPath); !loaded) return loaded.error().wrap("load config: ");
  auto device = engine::appConfig.GetEcPrivateKey();
  if (!device) return device.error();
  auto pinned = engine::appConfig.GetEcEndpointPublicKey();
  if (!pinned) return pinned.error();
  auto devicePublic = device->publicKey();
  if (!devicePublic) return devicePublic.error();
  auto cert = engine::GenerateCert(*device, *devicePublic);
  if (!cert) return cert.error();
  auto tls = engine::PrepareTlsConfig(*cert, *device, "", *pinned);
  if (!tls) return tls.error();
  auto endpoint = engine::SelectEndpointFromConfig(http2, false, 443);
  if (!endpoint) return endpoint.error();

  std::unique_ptr<ServiceLink> link(new ServiceLink);
  link->tls_ = *tls;
  link->endpoint_ = *endpoint;
  link->http2_ = http2;
  link->keepalive_ = keepalive;
  link->onEvent_ = std::move(onEvent);
  // The raw self pointer stays valid because the destructor joins this thread before any member is
  // destroyed.
  link->thread_ = std::jthread([self = link.get()](std::stop_token stop) { self->run(stop); });
  return link;
}

ServiceLink::~ServiceLink() {
  thread_.request_stop();
  {
    std::lock_guard lock(mu_);
    // Closing under mu_ wakes the readPacket call blocked in run; without it the join below could
    // wait forever.
    if (current_) current_->close();
  }
  if (thread_.joinable()) thread_.join();
}

void ServiceLink::run(std::stop_token stop) {
  while (!stop.stop_requested()) {
    auto attempt = engine::ConnectTunnel(stop, tls_, engine::DefaultQuicConfig(keepalive_, 0), service::kConnectURI,
                                         endpoint_, http2_);
    if (!attempt) {
      onEvent_(false, "Failed to connect tunnel: " + attempt.error().message());
    } else if (attempt->response.statusCode != 200) {
      onEvent_(false, "Tunnel connection failed: " + attempt->response.status());
      attempt->close();
    } else {
      {
        std::lock_guard lock(mu_);
        current_ = *attempt;
      }
      // Stop may have come after ConnectTunnel returned but before current_ was set, when the
      // destructor found nothing to close; closing here still ends the read loop.
      if (stop.stop_requested()) attempt->close();
      up_ = true;
      onEvent_(true, "Connected to MASQUE server");
      // Nothing is sent through the tunnel; reading only tells when it ends.
      std::string why;
      for (;;) {
        auto packet = attempt->connection->readPacket();
        // Read errors that do not end the connection are skipped and reading goes on.
        if (!packet && attempt->connection->readErrorEndsConnection(packet.error())) {
          why = packet.error().message();
          break;
        }
      }
      up_ = false;
      {
        std::lock_guard lock(mu_);
        current_.reset();
      }
      attempt->close();
      // A loss caused by shutdown is not reported as an event.
      if (!stop.stop_requested()) onEvent_(false, "Tunnel connection lost: " + why);
    }
    if (!pause(stop, kReconnectDelay)) return;
  }
}

}  // namespace ostrel::standin
