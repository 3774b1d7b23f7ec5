/*
 * Starts an application bundle through the platform's open tool so that the application uses the
 * local proxies. launch checks that the bundle path exists, then takes one of two paths.
 * Applications matched by bundle id or name get a new instance with a SOCKS proxy switch and a
 * profile folder inside a per-user private folder that ensurePrivateFolder checks. Every other
 * application is opened with six proxy variables, set both in open's environment and as --env
 * arguments. Both paths go through runOpen, which waits up to kOpenAnswerLimit for open to exit; a
 * later open is handed to a detached thread that waits for it.
 */
#include "app/services/app_launcher.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "app/services/user_paths.h"
#include "common/process.h"
#include "common/text.h"

namespace ostrel::app {

namespace {

// Compared case-insensitively in isChromiumOrElectronApp; an exact match of the lowered bundle id
// sends the application down the proxy-switch path.
constexpr std::array<std::string_view, 14> kChromiumBundleIds = {
    "com.google.Chrome",         "com.google.Chrome.canary",
    "com.microsoft.edgemac",     "com.brave.Browser",
    "company.thebrowser.Browser", "com.operasoftware.Opera",
    "com.vivaldi.Vivaldi",       "com.todesktop.230313mzl4w4u92",
    "com.microsoft.VSCode",      "com.microsoft.VSCodeInsiders",
    "com.hnc.Discord",           "com.tinyspeck.slackmacgap",
    "ru.keepcoder.Telegram",     "com.spotify.client",
};
// Searched as substrings of the lowered application name when no id matches, so any name that
// merely contains one counts; for example, a name such as "Xcode" contains "code" and matches.
constexpr std::array<std::string_view, 6> kChromiumNameKeywords = {"chrome", "edge", "brave", "cursor", "code", "electron"};

// Last component of the --user-data-dir path under the per-user private folder, so every
// proxy-switch launch for the same user and temporary folder reuses one profile folder.
constexpr const char* kProfileName = "ostrel_isolated_profile";
// open answers once the application was asked to start. The caller waits
// this long for that answer; later, the start counts as requested.
constexpr auto kOpenAnswerLimit = std::chrono::seconds(3);
// An open that has not answered by then is given this long before it is killed.
constexpr auto kOpenLimit = std::chrono::seconds(60);
// Cap in bytes on the stderr text read back from open; pendingOutput stops reading once it holds
// this much and trims to it.
constexpr size_t kMaxOpenMessage = 4096;

// Shared by every check in ensurePrivateFolder; the path in the message says which folder failed,
// and code carries the errno, or 0 when there is none.
Error folderError(const std::string& path, std::string_view why, int code = 0) {
  return Error("isolated profile folder " + path + ": " + std::string(why), code);
}

// Creates path with mode 0700 unless it exists; insists on a real folder of
// ours and takes group and other access away from it.
Result<void> ensurePrivateFolder(const std::string& path) {
  // EEXIST is accepted so that an existing path is checked below instead of rejected; the 0700
  // mode applies only to a newly made folder, and the umask can only narrow it further.
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return folderError(path, toLower(std::strerror(errno)), errno);
  // O_NOFOLLOW makes open fail on a symbolic link and O_DIRECTORY fails on a non-folder. The fstat
  // and fchmod below then act on the descriptor of the folder that was checked, not on the path
  // again.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    // errno is saved first because lstat may overwrite it.
    int err = errno;
    struct stat link{};
    // lstat only picks the message; a link is reported with ELOOP.
    if (::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) return folderError(path, "is a symbolic link", ELOOP);
    return folderError(path, err == ENOTDIR ? "not a folder" : toLower(std::strerror(err)), err);
  }
  struct stat st{};
  if (fstat(fd.get(), &st) != 0) return folderError(path, toLower(std::strerror(errno)), errno);
  // A folder owned by another effective user is refused rather than adopted.
  if (st.st_uid != geteuid()) return folderError(path, "owned by another user", EPERM);
  // The mode is reset only when group or other bits are set. For example, 0755 has 055 under the
  // 077 mask and becomes 0700, while 0700 or 0500 is left as it is.
  if ((st.st_mode & 077) != 0 && fchmod(fd.get(), 0700) != 0) return folderError(path, toLower(std::strerror(errno)), errno);
  return {};
}

// Waits for the program off the caller's thread, so that it is reaped.
void reapInBackground(Child child) {
  // The detached thread owns the moved Child, so the caller returns at once while the wait,
  // bounded by kOpenLimit, goes on in the background.
  std::thread([c = std::move(child)]() mutable { c.waitFor(kOpenLimit); }).detach();
}

// What the program wrote to the pipe so far, without waiting for more: an
// application it started may hold the pipe open.
std::string pendingOutput(int fd) {
  std::string out;
  // Non-blocking mode makes read return at once when nothing is buffered; a negative fd or a
  // failing fcntl gives empty text.
  if (fd < 0 || fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK) != 0) return out;
  char buf[1024];
  // Stops at end of file, on an error such as EAGAIN once the pipe is drained, or once at least
  // kMaxOpenMessage bytes are held; the last chunk can overshoot by up to 1024 bytes, which substr
  // trims.
  for (ssize_t n; out.size() < kMaxOpenMessage && (n = ::read(fd, buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    out.append(buf, size_t(n));
  }
  return out.substr(0, kMaxOpenMessage);
}

// Runs open and waits, bounded, for its answer: a refusal is the launch's
// failure, with what open said.
Result<void> runOpen(const std::string& program, const std::vector<std::string>& args,
                     std::optional<Environment> environment = std::nullopt) {
  // Only stderr is piped, because it is the only output reported on failure; open runs in its own
  // process group.
  Child::Options options;
  options.environment = std::move(environment);
  options.in = options.out = Child::Stream::Null;
  options.err = Child::Stream::Pipe;
  options.newProcessGroup = true;
  auto child = Child::spawn(program, args, options);
  if (!child) return child.error();
  // Empty when open has not exited within kOpenAnswerLimit.
  std::optional<int> status = child->waitFor(kOpenAnswerLimit);
  // No answer in time counts as a requested start and returns success; the Child is moved to the
  // background waiter so that it is still reaped.
  if (!status) {
    reapInBackground(std::move(child).value());
    return {};
  }
  // Only a normal exit with status 0 succeeds; a nonzero exit or a signal falls through to the
  // error.
  if (WIFEXITED(*status) && WEXITSTATUS(*status) == 0) return {};
  // stderr is read only after open has exited, but a started application may still hold the pipe,
  // hence the non-blocking read.
  std::string said = trim(pendingOutput(child->stderrFd()));
  // With nothing on stderr, the message is built from the wait status instead.
  return Error(said.empty() ? "open: " + describeWaitStatus(*status) : said);
}

}  // namespace

AppLauncher::AppLauncher(AppLauncherOptions options) : options_(std::move(options)) {}

// An injected tool table wins when set; otherwise the system table gives the path of open.
std::string AppLauncher::openTool() const {
  return (options_.tools ? *options_.tools : platform::ToolTable::system()).path("open");
}

// A non-empty lowered bundle id that equals any known id decides first; otherwise each keyword is
// searched in the lowered name. For example, the name "My Electron App" matches "electron".
bool AppLauncher::isChromiumOrElectronApp(const AppBundleInfo& item) {
  std::string id = toLower(item.bundleId);
  if (!id.empty())
    for (auto known : kChromiumBundleIds)
      if (id == toLower(known)) return true;
  std::string name = toLower(item.name);
  for (auto keyword : kChromiumNameKeywords)
    if (name.find(keyword) != std::string::npos) return true;
  return false;
}

Result<std::string> AppLauncher::isolatedProfileParent() const {
  // An empty temporaryFolder option falls back to the user's temporary folder.
  std::string tmp = options_.temporaryFolder.empty() ? temporaryFolder() : options_.temporaryFolder;
  // The effective uid keeps users apart in a shared temporary folder; for example, uid 501 gives
  // <tmp>/ostrel-501.
  std::string folder = joinPath(tmp, "ostrel-" + std::to_string(geteuid()));
  if (auto made = ensurePrivateFolder(folder); !made) return made.error();
  return folder;
}

Result<void> AppLauncher::launch(const AppBundleInfo& item, int socksPort, int httpPort) const {
  std::string bundle = pathBytes(item.appPath);
  struct stat st{};
  // Any stat failure, not only a missing path, is reported with kMissingAppCode; stat follows
  // links, so a bundle reached through a link counts as present.
  if (::stat(bundle.c_str(), &st) != 0) return Error("应用不存在: " + item.appPath, kMissingAppCode);
  if (isChromiumOrElectronApp(item)) return launchChromiumOrElectron(bundle, socksPort);
  return launchGenericAppWithEnv(bundle, socksPort, httpPort);
}

Result<void> AppLauncher::launchChromiumOrElectron(const std::string& bundle, int socksPort) const {
  auto parent = isolatedProfileParent();
  if (!parent) return parent.error();
  return runOpen(openTool(), {"-na", bundle, "--args", "--proxy-server=socks5://127.0.0.1:" + std::to_string(socksPort),
                              "--user-data-dir=" + joinPath(*parent, kProfileName)});
}

Result<void> AppLauncher::launchGenericAppWithEnv(const std::string& bundle, int socksPort, int httpPort) const {
  // socks5h asks clients that honour it to resolve host names through the proxy as well.
  std::string socks = "socks5h://127.0.0.1:" + std::to_string(socksPort);
  std::string http = "http://127.0.0.1:" + std::to_string(httpPort);
  // Both spellings are set because programs differ in which one they read; the pairs refer to
  // socks and http, which outlive the array.
  const std::pair<const char*, const std::string&> proxies[] = {
      {"ALL_PROXY", socks}, {"http_proxy", http},  {"https_proxy", http},
      {"all_proxy", socks}, {"HTTP_PROXY", http}, {"HTTPS_PROXY", http},
  };
  // The child starts from the caller's whole environment, with the six variables overwritten.
  Environment env = currentEnvironment();
  std::vector<std::string> args;
  for (const auto& [key, value] : proxies) {
    setEnv(env, key, value);
    // Each variable is also passed as --env KEY=VALUE, so that it reaches the launched application
    // and not only open itself.
    args.insert(args.end(), {"--env", std::string(key) + "=" + value});
  }
  // The bundle path comes after all the options.
  args.push_back(bundle);
  return runOpen(openTool(), args, std::move(env));
}

}  // namespace ostrel::app
