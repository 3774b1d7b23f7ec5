#include "daemon/config_file.h"

#include <fcntl.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/files.h"
#include "common/text.h"
#include "common/yaml_scalar.h"
#include "daemon/daemon.h"
#include "daemon/route_spec.h"

namespace ostrel::daemon {

namespace {

// Decodes like a Go YAML decoder: any scalar fills a string field with its
// text, a null leaves the zero value, and a value of the wrong kind is an
// error that does not stop the other fields.
class Decoder {
 public:
  void text(const YAML::Node& n, const char* key, std::string& out) {
    if (!n || n.IsNull()) return;
    if (!n.IsScalar()) return fail(n, key, "!!str");
    out = n.Scalar();
  }

  void boolean(const YAML::Node& n, const char* key, bool& out) {
    if (!n || n.IsNull()) return;
    if (n.IsScalar()) {
      const std::string& v = n.Scalar();
      bool plain = n.Tag() == "?" || n.Tag().empty() || n.Tag() == "tag:yaml.org,2002:bool";
      if (plain && (v == "true" || v == "True" || v == "TRUE")) return void(out = true);
      if (plain && (v == "false" || v == "False" || v == "FALSE")) return void(out = false);
      for (const char* t : {"y", "Y", "yes", "Yes", "YES", "on", "On", "ON"})
        if (v == t) return void(out = true);
      for (const char* f : {"n", "N", "no", "No", "NO", "off", "Off", "OFF"})
        if (v == f) return void(out = false);
    }
    fail(n, key, "bool");
  }

  void list(const YAML::Node& n, const char* key, std::vector<std::string>& out) {
    if (!n || n.IsNull()) return;
    if (!n.IsSequence()) return fail(n, key, "[]string");
    out.clear();
    for (const auto& e : n) {
      if (e.IsNull()) out.emplace_back();
      else if (e.IsScalar()) out.push_back(e.Scalar());
      else fail(e, key, "string");
    }
  }

  // The value itself stays out of the text: it may be a secret (a DoH URL
  // with a token), and the text goes to the log.
  void fail(const YAML::Node& at, const char* key, const char* want) {
    errors_.push_back("line " + std::to_string(at.Mark().line + 1) + ": cannot unmarshal into " + key + " (want " +
                      want + ")");
  }
  std::optional<Error> error() const {
    if (errors_.empty()) return std::nullopt;
    return Error("yaml: unmarshal errors: " + join(errors_, "; "));
  }

