/*
 * save() turns a KeptCapture into JSON under fixed keys and writes it atomically with mode 0600
 * into a folder opened through openFolderSafely. load() reverses this with checks in order: the
 * folder's permissions, an lstat-style fstatat, a regular file owned by our effective user, a read
 * bounded by kMaxBytes, a JSON parse and a strict decode() that rejects any missing or mistyped
 * field. remove() unlinks relative to the opened folder. A missing folder or file gives no capture
 * or no error rather than a failure. Error text reads "proxy capture <path>: <reason>".
 */
#include "app/proxy/proxy_capture_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "common/files.h"
#include "common/json_parse.h"
#include "common/text.h"

namespace ostrel::app {

namespace {

using nlohmann::json;

Error damaged(const std::string& path, const std::string& why) { return Error("proxy capture " + path + ": " + why); }

// "Permission denied" becomes "permission denied", to sit inside the messages here.
std::string systemError(int err) { return toLower(std::strerror(err)); }

json snapshotJson(const SystemProxy::Snapshot& s) {
  // A snapshot's port is written and read back as text; only the ports under "ours" are numbers.
  return {{"enabled", s.enabled}, {"host", s.host}, {"port", s.port}};
}

// The decoders take only what the writer writes: every field, of its type,
// and no text that holds a NUL (networksetup would see it cut there).
bool text(const json& j, const char* key, std::string& out) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return false;
  out = it->get<std::string>();
  // out is filled before the NUL check, but a failed decode throws the whole capture away.
  return out.find('\0') == std::string::npos;
}

bool flag(const json& j, const char* key, bool& out) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_boolean()) return false;
  out = it->get<bool>();
  return true;
}

bool port(const json& j, const char* key, int& out) {
  auto it = j.find(key);
  // Negative numbers and fractions are not unsigned, so they fail here, as do 0 and values above
  // 65535: 8080 passes, 70000 does not.
  if (it == j.end() || !it->is_number_unsigned()) return false;
  uint64_t n = it->get<uint64_t>();
  if (n < 1 || n > 65535) return false;
  out = static_cast<int>(n);
  return true;
}

bool snapshot(const json& j, const char* key, const std::string& service, SystemProxy::Snapshot& out) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_object()) return false;
  // The service name is stored once at the top level and copied into each snapshot.
  out.service = service;
  return flag(*it, "enabled", out.enabled) && text(*it, "host", out.host) && text(*it, "port", out.port);
}

std::optional<KeptCapture> decode(const json& j) {
  if (!j.is_object()) return std::nullopt;
  KeptCapture k;
  SystemProxy::PriorState& p = k.prior;
  if (!text(j, "service", p.service) || p.service.empty() || !snapshot(j, "web", p.service, p.web) ||
      !snapshot(j, "secure_web", p.service, p.secureWeb) || !snapshot(j, "socks", p.service, p.socks) ||
      !flag(j, "auto_proxy_enabled", p.autoProxyEnabled) || !text(j, "auto_proxy_url", p.autoProxyURL) ||
      !flag(j, "auto_discovery", p.autoDiscovery))
    return std::nullopt;
  auto bypass = j.find("bypass_domains");
  if (bypass == j.end() || !bypass->is_array()) return std::nullopt;
  for (const auto& d : *bypass) {
    // A single bad entry rejects the whole file rather than being skipped; an empty array is
    // accepted.
    if (!d.is_string() || d.get_ref<const std::string&>().find('\0') != std::string::npos) return std::nullopt;
    p.bypassDomains.push_back(d.get<std::string>());
  }
  auto ours = j.find("ours");
  if (ours == j.end() || !ours->is_object() || !text(*ours, "host", k.ours.host) ||
      !port(*ours, "http_port", k.ours.httpPort) || !port(*ours, "socks_port", k.ours.socksPort))
    return std::nullopt;
  return k;
}

// Only the app's own user, or root, may change the folder: nobody else can
// swap the file between its check and its read.
Result<void> checkFolder(const Folder& dir) {
  if (!onlyOursToChange(dir.fd.get())) return damaged(dir.path, "folder others may change");
  return {};
}

}  // namespace

namespace ProxyCaptureFile {

Result<std::optional<KeptCapture>> load(const std::string& path) {
  auto dir = openFolderSafely(dirName(path));
  if (!dir) {
    // No folder means nothing was ever saved, which is not an error.
    if (dir.error().code() == kFileNotFound) return std::optional<KeptCapture>();
    return dir.error();
  }
  // The folder is checked before the stat and the read, so both act on a folder only we or root
  // can change.
  if (auto ok = checkFolder(*dir); !ok) return ok.error();
  const std::string name = baseName(path);
  struct stat st{};
  // AT_SYMLINK_NOFOLLOW gives a symlink's own mode, which then fails S_ISREG.
  if (::fstatat(dir->fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return std::optional<KeptCapture>();
    return damaged(path, systemError(errno));
  }
  if (!S_ISREG(st.st_mode)) return damaged(path, "not a regular file");
  // The owner is compared with the effective user id.
  if (st.st_uid != ::geteuid()) return damaged(path, "owned by another user");
  auto text = readRegularFile(*dir, name, kMaxBytes);
  if (!text) return text.error();
  auto tree = parseJson(*text);
  if (!tree) return damaged(path, tree.error().message());
  auto kept = decode(*tree);
  if (!kept) return damaged(path, "not a capture");
  return std::optional<KeptCapture>(std::move(*kept));
}

Result<void> save(const std::string& path, const KeptCapture& kept) {
  const auto& p = kept.prior;
  json j = {{"service", p.service},
            {"web", snapshotJson(p.web)},
            {"secure_web", snapshotJson(p.secureWeb)},
            {"socks", snapshotJson(p.socks)},
            {"auto_proxy_enabled", p.autoProxyEnabled},
            {"auto_proxy_url", p.autoProxyURL},
            {"auto_discovery", p.autoDiscovery},
            {"bypass_domains", p.bypassDomains},
            {"ours",
             {{"host", kept.ours.host}, {"http_port", kept.ours.httpPort}, {"socks_port", kept.ours.socksPort}}}};
  // Every text came from networksetup's output, UTF-8 already; the
  // replacement only keeps the dump from throwing.
  std::string data = j.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
  // The size is checked before the folder is opened or created, so an oversized capture leaves the
  // disk untouched. The dump indents by 2 and keeps non-ASCII text as UTF-8.
  if (data.size() > kMaxBytes)
    return Error("proxy capture " + path + ": larger than " + std::to_string(kMaxBytes) + " bytes");
  auto dir = openFolderSafely(dirName(path), 0755);
  if (!dir) return dir.error();
  return writeFileAtomic(*dir, baseName(path), data, 0600);
}

Result<void> remove(const std::string& path) {
  auto dir = openFolderSafely(dirName(path));
  if (!dir) {
    if (dir.error().code() == kFileNotFound) return {};
    return dir.error();
  }
  // unlinkat with no flags removes the entry itself, including a symlink rather than its target.
  // ENOENT counts as already removed.
  if (::unlinkat(dir->fd.get(), baseName(path).c_str(), 0) != 0 && errno != ENOENT)
    return Error("remove proxy capture " + path + ": " + systemError(errno), errno);
  return {};
}

}  // namespace ProxyCaptureFile

}  // namespace ostrel::app
