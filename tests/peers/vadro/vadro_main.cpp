// A stand-in for the outside engine executable `vadro`, speaking the two
// command lines the app uses:
//
//   vadro register -a -c CONFIG -n NAME
//   vadro [--http2] socks -c CONFIG -b ADDRESS -p PORT --always-reconnect -k 15s
//
// register writes a config.json with a fresh P-256 device key (SEC 1, base64),
// the service's endpoints and an endpoint key (PEM); socks serves SOCKS5 on
// ADDRESS:PORT, dialling every destination directly, and prints
// "Connected to MASQUE server" once it listens. SIGTERM and SIGINT end it.
//
// Against a local service (the whole system run here) it is an honest engine:
//   VADRO_STANDIN_EDGE_KEY=FILE   register pins the public key in FILE (PEM),
//                                 the local edge's, instead of a random one
//   VADRO_STANDIN_UPSTREAM=IP:PORT  socks holds a CONNECT-IP session to the
//                                 config's endpoint (over HTTP/2 with --http2),
//                                 prints the marker each time it is up, and
//                                 carries connections through the SOCKS5
//                                 server at IP:PORT on the service's side
//                                 only while it is up
//
// Switches, from the environment:
//   VADRO_STANDIN_LOG=FILE        append the arguments, folder and preload variables
//   VADRO_STANDIN_OUTPUT=TEXT     written (as one write) before anything else
//   VADRO_STANDIN_OUTPUT2=TEXT    written as a second write 150 ms later
//   VADRO_STANDIN_EXIT=N          exit with N right after the output
//   VADRO_STANDIN_REGISTER=nowrite|hang   register exits 0 without a file, or never ends
//   VADRO_STANDIN_MARKER=LINE     the readiness line (set but empty: none)
//   VADRO_STANDIN_LISTEN=0        print the marker without listening
//   VADRO_STANDIN_QUIET=1         no output of its own but the marker
//   VADRO_STANDIN_IGNORE_TERM=1   ignore SIGTERM and SIGINT
//   VADRO_STANDIN_HANDOFF=1       a forked second process serves the port; this
//                                 one keeps the listener and leaves once the
//                                 second accepts a connection
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/files.h"
#include "common/flags.h"
#include "common/service.h"
#include "common/text.h"
#include "common/unique_fd.h"
#include "engine/config/keys.h"
#include "tests/peers/vadro/service_link.h"
#include "tests/peers/vadro/standin_socks.h"

using namespace ostrel;

namespace {

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::optional<std::string>(v) : std::nullopt;
}

bool envOn(const char* name) { return env(name).value_or("") == "1"; }

