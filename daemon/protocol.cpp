#include "daemon/protocol.h"

namespace ostrel::daemon {

using ojson = nlohmann::ordered_json;
using json = nlohmann::json;

namespace {
void putIfNotEmpty(ojson& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}
}  // namespace

ojson toJson(const Status& s) {
  ojson j;
  j["ok"] = s.ok;
  j["tunnel_on"] = s.tunnelOn;
  j["connected"] = s.connected;
  j["tun_iface"] = s.tunIface;
  putIfNotEmpty(j, "tun_err", s.tunErr);
  j["dns_mode"] = s.dnsMode;
  putIfNotEmpty(j, "dns_upstream", s.dnsUpstream);
  j["dns_running"] = s.dnsRunning;
  putIfNotEmpty(j, "dns_err", s.dnsErr);
  putIfNotEmpty(j, "listen", s.listen);
  if (!s.excludes.empty()) j["excludes"] = s.excludes;
  putIfNotEmpty(j, "vadro_config", s.vadroConfig);
  j["uptime_sec"] = s.uptimeSec;
  j["route_gen"] = s.routeGen;
  j["version"] = s.version;
  return j;
}

ojson toJson(const Stats& s) {
  ojson j;
  j["uptime_sec"] = s.uptimeSec;
  j["reconnects"] = s.reconnects;
  j["asserts"] = s.asserts;
  j["heals"] = s.heals;
  j["dns_queries"] = s.dnsQueries;
  j["dns_pins"] = s.dnsPins;
  j["direct_pins"] = s.directRoutes;
  return j;
}

ojson toJson(const Reply& r) {
  ojson j;
  j["ok"] = r.ok;
  putIfNotEmpty(j, "msg", r.msg);
  if (r.status) j["status"] = toJson(*r.status);
  if (r.stats) j["stats"] = toJson(*r.stats);
  if (!r.exitProbes.empty()) {
    ojson list = ojson::array();
    for (const auto& p : r.exitProbes) list.push_back(ojson{{"id", p.id}, {"label", p.label}, {"rtt_ms", p.rttMs}});
    j["exit_probes"] = std::move(list);
  }
  return j;
}

ojson toJson(const Request& r) {
  ojson j;
  j["cmd"] = r.cmd;
  if (!r.args.empty()) j["args"] = r.args;
  return j;
}

std::string encodeLine(const ojson& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

std::string encodeIndented(const ojson& j) { return j.dump(2, ' ', false, json::error_handler_t::replace) + "\n"; }

namespace {

// Field decoding in the manner of Go's encoding/json: a null leaves the zero
// value; a value of another type is an error naming the field.
class FieldError : public std::exception {
 public:
  explicit FieldError(std::string m) : msg_(std::move(m)) {}
  const char* what() const noexcept override { return msg_.c_str(); }

 private:
  std::string msg_;
};

const char* kindOf(const json& v) {
  if (v.is_string()) return "string";
  if (v.is_boolean()) return "bool";
  if (v.is_number()) return "number";
  if (v.is_array()) return "array";
  if (v.is_object()) return "object";
  return "null";
}

[[noreturn]] void mismatch(const json& v, const std::string& field, const char* want) {
  throw FieldError(std::string("cannot unmarshal ") + kindOf(v) + " into field " + field + " of type " + want);
}

void get(const json& obj, const char* key, std::string& out, const std::string& path) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return;
  if (!it->is_string()) mismatch(*it, path + key, "string");
  out = it->get<std::string>();
}

void get(const json& obj, const char* key, bool& out, const std::string& path) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return;
  if (!it->is_boolean()) mismatch(*it, path + key, "bool");
  out = it->get<bool>();
}

template <class Int>
void getInt(const json& obj, const char* key, Int& out, const std::string& path) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return;
  if (!it->is_number_integer()) mismatch(*it, path + key, std::is_signed_v<Int> ? "int64" : "uint64");
  if constexpr (std::is_signed_v<Int>) {
    if (it->is_number_unsigned() && it->get<uint64_t>() > uint64_t(INT64_MAX)) mismatch(*it, path + key, "int64");
  } else {
    if (!it->is_number_unsigned()) mismatch(*it, path + key, "uint64");
  }
  out = it->get<Int>();
}