 private:
  std::vector<std::string> errors_;
};

}  // namespace

FileConfig decodeFileConfig(const std::string& text, std::optional<Error>* error) {
  FileConfig cfg;
  auto loaded = loadConfigYml(text);
  if (!loaded) {
    if (error) *error = loaded.error();
    return cfg;
  }
  const YAML::Node& root = *loaded;
  Decoder d;
  if (root && !root.IsNull()) {
    if (!root.IsMap()) {
      d.fail(root, "config", "mapping");
    } else {
      if (auto dns = root["dns"]; dns && !dns.IsNull()) {
        if (!dns.IsMap()) {
          d.fail(dns, "dns", "mapping");
        } else {
          d.text(dns["mode"], "dns.mode", cfg.DNS.Mode);
          d.text(dns["custom"], "dns.custom", cfg.DNS.Custom);
          d.text(dns["profile"], "dns.profile", cfg.DNS.Profile);
          d.text(dns["device"], "dns.device", cfg.DNS.Device);
        }
      }
      d.boolean(root["http2"], "http2", cfg.HTTP2);
      d.text(root["nat64_prefix"], "nat64_prefix", cfg.NAT64Prefix);
      d.boolean(root["china_direct"], "china_direct", cfg.ChinaDirect);
      d.list(root["excludes"], "excludes", cfg.Excludes);
    }
  }
  if (error) *error = d.error();
  return cfg;
}

namespace {

// The folder belongs to the console user: what is there may be planted, the
// folder itself and every one above it up to the home included. A missing
// folder holds no file.
Result<std::optional<Folder>> openConfigFolder(const std::string& path) {
  auto dir = openFolderSafely(dirName(path));
  if (!dir && dir.error().code() == kFileNotFound) return std::optional<Folder>();
  if (!dir) return dir.error();
  return std::optional<Folder>(std::move(*dir));
}

LoadedConfig loadIn(const std::optional<Folder>& dir, const std::string& name) {
  LoadedConfig loaded;
  if (!dir) return loaded;
  auto text = readRegularFile(*dir, name, kMaxConfigYmlBytes);
  if (!text) {
    if (text.error().code() != kFileNotFound) loaded.readError = text.error();
    return loaded;
  }
  loaded.cfg = decodeFileConfig(*text, &loaded.decodeError);
  return loaded;
}

// The text to write, when a load can read it back.
Result<std::string> encodeToSave(const std::string& path, const FileConfig& cfg) {
  std::string text = encodeFileConfig(cfg);
  if (auto fits = configYmlFits(path, text); !fits) return fits.error();
  return text;
}

// Creates the folder when it is missing.
Result<void> saveIn(std::optional<Folder>& dir, const std::string& path, const std::string& text) {
  if (!dir) {
    auto opened = openFolderSafely(dirName(path), 0755);
    if (!opened) return opened.error();
    dir = std::move(*opened);
  }
  return rewriteFileAtomic(*dir, baseName(path), text, 0644);
}

}  // namespace

LoadedConfig loadFileConfig(const std::string& path) {
  auto dir = openConfigFolder(path);
  if (!dir) return LoadedConfig{{}, dir.error(), std::nullopt};
  return loadIn(*dir, baseName(path));
}

std::pair<FileConfig, std::optional<Error>> loadFileConfigE(const std::string& path) {
  LoadedConfig loaded = loadFileConfig(path);
  return {std::move(loaded.cfg), loaded.readError ? loaded.readError : loaded.decodeError};
}

std::string encodeFileConfig(const FileConfig& c) {
  std::string out;
  out += "dns:\n";
  out += "    mode: " + yamlScalar(c.DNS.Mode) + "\n";
  out += "    custom: " + yamlScalar(c.DNS.Custom) + "\n";
  out += "    profile: " + yamlScalar(c.DNS.Profile) + "\n";
  out += "    device: " + yamlScalar(c.DNS.Device) + "\n";
  out += std::string("http2: ") + (c.HTTP2 ? "true" : "false") + "\n";
  out += "nat64_prefix: " + yamlScalar(c.NAT64Prefix) + "\n";
  out += std::string("china_direct: ") + (c.ChinaDirect ? "true" : "false") + "\n";
  if (c.Excludes.empty()) {
    out += "excludes: []\n";
  } else {
    out += "excludes:\n";
    for (const auto& e : c.Excludes) out += "    - " + yamlScalar(e) + "\n";
  }
  return out;
}

Result<void> saveFileConfig(const std::string& path, const FileConfig& cfg) {
  auto text = encodeToSave(path, cfg);
  if (!text) return text.error();
  auto dir = openConfigFolder(path);
  if (!dir) return dir.error();
  return saveIn(*dir, path, *text);
}

namespace {

// A second name for the file as it is, path + ".bad" or the first of
// ".bad.1", ".bad.2" ... that is free: the rewrite then replaces only the
// first name, and no copy kept before is replaced. A link at either name is
// never followed. Returns the copy's path.
Result<std::string> keepBeside(const Folder& dir, const std::string& path) {
  constexpr int kMaxKept = 1000;
  std::string name = baseName(path);
  for (int n = 0; n < kMaxKept; ++n) {
    std::string suffix = ".bad" + (n > 0 ? "." + std::to_string(n) : "");
    if (::linkat(dir.fd.get(), name.c_str(), dir.fd.get(), (name + suffix).c_str(), 0) == 0) return path + suffix;
    if (errno != EEXIST) return Error("keep " + path + " as " + path + suffix + ": " + toLower(std::strerror(errno)));
  }
  return Error("keep " + path + ": " + std::to_string(kMaxKept) + " broken files are kept already");
}

}  // namespace

Result<ConfigRewrite> rewriteFileConfig(const std::string& path, const ConfigChange& change) {
  // One opening of the folder for the read, the copy and the write.
  auto dir = openConfigFolder(path);
  if (!dir) return dir.error();
  LoadedConfig loaded = loadIn(*dir, baseName(path));
  if (loaded.readError) return *loaded.readError;
  ConfigRewrite done{std::move(loaded.cfg), loaded.decodeError, ""};
  auto changed = change(done.cfg);
  if (!changed) return changed.error();
  if (!*changed) return done;
  auto text = encodeToSave(path, done.cfg);
  if (!text) return text.error();
  if (done.decodeError) {
    auto kept = keepBeside(**dir, path);
    if (!kept) return kept.error();
    done.keptAs = std::move(*kept);
  }
  if (auto saved = saveIn(*dir, path, *text); !saved) return saved.error();
  return done;
}

Result<bool> addExcludeTo(FileConfig& cfg, const std::string& entry) {
  std::string e = trim(entry);
  if (auto spec = parseRouteSpec(e); spec && isDefaultRoute(*spec))
    return Error("exclude " + e + ": a default route cannot be excluded");
  for (const auto& have : cfg.Excludes)
    if (have == e) return false;
  cfg.Excludes.push_back(e);
  return true;
}

Result<bool> removeExcludeFrom(FileConfig& cfg, const std::string& entry) {
  std::erase(cfg.Excludes, trim(entry));
  return true;
}

Result<void> addExclude(const std::string& path, const std::string& entry) {
  auto done = rewriteFileConfig(path, [&](FileConfig& cfg) { return addExcludeTo(cfg, entry); });
  if (!done) return done.error();
  return {};
}

Result<void> removeExclude(const std::string& path, const std::string& entry) {
  auto done = rewriteFileConfig(path, [&](FileConfig& cfg) { return removeExcludeFrom(cfg, entry); });
  if (!done) return done.error();
  return {};
}

// ------------------------------------------------------------ the daemon's access

void Daemon::noteConfigProblem(const std::optional<Error>& readError, const std::optional<Error>& decodeError) {
  std::string problem = readError ? readError->message() : decodeError ? decodeError->message() : "";
  std::lock_guard lock(configLogMu);
  // Every status reads the file: one record per problem, not one per read.
  if (problem == configProblem) return;
  configProblem = problem;
  if (readError) log->warn("config file unreadable", {{"path", configPath}, {"err", *readError}});
  else if (decodeError) log->warn("config file does not parse", {{"path", configPath}, {"err", *decodeError}});
}

LoadedConfig Daemon::loadConfig() {
  LoadedConfig loaded = [&] {
    std::lock_guard lock(configReadMu);
    return loadFileConfig(configPath);
  }();
  noteConfigProblem(loaded.readError, loaded.decodeError);
  return loaded;
}

FileConfig Daemon::readConfig() { return loadConfig().cfg; }

Result<FileConfig> Daemon::rewriteConfig(const ConfigChange& change) {
  std::lock_guard lock(configMu);
  bool refused = false;
  auto done = rewriteFileConfig(configPath, [&](FileConfig& cfg) {
    auto changed = change(cfg);
    refused = !changed;
    return changed;
  });
  if (!done) {
    // A refused edit (a default route) says nothing about the file.
    if (!refused) log->warn("config file not written", {{"path", configPath}, {"err", done.error()}});
    return done.error();
  }
  noteConfigProblem(std::nullopt, done->keptAs.empty() ? done->decodeError : std::nullopt);
  if (!done->keptAs.empty())
    log->warn("config file rewritten; the old one kept", {{"path", configPath}, {"kept", done->keptAs}});
  return std::move(done->cfg);
}

std::optional<Folder> openSideFolder(const Daemon& d) {
  std::string path = dirName(d.configPath);
  auto dir = openFolderSafely(path);
  if (dir) return std::move(*dir);
  if (dir.error().code() != kFileNotFound) d.log->warn("folder refused", {{"path", path}, {"err", dir.error()}});
  return std::nullopt;
}

bool isIPorCIDR(const std::string& entry) {
  std::string_view t = trimView(entry);
  return !t.empty() && parseRouteSpec(t).has_value();
}

}  // namespace ostrel::daemon
