/*
 * Installs and configures the privileged daemon. ensureInstalled finds a daemon executable and
 * returns early when the running daemon answers and its installed copy hashes the same. Otherwise
 * it stages a copy with its SHA-256, a launchd plist and a bash script in a private temporary
 * folder, runs the script as root through osascript, and pings the socket until it answers.
 * syncPreferences rewrites the daemon's YAML from the app's preferences, keeps the existing
 * excludes list, and points the engine's JSON config at an endpoint built from the NAT64 prefix.
 * InstallLayout holds every path, and each value is quoted for the shell, AppleScript, XML or YAML
 * text it lands in.
 */
#include "app/services/daemon_installer.h"

#include <fcntl.h>
#include <gnutls/crypto.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "app/services/app_paths.h"
#include "app/services/daemon_client.h"
#include "app/services/daemon_socket.h"
#include "app/services/unicode_text.h"
#include "app/services/user_paths.h"
#include "common/config_json.h"
#include "common/config_yml.h"
#include "common/event.h"
#include "common/files.h"
#include "common/ip.h"
#include "common/json_parse.h"
#include "common/process.h"
#include "common/service.h"
#include "common/text.h"
#include "common/unique_fd.h"
#include "common/yaml_scalar.h"

namespace ostrel::app {

namespace {

// Serves as the file name looked up in the resources folder and as the staged file's name.
constexpr const char* kDaemonName = "ostreld";
// Prefix of the mkdtemp template for the staging folder.
constexpr const char* kStagingPrefix = "ostrel-daemon-install-";
// Bounds each readiness ping in waitForSocket instead of the client's default 30 s, so one attempt
// on a daemon still starting stays short.
constexpr std::chrono::milliseconds kReadyPingLimit{2000};

Error errnoError(std::string_view what, const std::string& path, int err) {
  // The errno becomes the Error's code, which syncPreferences tests. The message lowercases
  // strerror, e.g. "open /x: no such file or directory".
  return Error(std::string(what) + " " + path + ": " + toLower(std::strerror(err)), err);
}

// Q(x): x in single quotes, every single quote written as '\''.
std::string shellQuote(std::string_view s) {
  std::string out = "'";
  // For example, it's becomes 'it'\''s: the quote is closed, an escaped quote follows, and the
  // quote reopens.
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// A word as it stands when the shell would read it back unchanged, else Q(x).
std::string shellWord(std::string_view s) {
  bool plain = !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) {
    // c != 0 is tested because strchr would match the set's terminating zero. "/usr/bin/install"
    // stays bare, "a b" becomes 'a b', and an empty word becomes ''.
    return std::isalnum(c) || (c != 0 && std::strchr("_@%+=:,./-", c));
  });
  return plain ? std::string(s) : shellQuote(s);
}

// Escapes only backslash and double quote, for the double-quoted AppleScript literal built in
// adminPrompt; the shell quoting inside is done before this.
std::string appleScriptString(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out;
}

// Apostrophes pass unchanged; the values land only in element text.
std::string xmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

// Removes every occurrence of c; syncedYaml uses it to drop double quotes from the DNS texts.
std::string without(std::string s, char c) {
  std::erase(s, c);
  return s;
}

// The DNS mode stays plain, as the daemon's own words are; a text that a YAML
// reader would not give back unchanged is quoted with escapes.
std::string yamlMode(const std::string& mode) {
  auto letterOrDigit = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  auto wordChar = [&](char c) { return letterOrDigit(c) || c == '_' || c == '.' || c == '-'; };
  // A plain word starts with a letter or digit and holds only letters, digits, '_', '.' and '-'.
  // "null" in any case would read back as null, so "Null" goes through yamlScalar.
  bool word = !mode.empty() && letterOrDigit(mode[0]) && std::all_of(mode.begin(), mode.end(), wordChar);
  if (word && toLower(mode) != "null") return mode;
  return yamlScalar(mode);
}

std::vector<std::string> sequenceTexts(const YAML::Node& list) {
  std::vector<std::string> out;
  if (!list || !list.IsSequence()) return out;
  for (const auto& e : list) {
    // A null item becomes an empty string, and maps or nested lists are skipped. A missing or
    // non-sequence node gives an empty list.
    if (e.IsNull())
      out.emplace_back();
    else if (e.IsScalar())
      out.push_back(e.Scalar());
  }
  return out;
}

// A list line: blanks, a dash, then at least one character. Any blanks may
// stand before that character, but no line break after it.
bool isListLine(std::string_view line) {
  constexpr std::string_view kBlanks = " \t\n\v\f\r";
  size_t dash = line.find_first_not_of(kBlanks);
  // A line of blanks only, or one whose first non-blank is not a dash, is not a list line.
  if (dash == std::string_view::npos || line[dash] != '-') return false;
  std::string_view rest = line.substr(dash + 1);
  size_t lastBreak = rest.find_last_of("\r\n");
  // Traces: " - a" gives rest " a", true; "-" gives an empty rest, false; "- \r" keeps only what
  // follows the break, which is empty, false; "-a\r" has "a" before its break, false.
  if (lastBreak != std::string_view::npos) {
    if (rest.substr(0, lastBreak).find_first_not_of(kBlanks) != std::string_view::npos) return false;
    rest.remove_prefix(lastBreak + 1);
  }
  return !rest.empty();
}

// The excludes lines of a file that does not parse as a whole: the key line
// and, for the block form, the list lines after it. Scanned by hand, as
// these lines may be of any length.
std::string excludesSnippet(const std::string& text) {
  std::vector<std::string> lines = splitLines(text);
  for (size_t i = 0; i < lines.size(); ++i) {
    // Only a key at the start of a line counts, and the first one wins. Inline "excludes: [a, b]"
    // yields just its own line, since the lines after it are not list lines.
    if (lines[i].rfind("excludes:", 0) != 0) continue;
    std::string snippet = lines[i] + "\n";
    for (size_t k = i + 1; k < lines.size() && isListLine(lines[k]); ++k) snippet += lines[k] + "\n";
    return snippet;
  }
  return "";
}

// Read as the daemon reads the file: what an alias would stand for is kept
// nowhere.
std::vector<std::string> keptExcludes(const std::optional<std::string>& oldText) {
  // Invalid UTF-8 or no old file keeps no excludes.
  if (!oldText || !isValidUtf8(*oldText)) return {};
  // A whole-file parse wins whenever it is a map with an excludes key, even one whose value is not
  // a list, which then keeps nothing.
  if (auto root = loadConfigYml(*oldText); root && root->IsMap() && (*root)["excludes"])
    return sequenceTexts((*root)["excludes"]);
  // A file broken elsewhere (an older writer did not escape its values, and
  // an unterminated quote swallows the rest) still keeps the daemon's list.
  auto root = loadConfigYml(excludesSnippet(*oldText));
  return root && root->IsMap() ? sequenceTexts((*root)["excludes"]) : std::vector<std::string>{};
}

std::string excludesBlock(const std::vector<std::string>& excludes) {
  // The empty list is written in flow form, so the key is always present; each entry is quoted by
  // yamlScalar under a four-space indent.
  if (excludes.empty()) return "excludes: []\n";
  std::string out = "excludes:\n";
  for (const auto& e : excludes) out += "    - " + yamlScalar(e) + "\n";
  return out;
}

std::string boolText(bool b) { return b ? "true" : "false"; }

bool isExecutableFile(const std::string& path) {
  struct stat st {};
  // stat follows symbolic links, so a link to an executable regular file qualifies.
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::string currentDir() {
  std::error_code ec;
  auto p = std::filesystem::current_path(ec);
  // An error gives an empty path, which resolveBinary skips.
  return ec ? std::string() : p.string();
}

std::string hex(const unsigned char* bytes, size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    // Two lowercase digits per byte, high nibble first: 0xA5 gives "a5".
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 0x0F];
  }
  return out;
}