void say(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void line(const std::string& text) { say(text + "\n"); }

void logInvocation(const std::vector<std::string>& args) {
  auto path = env("VADRO_STANDIN_LOG");
  if (!path) return;
  std::string entry = "args: " + join(args, " ") + "\ncwd: " + std::filesystem::current_path().string() + "\n";
  for (const char* name : {"LD_PRELOAD", "DYLD_INSERT_LIBRARIES"})
    entry += std::string("env ") + name + (std::getenv(name) ? " set\n" : " unset\n");
  if (auto fd = openAppendNoFollow(*path, 0644)) (void)writeAll(fd->get(), entry);
}

// The scripted output and early exit every command starts with.
void scriptedStart() {
  if (auto out = env("VADRO_STANDIN_OUTPUT")) say(*out);
  if (auto out = env("VADRO_STANDIN_OUTPUT2")) {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    say(*out);
  }
  if (auto code = env("VADRO_STANDIN_EXIT")) std::exit(static_cast<int>(parseInt(*code).value_or(1)));
}

void sleepForever() {
  for (;;) pause();
}

std::string randomHex(size_t bytes) {
  std::random_device rd;
  std::string out;
  for (size_t i = 0; i < bytes; ++i) out += fmt::format("{:02x}", rd() & 0xFF);
  return out;
}

// The endpoint's public key (SPKI DER): the local edge's when named, else a
// fresh one nobody holds.
Result<engine::Bytes> endpointKey() {
  if (auto file = env("VADRO_STANDIN_EDGE_KEY")) {
    auto text = readFile(*file);
    if (!text) return text.error();
    auto der = engine::firstPemBlock(*text);
    if (!der) return der.error();
    auto key = engine::EcPublicKey::fromSpki(*der);
    if (!key) return key.error();
    return key->spki();
  }
  auto edge = engine::EcPrivateKey::generate();
  if (!edge) return edge.error();
  auto pub = edge->publicKey();
  if (!pub) return pub.error();
  return pub->spki();
}

int registerDevice(const std::string& configPath, const std::string& name) {
  auto mode = env("VADRO_STANDIN_REGISTER").value_or("");
  if (mode == "hang") sleepForever();
  if (mode == "nowrite") return 0;
  auto device = engine::EcPrivateKey::generate();
  auto deviceDer = device ? device->sec1() : Result<engine::Bytes>(device.error());
  auto edgeSpki = endpointKey();
  if (!deviceDer || !edgeSpki) {
    line("failed to make keys: " + (deviceDer ? edgeSpki.error() : deviceDer.error()).message());
    return 1;
  }
  nlohmann::ordered_json config = {
      {"private_key", engine::base64Encode(*deviceDer)},
      {"endpoint_v4", service::kEndpointV4},
      {"endpoint_v6", service::kEndpointV6},
      {"endpoint_h2_v4", service::kHTTP2EndpointV4},
      {"endpoint_h2_v6", ""},
      {"endpoint_pub_key", engine::pemEncode("PUBLIC KEY", *edgeSpki)},
      {"license", randomHex(12)},
      {"id", "standin-" + randomHex(8)},
      {"access_token", randomHex(16)},
      {"ipv4", "172.16.0.2"},
      {"ipv6", "2606:4700:110:8a36::2"},
  };
  if (auto w = writeFileAtomic(configPath, config.dump(2) + "\n", 0600); !w) {
    line("failed to write config: " + w.error().message());
    return 1;
  }
  line("registered device " + config["id"].get<std::string>() + " as " + name);
  return 0;
}

// Forks: the parent keeps the listening socket until the child, which
// serves, accepts its first connection; the child gets the pipe's write end.
UniqueFd handOff(asio::io_context& io) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return {};
  io.notify_fork(asio::io_context::fork_prepare);
  pid_t pid = fork();
  if (pid > 0) {
    signal(SIGTERM, SIG_DFL);  // asio's handlers would keep it alive
    signal(SIGINT, SIG_DFL);
    close(fds[1]);
    char c;
    (void)!read(fds[0], &c, 1);
    std::_Exit(0);
  }
  io.notify_fork(asio::io_context::fork_child);
  close(fds[0]);
  return UniqueFd(fds[1]);
}

// "IP:PORT" of the service side's SOCKS5 server, when the environment names one.
std::optional<standin::SocksUpstream> upstreamFromEnv() {
  auto text = env("VADRO_STANDIN_UPSTREAM");
  if (!text || text->empty()) return std::nullopt;
  size_t colon = text->rfind(':');
  standin::SocksUpstream up;
  up.host = text->substr(0, colon == std::string::npos ? 0 : colon);
  up.port = static_cast<uint16_t>(parseInt(colon == std::string::npos ? "" : text->substr(colon + 1)).value_or(0));
  return up;
}

// "15s" and the like, in whole seconds; 15 when it does not parse.
std::chrono::seconds seconds(const std::string& text) {
  std::string digits = text.ends_with("s") ? text.substr(0, text.size() - 1) : text;
  return std::chrono::seconds(parseInt(digits).value_or(15));
}