void get(const json& obj, const char* key, std::vector<std::string>& out, const std::string& path) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return;
  if (!it->is_array()) mismatch(*it, path + key, "[]string");
  out.clear();
  for (const auto& e : *it) {
    if (e.is_null()) { out.emplace_back(); continue; }
    if (!e.is_string()) mismatch(e, path + key, "string");
    out.push_back(e.get<std::string>());
  }
}

const json* object(const json& obj, const char* key, const std::string& path) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  if (!it->is_object()) mismatch(*it, path + key, "object");
  return &*it;
}

template <class Fill>
auto decode(std::string_view line, const char* type, Fill&& fill) -> Result<decltype(fill(json()))> {
  json j;
  try {
    j = json::parse(line);
  } catch (const json::exception& e) {
    return Error(e.what());
  }
  if (!j.is_object()) return Error(std::string("cannot unmarshal ") + kindOf(j) + " into value of type " + type);
  try {
    return fill(j);
  } catch (const FieldError& e) {
    return Error(e.what());
  } catch (const json::exception& e) {
    return Error(e.what());
  }
}

}  // namespace

Result<Request> decodeRequest(std::string_view line) {
  return decode(line, "Request", [](const json& j) {
    Request r;
    get(j, "cmd", r.cmd, "");
    get(j, "args", r.args, "");
    return r;
  });
}

Result<Reply> decodeReply(std::string_view line) {
  return decode(line, "Reply", [](const json& j) {
    Reply r;
    get(j, "ok", r.ok, "");
    get(j, "msg", r.msg, "");
    if (const json* s = object(j, "status", "")) {
      Status st;
      const std::string p = "status.";
      get(*s, "ok", st.ok, p);
      get(*s, "tunnel_on", st.tunnelOn, p);
      get(*s, "connected", st.connected, p);
      get(*s, "tun_iface", st.tunIface, p);
      get(*s, "tun_err", st.tunErr, p);
      get(*s, "dns_mode", st.dnsMode, p);
      get(*s, "dns_upstream", st.dnsUpstream, p);
      get(*s, "dns_running", st.dnsRunning, p);
      get(*s, "dns_err", st.dnsErr, p);
      get(*s, "listen", st.listen, p);
      get(*s, "excludes", st.excludes, p);
      get(*s, "vadro_config", st.vadroConfig, p);
      getInt(*s, "uptime_sec", st.uptimeSec, p);
      getInt(*s, "route_gen", st.routeGen, p);
      get(*s, "version", st.version, p);
      r.status = std::move(st);
    }
    if (const json* s = object(j, "stats", "")) {
      Stats st;
      const std::string p = "stats.";
      getInt(*s, "uptime_sec", st.uptimeSec, p);
      getInt(*s, "reconnects", st.reconnects, p);
      getInt(*s, "asserts", st.asserts, p);
      getInt(*s, "heals", st.heals, p);
      getInt(*s, "dns_queries", st.dnsQueries, p);
      getInt(*s, "dns_pins", st.dnsPins, p);
      getInt(*s, "direct_pins", st.directRoutes, p);
      r.stats = st;
    }
    if (auto it = j.find("exit_probes"); it != j.end() && !it->is_null()) {
      if (!it->is_array()) mismatch(*it, "exit_probes", "[]ExitProbe");
      for (const auto& e : *it) {
        if (!e.is_object()) mismatch(e, "exit_probes", "ExitProbe");
        ExitProbe p;
        get(e, "id", p.id, "exit_probes.");
        get(e, "label", p.label, "exit_probes.");
        getInt(e, "rtt_ms", p.rttMs, "exit_probes.");
        r.exitProbes.push_back(p);
      }
    }
    return r;
  });
}

}  // namespace ostrel::daemon
