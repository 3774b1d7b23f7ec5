// The stand-in engine's link to the service: one CONNECT-IP session to the
// endpoint that config.json names, checked against the key it pins, held
// open and made again a second after it ends, for as long as the object
// lives. The stand-in carries SOCKS connections only while the link is up,
// so that its proxy works exactly when a real engine's tunnel would.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "common/result.h"
#include "engine/api/connect_tunnel.h"

namespace ostrel::standin {

class ServiceLink {
 public:
  // onEvent runs on the link's thread at every connect, loss and failed
  // attempt, with whether the link is up and a line for the engine's output.
  using Events = std::function<void(bool up, const std::string& line)>;
  static Result<std::unique_ptr<ServiceLink>> start(const std::string& configPath, bool http2,
                                                    std::chrono::seconds keepalive, Events onEvent);
  ~ServiceLink();
  ServiceLink(const ServiceLink&) = delete;
  ServiceLink& operator=(const ServiceLink&) = delete;

  bool up() const { return up_; }
  std::string endpoint() const { return endpoint_.toString(); }

 private:
  ServiceLink() = default;
  void run(std::stop_token stop);

  engine::TlsConfig tls_;
  engine::EndpointAddr endpoint_;
  bool http2_ = false;
  std::chrono::seconds keepalive_{15};
  Events onEvent_;
  std::atomic<bool> up_{false};
  std::mutex mu_;  // guards current_
  std::optional<engine::TunnelConnection> current_;
  std::jthread thread_;
};

}  // namespace ostrel::standin