class Sha256 {
 public:
  Sha256() {
    // A failed init leaves h_ null. add() then does nothing and result() reports "no digest", so
    // no caller gets the hash of an empty input by mistake.
    if (gnutls_hash_init(&h_, GNUTLS_DIG_SHA256) != 0) h_ = nullptr;
  }
  ~Sha256() {
    unsigned char ignored[32];
    // Frees a handle whose digest result() never took.
    if (h_) gnutls_hash_deinit(h_, ignored);
  }
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void add(const char* data, size_t n) {
    if (h_) gnutls_hash(h_, data, n);
  }
  // The digest of what was added to it, from the file at path.
  Result<std::string> result(const std::string& path) {
    if (!h_) return Error("sha-256 of " + path + ": no digest");
    unsigned char out[32];
    // Deinit ends the handle, so a second result() call reports no digest.
    gnutls_hash_deinit(h_, out);
    h_ = nullptr;
    return hex(out, sizeof out);
  }

 private:
  gnutls_hash_hd_t h_ = nullptr;
};

// Reads src in chunks, giving each to sink; errors name the file.
template <class Sink>
Result<void> readChunks(const std::string& src, Sink&& sink) {
  // The sink returns Result<void>; its first failure stops reading and is returned as it is. An
  // interrupted read is retried.
  UniqueFd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return errnoError("open", src, errno);
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(in.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errnoError("read", src, errno);
    if (n == 0) return {};
    if (auto s = sink(buf, static_cast<size_t>(n)); !s) return s;
  }
}

