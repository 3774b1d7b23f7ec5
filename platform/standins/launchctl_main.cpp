/*
 * Dispatches launchctl's subcommands while holding the state lock that main takes for the whole
 * run, so bootstrap, bootout, kickstart and setenv each read and write the job records in one
 * piece. Only the system domain is accepted. Labels are limited to letters, digits, '.', '_' and
 * '-' before they become part of a state file name. Failures exit with launchctl-like codes: 64
 * for usage, 5 for bootstrap, and 3 or 113 for an unknown job.
 */
#include <algorithm>
#include <cstdio>
#include <string_view>

#include "platform/standins/launchctl.h"

using namespace ostrel;
using namespace ostrel::standin;
using namespace ostrel::standin::launchctl;

namespace {

// "system/<label>" → label; nothing for another domain or an unsafe label.
std::optional<std::string> systemLabel(std::string_view target) {
  constexpr std::string_view domain = "system/";
  if (!target.starts_with(domain)) return std::nullopt;
  std::string_view label = target.substr(domain.size());
  auto labelChar = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
  };
  // "." and ".." pass the character test, so they are rejected by name.
  if (label.empty() || label == "." || label == ".." || !std::all_of(label.begin(), label.end(), labelChar))
    return std::nullopt;
  return std::string(label);
}

int bootstrap(const Invocation& inv) {
  if (inv.args.size() != 3 || inv.args[1] != "system") {
    std::fprintf(stderr, "Usage: launchctl bootstrap <domain-target> <service-path>\n");
    return 64;
  }
  auto spec = readJobSpec(inv.args[2]);
  if (!spec) {
    std::fprintf(stderr, "%s\nBootstrap failed: 5: Input/output error\n", spec.error().message().c_str());
    return 5;
  }
  // The plist's Label is held to the same rule as a target, so a label holding '/' fails with 5.
  if (!systemLabel("system/" + spec->label)) {
    std::fprintf(stderr, "Bootstrap failed: 5: Input/output error\n");
    return 5;
  }
  // A label that already has a record is never bootstrapped a second time.
  if (loadJob(inv, spec->label)) {
    std::fprintf(stderr, "Bootstrap failed: 5: Input/output error\n");
    return 5;
  }
  JobState state;
  state.plist = inv.args[2];
  // Without RunAtLoad the job is recorded with pids 0 and stays down until a kickstart.
  if (spec->runAtLoad)
    if (auto started = startJob(inv, *spec, state); !started) {
      std::fprintf(stderr, "%s\nBootstrap failed: 5: Input/output error\n", started.error().message().c_str());
      return 5;
    }
  if (auto saved = saveJob(inv, spec->label, state); !saved) {
    // If the record cannot be saved, the job just started is stopped, so that no keeper runs
    // without a record.
    stopJob(state);
    std::fprintf(stderr, "%s\n", saved.error().message().c_str());
    return 1;
  }
  return 0;
}

int bootout(const Invocation& inv) {
  auto label = inv.args.size() == 2 ? systemLabel(inv.args[1]) : std::nullopt;
  if (!label) {
    std::fprintf(stderr, "Usage: launchctl bootout <service-target>\n");
    return 64;
  }
  auto state = loadJob(inv, *label);
  if (!state) {
    std::fprintf(stderr, "Boot-out failed: 3: No such process\n");
    return 3;
  }
  // The job is stopped before its record is removed. A keeper attempting a restart finds no record
  // of its own and exits.
  stopJob(*state);
  forgetJob(inv, *label);
  return 0;
}

int kickstart(const Invocation& inv) {
  bool kill = inv.args.size() == 3 && inv.args[1] == "-k";
  // For example, "kickstart -k system/x" has 3 arguments and "kickstart system/x" has 2.
  // "kickstart -x system/x" has 3 arguments without -k, so it gets the usage message.
  auto label = inv.args.size() == (kill ? 3u : 2u) ? systemLabel(inv.args.back()) : std::nullopt;
  if (!label) {
    std::fprintf(stderr, "Usage: launchctl kickstart [-k] <service-target>\n");
    return 64;
  }
  auto state = loadJob(inv, *label);
  if (!state) {
    std::fprintf(stderr, "Could not find service \"%s\" in domain for system\n", label->c_str());
    return 113;
  }
  // A running job is left alone unless -k is given. A job whose program is down, such as one
  // waiting out its throttle, is started now.
  if (isRunning(*state) && !kill) return 0;
  // The plist is read again from the path recorded at bootstrap, so any edits made since then take
  // effect.
  auto spec = readJobSpec(state->plist);
  if (!spec) {
    std::fprintf(stderr, "%s\n", spec.error().message().c_str());
    return 1;
  }
  stopJob(*state);
  auto started = startJob(inv, *spec, *state);
  (void)saveJob(inv, *label, *state);
  if (!started) {
    std::fprintf(stderr, "%s\n", started.error().message().c_str());
    return 1;
  }
  return 0;
}

int setenvCommand(const Invocation& inv) {
  // An empty key, or one holding '=', could not form a NAME=VALUE entry and is refused.
  if (inv.args.size() != 3 || inv.args[1].empty() || inv.args[1].find('=') != std::string::npos) {
    std::fprintf(stderr, "Usage: launchctl setenv <key> <value>\n");
    return 64;
  }
  if (auto saved = setDomainVariable(inv, inv.args[1], inv.args[2]); !saved) {
    std::fprintf(stderr, "%s\n", saved.error().message().c_str());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Invocation inv = begin("launchctl", argc, argv);
  StateLock lock(inv);
  const std::string sub = inv.args.empty() ? "" : inv.args[0];
  if (sub == "bootstrap") return bootstrap(inv);
  if (sub == "bootout") return bootout(inv);
  if (sub == "kickstart") return kickstart(inv);
  if (sub == "setenv") return setenvCommand(inv);
  std::fprintf(stderr, "Unrecognized subcommand: %s\n", sub.c_str());
  return 64;
}
