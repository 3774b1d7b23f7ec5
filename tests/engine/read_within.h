// A bounded read for tests: readPacket() blocks until a packet or the
// connection's end, so a test that waits for a packet that never comes
// closes the connection after a limit instead of hanging.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>

#include "engine/connectip/ip_connection.h"

namespace ostrel::testing {

inline Result<std::span<const uint8_t>> readWithin(engine::connectip::IpConnection& c,
                                                   std::chrono::milliseconds limit = std::chrono::seconds(3)) {
  std::jthread watchdog([&](std::stop_token stop) {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    cv.wait_for(lock, stop, limit, [] { return false; });
    if (!stop.stop_requested()) c.close();
  });
  return c.readPacket();
}

}  // namespace ostrel::testing
