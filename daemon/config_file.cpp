#include "daemon/config_file.h"

#include <yaml-cpp/yaml.h>

#include "common/files.h"
#include "common/text.h"
#include "common/yaml_scalar.h"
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
    if (!n.IsScalar()) return fail(key, "!!str");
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
    fail(key, "bool");
  }

  void list(const YAML::Node& n, const char* key, std::vector<std::string>& out) {
    if (!n || n.IsNull()) return;
    if (!n.IsSequence()) return fail(key, "[]string");
    out.clear();
    for (const auto& e : n) {
      if (e.IsNull()) out.emplace_back();
      else if (e.IsScalar()) out.push_back(e.Scalar());
      else fail(key, "string");
    }
  }

  void fail(const char* key, const char* want) {
    errors_.push_back(std::string("cannot unmarshal into ") + key + " (want " + want + ")");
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
  YAML::Node root;
  try {
    root = YAML::Load(text);
  } catch (const YAML::Exception& e) {
    if (error) *error = Error(std::string("yaml: ") + e.what());
    return cfg;
  }
  Decoder d;
  if (root && !root.IsNull()) {
    if (!root.IsMap()) {
      d.fail("config", "mapping");
    } else {
      if (auto dns = root["dns"]; dns && !dns.IsNull()) {
        if (!dns.IsMap()) {
          d.fail("dns", "mapping");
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

std::pair<FileConfig, std::optional<Error>> loadFileConfigE(const std::string& path) {
  auto text = readFile(path);
  if (!text) {
    if (text.error().code() == kFileNotFound) return {FileConfig{}, std::nullopt};
    return {FileConfig{}, text.error()};
  }
  std::optional<Error> err;
  FileConfig cfg = decodeFileConfig(*text, &err);
  return {cfg, err};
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
  (void)mkdirAll(dirName(path), 0755);
  return writeFileInPlace(path, encodeFileConfig(cfg), 0644);
}

Result<void> addExclude(const std::string& path, const std::string& entry) {
  FileConfig cfg = loadFileConfigE(path).first;
  std::string e = trim(entry);
  for (const auto& have : cfg.Excludes)
    if (have == e) return {};
  cfg.Excludes.push_back(e);
  return saveFileConfig(path, cfg);
}

Result<void> removeExclude(const std::string& path, const std::string& entry) {
  FileConfig cfg = loadFileConfigE(path).first;
  std::string e = trim(entry);
  std::erase(cfg.Excludes, e);
  return saveFileConfig(path, cfg);
}

bool isIPorCIDR(const std::string& entry) {
  std::string_view t = trimView(entry);
  return !t.empty() && parseRouteSpec(t).has_value();
}

}  // namespace ostrel::daemon
