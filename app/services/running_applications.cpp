/*
 * Lists running .app programs by scanning the proc root. Process ids come from its numeric
 * entries, and each one's exe link is resolved. Only executables in Contents/MacOS inside a folder
 * ending in .app are kept. Each kept bundle's Info.plist then supplies the identifier and the
 * activation policy.
 */
#include "app/services/running_applications.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <memory>

#include "app/services/info_plist.h"
#include "common/text.h"

namespace ostrel::app {

namespace {

std::vector<pid_t> processIds(const std::string& procRoot) {
  std::vector<pid_t> pids;
  std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(procRoot.c_str()), closedir);
  if (!dir) return pids;
  while (dirent* e = readdir(dir.get()))
    if (auto pid = parseUint(e->d_name); pid && *pid > 0 && *pid <= INT_MAX) pids.push_back(static_cast<pid_t>(*pid));
  // readdir returns entries in no fixed order, so sorting is what makes the result follow process
  // ids.
  std::sort(pids.begin(), pids.end());
  return pids;
}

std::string executableOf(const std::string& procRoot, pid_t pid) {
  char buf[PATH_MAX];
  std::string link = joinPath(procRoot, std::to_string(pid) + "/exe");
  // readlink writes no terminating NUL, so the text is built from the returned length. A process
  // that is gone or unreadable gives n < 0 and an empty path.
  ssize_t n = readlink(link.c_str(), buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

ActivationPolicy policyOf(const InfoPlist& info) {
  // A bundle that sets both keys counts as background only.
  if (info.flag("LSBackgroundOnly")) return ActivationPolicy::prohibited;
  if (info.flag("LSUIElement")) return ActivationPolicy::accessory;
  return ActivationPolicy::regular;
}

}  // namespace

std::string bundleOfExecutable(const std::string& executable) {
  std::string macos = dirName(executable);
  std::string contents = dirName(macos);
  std::string bundle = dirName(contents);
  // For "/opt/Foo.app/Contents/MacOS/foo" the three parents are ".../MacOS", ".../Contents" and
  // "/opt/Foo.app". The suffix test ignores case; the two folder names are matched exactly.
  if (baseName(macos) != "MacOS" || baseName(contents) != "Contents" || !toLower(bundle).ends_with(".app"))
    return "";
  return bundle;
}

std::vector<RunningApplication> runningApplications(const std::string& procRoot) {
  std::vector<RunningApplication> apps;
  for (pid_t pid : processIds(procRoot)) {
    std::string bundle = bundleOfExecutable(executableOf(procRoot, pid));
    if (bundle.empty()) continue;
    InfoPlist info = InfoPlist::ofBundle(bundle);
    // A bundle without a readable Info.plist still gets an entry, with no identifier and the
    // regular policy.
    apps.push_back({pid, info.text("CFBundleIdentifier"), bundle, policyOf(info)});
  }
  return apps;
}

}  // namespace ostrel::app
