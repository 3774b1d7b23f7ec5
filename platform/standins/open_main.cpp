// Stand-in for macOS open(1), for applications only:
//
//   open [-n] [-g] [-a APP] [--env KEY=VALUE | --env KEY]... [APP.app] [--args ARG...]
//
// It starts the bundle's Contents/MacOS program (CFBundleExecutable of its
// Info.plist, XML or binary, else the bundle's name) with the arguments
// after --args and our environment plus the --env entries, detached from us,
// and appends what it started to open.launched in the sim folder as one JSON
// object a line: {"executable", "args", "env"} (env: the --env entries only).
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>

#include "app/services/info_plist.h"
#include "common/files.h"
#include "common/process.h"
#include "common/text.h"
#include "platform/standins/standin.h"

using namespace ostrel;
using namespace ostrel::standin;

namespace {

struct Request {
  std::string application;
  std::vector<std::pair<std::string, std::string>> env;
  std::vector<std::string> args;
};

int fail(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  return 1;
}

std::optional<std::string> parseArgs(const std::vector<std::string>& argv, Request& req) {
  for (size_t i = 0; i < argv.size(); ++i) {
    const std::string& a = argv[i];
    auto next = [&]() -> std::optional<std::string> {
      return i + 1 < argv.size() ? std::optional(argv[++i]) : std::nullopt;
    };
    if (a == "--args") {
      req.args.assign(argv.begin() + static_cast<long>(i) + 1, argv.end());
      return std::nullopt;
    }
    if (a == "--env") {
      auto entry = next();
      if (!entry) return "open: --env needs KEY=VALUE";
      size_t eq = entry->find('=');
      if (eq == std::string::npos) {
        const char* v = std::getenv(entry->c_str());
        req.env.emplace_back(*entry, v ? v : "");
      } else {
        req.env.emplace_back(entry->substr(0, eq), entry->substr(eq + 1));
      }
    } else if (a.size() > 1 && a[0] == '-' && a[1] != '-') {
      for (char flag : a.substr(1)) {
        if (flag == 'a') {
          auto app = next();
          if (!app) return "open: -a needs an application";
          req.application = *app;
        } else if (flag != 'n' && flag != 'g' && flag != 'F' && flag != 'j') {
          return std::string("open: unsupported option -") + flag;
        }
      }
    } else if (a.starts_with("--")) {
      return "open: unsupported option " + a;
    } else if (req.application.empty()) {
      req.application = a;
    } else {
      return "open: only one application at a time";
    }
  }
  return std::nullopt;
}

// CFBundleExecutable, read as the catalogue reads it; a bundle without one
// runs the program named like the bundle.
std::string executableName(const std::string& bundle) {
  if (auto named = app::InfoPlist::ofBundle(bundle).text("CFBundleExecutable")) return *named;
  std::string name = baseName(bundle);
  return name.substr(0, name.rfind('.'));
}

bool isExecutableFile(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

void logLaunch(const Invocation& inv, const std::string& executable, const Request& req) {
  nlohmann::json env = nlohmann::json::object();
  for (const auto& [k, v] : req.env) env[k] = v;
  nlohmann::json line = {{"executable", executable}, {"args", req.args}, {"env", env}};
  if (auto fd = openAppendNoFollow(joinPath(inv.simDir, "open.launched"), 0644))
    (void)writeAll(fd->get(), jsonText(line) + "\n");
}

}  // namespace

int main(int argc, char** argv) {
  Invocation inv = begin("open", argc, argv);
  Request req;
  if (auto err = parseArgs(inv.args, req)) return fail(*err);
  if (req.application.empty()) return fail("open: no application given");
  std::string bundle = req.application;
  while (bundle.size() > 1 && bundle.back() == '/') bundle.pop_back();
  struct stat st{};
  if (bundle.find('/') == std::string::npos || ::stat(bundle.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return fail("Unable to find application named '" + req.application + "'");

  std::string name = executableName(bundle);
  // The name comes from the bundle: it must not lead out of Contents/MacOS.
  if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..")
    return fail("open: bad CFBundleExecutable in " + bundle);
  std::string executable = joinPath(bundle, "Contents/MacOS/" + name);
  if (!isExecutableFile(executable)) return fail("open: no executable at " + executable);

  Environment env = currentEnvironment();
  for (const auto& [k, v] : req.env) setEnv(env, k, v);
  Child::Options options;
  options.environment = std::move(env);
  options.in = options.out = options.err = Child::Stream::Null;
  options.newProcessGroup = true;
  options.workingDirectory = "/";
  auto child = Child::spawn(executable, req.args, options);
  if (!child) return fail("open: " + child.error().message());
  logLaunch(inv, executable, req);
  // The application outlives us, as one started by the launch services does:
  // leaving without destructors hands it to init (or the nearest subreaper).
  std::fflush(nullptr);
  _exit(0);
}