int serveSocks(const std::string& configPath, const std::string& address, long long port, bool http2,
               const std::string& keepalive) {
  if (auto config = readFile(configPath); !config) {
    line("failed to load config: " + config.error().message());
    return 1;
  }
  if (port < 0 || port > 65535) {
    line("failed to start socks: invalid port " + std::to_string(port));
    return 1;
  }
  asio::io_context io(1);
  bool quiet = envOn("VADRO_STANDIN_QUIET");
  UniqueFd handoff;  // the serving process's end of the hand-off pipe
  std::unique_ptr<standin::ServiceLink> link;  // set before io runs, ended after it
  auto upstream = upstreamFromEnv();
  if (upstream) upstream->open = [&link] { return link && link->up(); };
  standin::SocksServer server(
      io,
      [&handoff] {
        if (!handoff) return;
        (void)!write(handoff.get(), "x", 1);
        handoff.reset();  // once: the other process is gone after it
      },
      upstream);
  // Before listening: whoever sees the port open may signal at once.
  std::optional<asio::signal_set> stop;
  if (envOn("VADRO_STANDIN_IGNORE_TERM")) {
    signal(SIGTERM, SIG_IGN);
    signal(SIGINT, SIG_IGN);
  } else {
    stop.emplace(io, SIGTERM, SIGINT);
    stop->async_wait([&](const asio::error_code& ec, int) {
      if (!ec) io.stop();
    });
  }
  if (env("VADRO_STANDIN_LISTEN").value_or("1") != "0") {
    if (auto l = server.listen(address, static_cast<uint16_t>(port)); !l) {
      line("failed to start socks: " + l.error().message());
      return 1;
    }
    if (!quiet) line("SOCKS proxy listening on " + address + ":" + std::to_string(port));
    if (envOn("VADRO_STANDIN_HANDOFF")) handoff = handOff(io);
  }
  if (upstream) {
    auto started = standin::ServiceLink::start(configPath, http2, seconds(keepalive),
                                               [](bool, const std::string& event) { line(event); });
    if (!started) {
      line("failed to prepare tunnel: " + started.error().message());
      return 1;
    }
    link = std::move(*started);
    if (!quiet) line(std::string("Using ") + (http2 ? "HTTP/2 endpoint " : "HTTP/3 endpoint ") + link->endpoint());
    io.run();
    link.reset();
    return 0;
  }
  if (!quiet)
    line(std::string("Using ") + (http2 ? "HTTP/2 endpoint " : "HTTP/3 endpoint ") +
         (http2 ? service::kHTTP2EndpointV4 : service::kEndpointV4) + ":443");
  auto marker = env("VADRO_STANDIN_MARKER");
  if (!marker) marker = "Connected to MASQUE server";
  if (!marker->empty()) line(*marker);

  io.run();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  logInvocation(args);
  bool http2 = false;
  FlagSet global("vadro");
  global.addBool("http2", &http2, false, "use the HTTP/2 transport");
  auto top = global.parse(args);
  if (top.outcome != FlagSet::Outcome::Parsed || top.rest.empty()) {
    std::fprintf(stderr, "usage: vadro [--http2] register|socks [flags]\n");
    return 2;
  }
  std::string command = top.rest.front();
  std::string config, name, bind, keepalive;
  bool accept = false, alwaysReconnect = false;
  long long port = 0;
  FlagSet flags("vadro " + command);
  flags.addString("c", &config, "config.json", "config file");
  if (command == "register") {
    flags.addBool("a", &accept, false, "accept the terms of service");
    flags.addString("n", &name, "", "device name");
  } else if (command == "socks") {
    flags.addString("b", &bind, "127.0.0.1", "address to listen on");
    flags.addInt("p", &port, 1080, "port to listen on");
    flags.addBool("always-reconnect", &alwaysReconnect, false, "reconnect forever");
    flags.addString("k", &keepalive, "30s", "keepalive period");
  } else {
    std::fprintf(stderr, "vadro: unknown command %s\n", command.c_str());
    return 2;
  }
  auto parsed = flags.parse(std::vector<std::string>(top.rest.begin() + 1, top.rest.end()));
  if (parsed.outcome != FlagSet::Outcome::Parsed) {
    std::fprintf(stderr, "%s\n", parsed.error.c_str());
    return 2;
  }

  scriptedStart();
  return command == "register" ? registerDevice(config, name) : serveSocks(config, bind, port, http2, keepalive);
}