// Copies the executable into the staging folder and returns the SHA-256 of
// what was written.
Result<std::string> stageExecutable(const std::string& src, const std::string& dst) {
  ::unlink(dst.c_str());
  // The unlink before removes a leftover, since O_EXCL refuses an existing name; O_EXCL with
  // O_NOFOLLOW also fails on a symbolic link at dst rather than writing through it.
  UniqueFd out(::open(dst.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700));
  if (!out) return errnoError("open", dst, errno);
  Sha256 digest;
  // The digest covers the bytes as they are written, not a reread. The install script checks the
  // staged file against this value before root installs it.
  auto copied = readChunks(src, [&](const char* data, size_t n) -> Result<void> {
    digest.add(data, n);
    if (auto w = writeAll(out.get(), std::string_view(data, n)); !w) return w.error().wrap("copy " + dst + ": ");
    return {};
  });
  if (!copied) return copied.error();
  // Created 0700 and widened to 0755 only after the whole copy. A failure part way leaves a
  // partial file, which is removed along with the staging folder.
  if (::fchmod(out.get(), 0755) != 0) return errnoError("chmod", dst, errno);
  return digest.result(dst);
}

// The staging folder, private to this user, removed with everything in it.
class StagingDir {
 public:
  static Result<StagingDir> create(const std::string& parent) {
    if (auto made = mkdirAll(parent, 0700); !made) return made.error();
    std::string tmpl = joinPath(parent, std::string(kStagingPrefix) + "XXXXXX");
    // mkdtemp replaces the six X's with a unique suffix and creates the folder with mode 0700.
    if (!::mkdtemp(tmpl.data())) return errnoError("create staging folder", tmpl, errno);
    return StagingDir(std::move(tmpl));
  }
  // Moving empties the source path, so the moved-from object's destructor removes nothing; Result
  // needs this to hand the folder back.
  StagingDir(StagingDir&& o) noexcept : path_(std::exchange(o.path_, {})) {}
  StagingDir& operator=(StagingDir&&) = delete;
  ~StagingDir() {
    if (path_.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::string& path() const { return path_; }

 private:
  explicit StagingDir(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

// The service's IPv4 endpoint as the low 32 bits of a NAT64 address.
std::string endpointV4Groups() {
  auto v4 = IpAddress::parse(service::kEndpointV4);
  uint32_t a = v4 ? v4->v4HostOrder() : 0;
  char buf[16];
  std::snprintf(buf, sizeof buf, "%x:%x", a >> 16, a & 0xFFFF);
  return buf;
}

}  // namespace

InstallLayout InstallLayout::standard() {
  InstallLayout l;
  // The running daemon is the one the app's client talks to: its socket, and
  // every system place under the same root.
  l.socketPath = daemonSocketPath();
  // Maps each field's default path through the system root.
  for (std::string* path : {&l.installedExecutable, &l.launchDaemonsDir, &l.bootLog}) *path = systemPath(*path);
  l.applicationSupport = app::applicationSupportDir();
  // The user's temporary folder, unless a system root is set; then that root's /tmp is used.
  l.temporaryDir = systemRoot().empty() ? temporaryFolder() : systemPath("/tmp");
  l.resourcesDir = platform::executableDir();
  l.workingDir = currentDir();
  l.homeDir = homeFolder();
  return l;
}

std::string InstallLayout::plistPath() const {
  return joinPath(launchDaemonsDir, std::string(kDaemonLabel) + ".plist");
}
std::string InstallLayout::daemonDir() const { return joinPath(applicationSupport, "Ostrel/daemon"); }
std::string InstallLayout::yamlPath() const { return joinPath(daemonDir(), "config.yml"); }
std::string InstallLayout::daemonLogPath() const { return joinPath(daemonDir(), "ostreld.log"); }
std::string InstallLayout::vadroConfigPath() const { return joinPath(applicationSupport, "Ostrel/config.json"); }

std::string endpointV6(std::string_view prefix) {
  if (prefix.empty() || prefix == "none") return service::kEndpointV6;
  std::string out(prefix);
  if (!out.ends_with("::")) out += "::";
  return out + endpointV4Groups();
}

Result<std::string> sha256File(const std::string& path) {
  Sha256 digest;
  auto read = readChunks(path, [&](const char* data, size_t n) -> Result<void> {
    digest.add(data, n);
    return {};
  });
  if (!read) return read.error();
  return digest.result(path);
}

DaemonInstaller::DaemonInstaller(AppPreferences prefs, InstallLayout layout, const platform::ToolTable& tools)
    : prefs_(prefs), layout_(std::move(layout)), tools_(&tools) {}

std::string DaemonInstaller::scriptTool(const char* name, const char* macPath) const {
  std::string path = tools_->path(name);
  // A table entry with no '/' (a bare name, or empty) is replaced by macPath, so the root script
  // does not rely on PATH to find these tools.
  return shellWord(path.find('/') == std::string::npos ? macPath : path);
}

Result<std::string> DaemonInstaller::resolveBinary() const {
  const std::pair<const std::string*, const char*> candidates[] = {
      {&layout_.resourcesDir, kDaemonName},          {&layout_.workingDir, "macos/daemon/bin/ostreld"},
      {&layout_.workingDir, "macos/vendor/ostreld"}, {&layout_.workingDir, "daemon/bin/ostreld"},
      {&layout_.workingDir, "vendor/ostreld"},       {&layout_.homeDir, ".local/bin/ostreld"},
  };
  // The first executable match wins, in list order: the app's own folder, then the build and
  // vendor paths under the working folder, then ~/.local/bin. Empty bases are skipped.
  for (const auto& [base, rel] : candidates) {
    if (base->empty()) continue;
    std::string path = joinPath(*base, rel);
    if (isExecutableFile(path)) return path;
  }
  return DaemonError::binaryNotFound();
}

std::string DaemonInstaller::launchdPlist() const {
  auto string = [](std::string_view indent, std::string_view s) {
    return std::string(indent) + "<string>" + xmlEscape(s) + "</string>\n";
  };
  std::string out =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n"
      "<dict>\n"
      "  <key>Label</key>\n";
  out += string("  ", kDaemonLabel);
  out += "  <key>ProgramArguments</key>\n  <array>\n";
  // Every argument goes through xmlEscape, so paths with &, < or > stay well formed.
  for (const std::string& arg :
       {layout_.installedExecutable, std::string("-config"), layout_.yamlPath(), std::string("-vadro-config"),
        layout_.vadroConfigPath(), std::string("-sock"), layout_.socketPath, std::string("-listen"), layout_.listen,
        std::string("-log"), layout_.daemonLogPath()})
    out += string("    ", arg);
  out += "  </array>\n";
  out += "  <key>RunAtLoad</key>\n  <true/>\n";
  out += "  <key>KeepAlive</key>\n  <true/>\n";
  out += "  <key>StandardOutPath</key>\n" + string("  ", layout_.bootLog);
  out += "  <key>StandardErrorPath</key>\n" + string("  ", layout_.bootLog);
  out += "</dict>\n</plist>";
  return out;
}

std::string DaemonInstaller::installScript(const std::string& stagedExecutable, const std::string& stagedPlist,
                                           const std::string& sha256Hex) const {
  std::string launchctl = scriptTool("launchctl", "/bin/launchctl");
  std::string install = scriptTool("install", "/usr/bin/install") + " -o root -g " + shellWord(layout_.rootGroup);
  std::string job = std::string("system/") + kDaemonLabel;
  std::string plist = shellWord(layout_.plistPath());
  // set -euo pipefail stops at the first failing line, except the two launchctl lines ending in ||
  // true, so a bootout with no job loaded and a failed kickstart don't end the script. The bootout
  // comes before install, so the old daemon stops before its executable is replaced.
  std::vector<std::string> lines{
      "#!/bin/bash",
      "set -euo pipefail",
      // Root runs only the executable the app staged: a swapped file stops
      // the script before the running daemon is touched.
      "[[ \"$(" + scriptTool("shasum", "/usr/bin/shasum") + " -a 256 < " + shellQuote(stagedExecutable) + ")\" == " +
          shellQuote(sha256Hex + "  -") + " ]] || { echo \"staged ostreld failed its SHA-256 check\" >&2; exit 1; }",
      scriptTool("mkdir", "/bin/mkdir") + " -p " + shellWord(dirName(layout_.installedExecutable)),
      launchctl + " bootout " + job + " 2>/dev/null || true",
      install + " -m 0755 " + shellQuote(stagedExecutable) + " " + shellQuote(layout_.installedExecutable),
      install + " -m 0644 " + shellQuote(stagedPlist) + " " + plist,
      launchctl + " bootstrap system " + plist,
      scriptTool("sleep", "/bin/sleep") + " 0.4",
      launchctl + " kickstart -k " + job + " 2>/dev/null || true",
  };
  return join(lines, "\n");
}

std::string DaemonInstaller::adminPrompt(const std::string& scriptPath) const {
  // bash is called with the script as its argument, so the script's mode bits and first line play
  // no part. The command is quoted for the shell first, then escaped for the AppleScript string.
  std::string command = shellWord(tools_->path("bash")) + " " + shellQuote(scriptPath);
  return "do shell script \"" + appleScriptString(command) + "\" with administrator privileges";
}

std::string DaemonInstaller::firstTimeYaml() const {
  // Only the DNS mode, http2 and an empty excludes list; syncedYaml writes the full set.
  return "dns:\n  mode: " + yamlMode(prefs_.daemonDNSMode()) +
         "\nhttp2: " + boolText(prefs_.defaults().boolean(keys::kPreferHTTP2)) + "\nexcludes: []";
}

// Only the excludes come from the old file; every other value comes from the preferences. Double
// quotes are stripped from the three DNS texts before yamlQuoted.
std::string DaemonInstaller::syncedYaml(const std::optional<std::string>& oldText) const {
  const SettingsStore& s = prefs_.defaults();
  std::string out = "dns:\n";
  out += "  mode: " + yamlMode(prefs_.daemonDNSMode()) + "\n";
  out += "  custom: " + yamlQuoted(without(s.string(keys::kDaemonDNSCustom).value_or(""), '"')) + "\n";
  out += "  profile: " + yamlQuoted(without(s.string(keys::kDaemonDNSProfile).value_or(""), '"')) + "\n";
  out += "  device: " + yamlQuoted(without(prefs_.daemonDNSDevice(), '"')) + "\n";
  out += "http2: " + boolText(s.boolean(keys::kPreferHTTP2)) + "\n";
  out += "nat64_prefix: " + yamlQuoted(prefs_.nat64Prefix()) + "\n";
  out += "china_direct: " + boolText(prefs_.chinaDirect()) + "\n";
  out += excludesBlock(keptExcludes(oldText));
  return out;
}

void DaemonInstaller::syncPreferences() const {
  (void)mkdirAll(layout_.daemonDir(), 0755);
  std::optional<std::string> old;
  // The user's file: a FIFO or a huge file there must not hold the app up.
  // One too large for the daemon already is kept as it is, excludes and all,
  // and so is one that cannot be read now: its excludes are not known.
  // What is no regular file holds none the daemon could read.
  auto text = readRegularFile(layout_.yamlPath(), kMaxConfigYmlBytes);
  Result<void> fits;  // an error: the file is left as it was
  if (text)
    old = std::move(*text);
  else if (int code = text.error().code(); code != kFileNotFound && code != ELOOP && code != EINVAL)
    fits = text.error();
  if (fits) {
    std::string synced = syncedYaml(old);
    // The daemon reads no file it refuses: it would lose every setting there.
    fits = configYmlFits(layout_.yamlPath(), synced);
    // The write's own result is not checked.
    if (fits) (void)writeFileAtomic(layout_.yamlPath(), synced, 0644);
  }
  // Reports either the read error or the configYmlFits refusal.
  if (!fits) std::fprintf(stderr, "[installer] %s; the file is left as it was\n", fits.error().message().c_str());
  // Runs whether or not the YAML was written.
  updateVadroConfigEndpoint(prefs_.nat64Prefix());
}

void DaemonInstaller::updateVadroConfigEndpoint(std::string_view nat64Prefix) const {
  // A read or parse failure, or a top level other than an object, leaves the file untouched; only
  // endpoint_v6 is replaced, and every other key is kept.
  auto text = readRegularFile(layout_.vadroConfigPath(), kMaxEngineConfigBytes);
  if (!text) return;
  auto config = parseJson(*text);
  if (!config || !config->is_object()) return;
  (*config)["endpoint_v6"] = endpointV6(nat64Prefix);
  std::string out;
  try {
    // nlohmann's dump throws on invalid UTF-8 in a string, which would otherwise escape this void
    // method.
    out = config->dump(2);  // keys sorted
  } catch (const nlohmann::json::exception&) {
    return;
  }
  // The file holds the device's private key: replaced whole, never readable
  // by others, never half-written.
  (void)writeFileAtomic(layout_.vadroConfigPath(), out, 0600);
}

bool DaemonInstaller::isUpToDate(const std::string& bundled) const {
  // Reachability is tested first, so a daemon that doesn't answer is reinstalled even when its
  // executable matches. Any hashing failure counts as out of date.
  if (!DaemonClient::isReachable(layout_.socketPath)) return false;
  if (!isExecutableFile(layout_.installedExecutable)) return false;
  auto installed = sha256File(layout_.installedExecutable);
  auto ours = sha256File(bundled);
  return installed && ours && *installed == *ours;
}

Result<void> DaemonInstaller::runAdmin(const std::string& scriptPath, std::stop_token stop) const {
  RunOptions options;
  options.output = OutputMode::Combined;
  // Ending osascript takes its dialog down with it.
  options.stop = std::move(stop);
  RunResult r = runProcess(tools_->path("osascript"), {"-e", adminPrompt(scriptPath)}, options);
  // Order matters: a failure to start, then success, then a stop request, then a cancel reported
  // in the output, then any other output, then the bare status.
  if (!r.started()) return DaemonError::installFailed(r.startError);
  if (r.success()) return {};
  if (r.cancelled) return DaemonError::installCanceled();
  std::string output = utf8OrEmpty(r.out);
  if (containsFold(output, "User canceled") || output.find("-128") != std::string::npos)
    return DaemonError::installCanceled();
  if (!output.empty()) return DaemonError::installFailed(output);
  // The exit code, else the signal number for a signalled osascript, else -1.
  int status = r.exitCode().value_or(r.waitStatus && WIFSIGNALED(*r.waitStatus) ? WTERMSIG(*r.waitStatus) : -1);
  return DaemonError::installFailed("osascript status " + std::to_string(status));
}

Result<void> DaemonInstaller::waitForSocket(std::stop_token stop) const {
  DaemonClient::Limits limits;
  limits.exchange = kReadyPingLimit;
  // Up to readyAttempts pings of at most 2 s each, with readyInterval sleeps between them. Any
  // reply that carries a status counts, even one with ok false.
  for (int attempt = 0; attempt < layout_.readyAttempts; ++attempt) {
    if (stop.stop_requested()) return DaemonError::notReady("cancelled");
    auto reply = DaemonClient::call("ping", {}, layout_.socketPath, limits, stop);
    if (reply && reply->status) return {};
    (void)sleepUnlessStopped(layout_.readyInterval, stop);
  }
  // A stop during the last sleep reports cancellation rather than the time-out.
  if (stop.stop_requested()) return DaemonError::notReady("cancelled");
  return DaemonError::installFailed("socket not ready after install — see " + layout_.bootLog);
}

Result<void> DaemonInstaller::ensureInstalled(std::stop_token stop) const {
  auto bundled = resolveBinary();
  if (!bundled) return bundled.error();
  // An up-to-date daemon skips everything below, so neither the YAML nor the admin prompt is
  // touched.
  if (isUpToDate(*bundled)) return {};

  if (auto made = mkdirAll(layout_.daemonDir(), 0755); !made) return made.error();
  // The YAML is written only when absent; an existing file is left as it is here.
  if (::access(layout_.yamlPath().c_str(), F_OK) != 0)
    if (auto w = writeFileAtomic(layout_.yamlPath(), firstTimeYaml(), 0644); !w) return w.error();

  // staging lives until return, so the folder and everything staged in it are removed after the
  // script runs, and on any early return.
  auto staging = StagingDir::create(layout_.temporaryDir);
  if (!staging) return staging.error();
  std::string stagedExecutable = joinPath(staging->path(), kDaemonName);
  std::string stagedPlist = joinPath(staging->path(), std::string(kDaemonLabel) + ".plist");
  std::string script = joinPath(staging->path(), "install.sh");

  // The digest of the staged copy goes into the script, which root runs after the user's
  // authorization.
  auto digest = stageExecutable(*bundled, stagedExecutable);
  if (!digest) return digest.error();
  if (auto w = writeFileAtomic(stagedPlist, launchdPlist(), 0644); !w) return w.error();
  if (auto w = writeFileAtomic(script, installScript(stagedExecutable, stagedPlist, *digest), 0755); !w)
    return w.error();
  if (auto ran = runAdmin(script, stop); !ran) return ran.error();
  // The script running successfully is not enough: the install succeeds only once the new daemon
  // answers on its socket.
  return waitForSocket(stop);
}

}  // namespace ostrel::app
