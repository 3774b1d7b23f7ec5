// ostreld: the privileged daemon, or with the first argument "ctl" its
// command-line client.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "common/descriptor_limit.h"
#include "common/files.h"
#include "common/flags.h"
#include "common/text.h"
#include "daemon/ctl_client.h"
#include "daemon/daemon.h"

using namespace ostrel;
using namespace ostrel::daemon;

namespace {

// The log may sit in a folder the console user owns: no link on the way is
// followed, and no file is appended to that may be another's. Only such a
// refusal is told, on standard error.
std::shared_ptr<const Logger> openLog(const std::string& path) {
  auto stderrLog = std::make_shared<const Logger>(2);
  if (path.empty()) return stderrLog;
  auto dir = openFolderSafely(dirName(path));
  auto fd = dir ? openAppendNoFollow(*dir, baseName(path), 0644) : Result<UniqueFd>(dir.error());
  if (fd) return std::make_shared<const Logger>(fd->release());
  if (int code = fd.error().code(); code == ELOOP || code == EMLINK || code == EPERM)
    stderrLog->warn("log file refused", {{"path", path}, {"err", fd.error()}});
  return stderrLog;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && args[0] == "ctl") {
    const char* env = std::getenv("OSTREL_SOCK");
    std::string sockPath = env && *env ? env : kDefaultSocketPath;
    return RunClient(sockPath, std::vector<std::string>(args.begin() + 1, args.end()));
  }

  std::string configFlag, vadroFlag, sockFlag, listenFlag, logFlag;
  bool manageDNS = true;
  FlagSet flags("ostreld");
  flags.addString("config", &configFlag, "", "daemon config.yml (default: console user Application Support)");
  flags.addString("vadro-config", &vadroFlag, "", "vadro config.json path");
  flags.addString("sock", &sockFlag, kDefaultSocketPath, "control socket path");
  flags.addString("listen", &listenFlag, kDefaultListen, "embedded DNS listen address");
  flags.addBool("manage-dns", &manageDNS, true, "point system resolver at embedded DNS when mode != off");
  flags.addString("log", &logFlag, "", "log file (empty = stderr)");
  auto parsed = flags.parse(args);
  if (parsed.outcome == FlagSet::Outcome::Help) {
    std::fputs(flags.usage().c_str(), stderr);
    return 0;
  }
  if (parsed.outcome == FlagSet::Outcome::Error) {
    std::fprintf(stderr, "%s\n%s", parsed.error.c_str(), flags.usage().c_str());
    return 2;
  }

  std::string configPath = configFlag.empty() ? DefaultConfigPath() : configFlag;
  (void)openFolderSafely(dirName(configPath), 0755);  // no folder is made where a planted link points
  auto log = openLog(logFlag);
  if (auto raised = raiseDescriptorLimit(); !raised) log->warn("descriptor limit not raised", {{"err", raised.error()}});
  std::string vadroConfig = vadroFlag.empty() ? DefaultVadroConfigPath() : vadroFlag;

  // Signals are taken by one thread with sigwait; every other thread, and
  // every child, starts with them blocked or reset.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  auto d = Daemon::New(configPath, vadroConfig, sockFlag, listenFlag, manageDNS, log);
  std::thread([&d, stopSignals] {
    int sig = 0;
    sigwait(&stopSignals, &sig);
    d->Shutdown();
    std::fflush(nullptr);
    _exit(0);  // further signals stay blocked: a second one is swallowed
  }).detach();

  d->Boot();
  auto served = d->Serve();
  if (served.ok()) {
    // Shutdown stopped serving: the signal task exits once its clean-up is done.
    for (;;) pause();
  }
  log->error("serve failed", {{"err", served.error()}});
  std::fprintf(stderr, "%s\n", served.error().message().c_str());
  // The tunnel's routes and the resolver claim must not outlive the daemon.
  d->Shutdown();
  std::fflush(nullptr);
  _exit(1);
}
