// The app's side of the daemon's control socket: one request line out, one
// reply line back, decoded into the app's own records. Every operation blocks
// its caller; none keeps state between calls.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "app/services/model_enums.h"
#include "common/result.h"

namespace ostrel::app {

enum class DaemonErrorKind { connectFailed, commandFailed, notReady, installFailed, binaryNotFound, installCanceled };

// A failure of the daemon link or of the daemon's installation. It travels as
// an Error (English description as the message, the kind in the code, the
// text as the cause) and is worded for the user in either language.
struct DaemonError {
  DaemonErrorKind kind;
  std::string text;  // for the first four kinds

  std::string description(AppLanguage language) const;
  Error error() const;
  // The DaemonError an Error carries, if it is one.
  static std::optional<DaemonError> from(const Error& error);

  static Error connectFailed(std::string text) {
    return DaemonError{DaemonErrorKind::connectFailed, std::move(text)}.error();
  }
  static Error commandFailed(std::string text) {
    return DaemonError{DaemonErrorKind::commandFailed, std::move(text)}.error();
  }
  static Error notReady(std::string text) { return DaemonError{DaemonErrorKind::notReady, std::move(text)}.error(); }
  static Error installFailed(std::string text) {
    return DaemonError{DaemonErrorKind::installFailed, std::move(text)}.error();
  }
  static Error binaryNotFound() { return DaemonError{DaemonErrorKind::binaryNotFound, {}}.error(); }
  static Error installCanceled() { return DaemonError{DaemonErrorKind::installCanceled, {}}.error(); }
};

// What the user sees for an error: a DaemonError's description in the
// language, any other error's message.
std::string describe(const Error& error, AppLanguage language);

struct DaemonClientLimits {
  std::chrono::milliseconds exchange{30000};  // connect, write and the reply
  size_t maxReply = 16 << 20;                 // bytes before the first line feed
};

class DaemonClient {
 public:
  DaemonClient() = delete;

  static constexpr const char* kSocketPath = "/var/run/ostrel.sock";

  // Every field is optional: the daemon leaves empty texts and lists out.
  struct Status {
    std::optional<bool> ok;
    std::optional<bool> tunnelOn;
    std::optional<bool> connected;
    std::optional<std::string> tunIface;
    std::optional<std::string> tunErr;
    std::optional<std::string> dnsMode;
    std::optional<std::string> dnsUpstream;
    std::optional<bool> dnsRunning;
    std::optional<std::string> dnsErr;
    std::optional<std::string> listen;
    std::optional<std::vector<std::string>> excludes;
    std::optional<int64_t> uptimeSec;
    std::optional<uint64_t> routeGen;
    std::optional<std::string> version;

    bool operator==(const Status&) const = default;
  };

  struct Reply {
    bool ok = false;
    std::optional<std::string> msg;
    std::optional<Status> status;
  };

  using Limits = DaemonClientLimits;

  // One exchange; a reply with ok false is returned like any other. A stop
  // request ends it at once with connectFailed("cancelled").
  static Result<Reply> call(std::string_view cmd, const std::vector<std::string>& args, const std::string& sock,
                            const Limits& limits = {}, std::stop_token stop = {});
  // "ping" answered with a status.
  static bool isReachable(const std::string& sock, const Limits& limits = {});

  static Result<void> setDNS(const std::string& mode, const std::optional<std::string>& custom,
                             const std::string& sock, std::stop_token stop = {});
  static Result<void> exclude(const std::string& entry, const std::string& sock, std::stop_token stop = {});
  static Result<void> include(const std::string& entry, const std::string& sock, std::stop_token stop = {});
  static Result<void> setNAT64(const std::string& prefix, const std::string& sock, std::stop_token stop = {});
  static Result<void> setChinaDirect(bool on, const std::string& sock, std::stop_token stop = {});

  // Polls "status" until the tunnel is up; notReady at the deadline,
  // commandFailed at once when a stopped tunnel reports an error, and
  // notReady("cancelled") soon after a stop request.
  static Result<Status> waitUntilReady(std::chrono::milliseconds timeout, const std::string& sock,
                                       std::chrono::milliseconds pollInterval = std::chrono::milliseconds(350),
                                       std::stop_token stop = {});

  // The wire forms.
  static std::string encodeRequest(std::string_view cmd, const std::vector<std::string>& args);
  static Result<Reply> decodeReply(std::string_view line);
};

}  // namespace ostrel::app
