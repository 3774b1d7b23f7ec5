/*
 * Turns the control protocol's records into JSON lines and back. Encoding fills an ordered_json in
 * each record's field order, leaving out empty optional strings and lists, so decoding the absent
 * key gives back the same empty value. Replies are decoded from a whole tree: the get and getInt
 * readers throw FieldError on a wrong type, and decode turns that, like a parse error, into an
 * Error. Requests are decoded by a streaming reader that keeps only "cmd" and "args". Both
 * decoders refuse a NUL byte before parsing.
 */
#include "daemon/protocol.h"

#include "common/json_parse.h"

namespace ostrel::daemon {

using ojson = nlohmann::ordered_json;
using json = nlohmann::json;

namespace {
// An empty string means "left out"; decodeReply's readers leave "" for a missing key, so the round
// trip keeps the value.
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
  // A missing key decodes to an empty vector, so an empty list is left out as well.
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
    // A failed probe is written with rtt_ms -1, the same value a missing key decodes to.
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

// Indent -1 keeps everything on one line; ensure_ascii false lets UTF-8 pass through as it is, and
// the replace handler puts U+FFFD where bytes are invalid instead of throwing.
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

// Integers, unsigned integers and floats all count as "number"; the name fills the "cannot
// unmarshal <kind>" text.
const char* kindOf(const json& v) {
  if (v.is_string()) return "string";
  if (v.is_boolean()) return "bool";
  if (v.is_number()) return "number";
  if (v.is_array()) return "array";
  if (v.is_object()) return "object";
  return "null";
}

std::string mismatchText(const char* kind, const std::string& field, const char* want) {
  return std::string("cannot unmarshal ") + kind + " into field " + field + " of type " + want;
}

// Thrown from inside a fill callback and caught in decode; a number in status.ok gives "cannot
// unmarshal number into field status.ok of type bool".
[[noreturn]] void mismatch(const json& v, const std::string& field, const char* want) {
  throw FieldError(mismatchText(kindOf(v), field, want));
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

// Floats such as 1.5 are refused even for integer fields.
template <class Int>
void getInt(const json& obj, const char* key, Int& out, const std::string& path) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return;
  if (!it->is_number_integer()) mismatch(*it, path + key, std::is_signed_v<Int> ? "int64" : "uint64");
  if constexpr (std::is_signed_v<Int>) {
    // The parser stores non-negative integers as unsigned, so 9223372036854775808 reaches here and
    // is refused instead of wrapping to a negative value.
    if (it->is_number_unsigned() && it->get<uint64_t>() > uint64_t(INT64_MAX)) mismatch(*it, path + key, "int64");
  } else {
    // A negative value such as -1 is stored as a signed integer and is refused for a uint64 field.
    if (!it->is_number_unsigned()) mismatch(*it, path + key, "uint64");
  }
  out = it->get<Int>();
}

void get(const json& obj, const char* key, std::vector<std::string>& out, const std::string& path) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return;
  if (!it->is_array()) mismatch(*it, path + key, "[]string");
  // A present list replaces whatever out held; a null element becomes "".
  out.clear();
  for (const auto& e : *it) {
    if (e.is_null()) { out.emplace_back(); continue; }
    if (!e.is_string()) mismatch(e, path + key, "string");
    out.push_back(e.get<std::string>());
  }
}

// The pointer points into obj and lives as long as the parsed tree; nullptr leaves the optional
// record unset.
const json* object(const json& obj, const char* key, const std::string& path) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  if (!it->is_object()) mismatch(*it, path + key, "object");
  return &*it;
}

// The parser takes a NUL for the end of the text and would answer what
// stands before it: a line holds one JSON value and nothing else.
std::optional<Error> nulError(std::string_view line) {
  size_t at = line.find('\0');
  if (at == std::string_view::npos) return std::nullopt;
  // The position counts from 1: "a" followed by NUL reports byte 2.
  return Error("invalid character NUL at byte " + std::to_string(at + 1));
}

template <class Fill>
auto decode(std::string_view line, const char* type, Fill&& fill) -> Result<decltype(fill(json()))> {
  if (auto nul = nulError(line)) return *nul;
  json j;
  try {
    j = json::parse(line);
  } catch (const json::exception& e) {
    return Error(e.what());
  }
  // A valid line that is not an object, such as "[]", gives "cannot unmarshal array into value of
  // type Reply".
  if (!j.is_object()) return Error(std::string("cannot unmarshal ") + kindOf(j) + " into value of type " + type);
  try {
    return fill(j);
  } catch (const FieldError& e) {
    return Error(e.what());
  } catch (const json::exception& e) {
    return Error(e.what());
  }
}

// Reads a Request while the parser runs and keeps nothing else, so that the
// values of other keys cost no memory however large they are, and nesting
// past kMaxJsonDepth (far deeper than any request needs) stops the parse where it is found. Decodes as the
// tree readers above do: the last of repeated keys counts, a null leaves the
// zero value, and a wrong type is reported once the text parsed whole.
class RequestReader {
 public:
  // Callbacks of nlohmann's SAX interface; returning false stops the parse at once.
  bool null() { return value("null", nullptr); }
  bool boolean(bool) { return value("bool", nullptr); }
  bool number_integer(json::number_integer_t) { return value("number", nullptr); }
  bool number_unsigned(json::number_unsigned_t) { return value("number", nullptr); }
  bool number_float(json::number_float_t, const json::string_t&) { return value("number", nullptr); }
  bool string(json::string_t& s) { return value("string", &s); }
  bool binary(json::binary_t&) { return value("binary", nullptr); }  // not in JSON text
  bool start_object(std::size_t) { return open("object"); }
  bool start_array(std::size_t) { return open("array"); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(json::string_t& k) {
    // Only keys of the top object choose a field; keys in nested objects leave field_ as it is,
    // and value ignores it there because it checks depth_ == 1.
    if (depth_ == 1) field_ = k == "cmd" ? Field::Cmd : k == "args" ? Field::Args : Field::Other;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const json::exception& e) {
    error_ = e.what();
    return false;
  }

  // Errors come in a fixed order: syntax or depth first, then the top value's kind, then cmd, then
  // args.
  Result<Request> result() const {
    if (!error_.empty()) return Error(error_);
    if (top_ != std::string_view("object")) return Error(std::string("cannot unmarshal ") + top_ + " into value of type Request");
    if (!cmdError_.empty()) return Error(cmdError_);
    if (!argsError_.empty()) return Error(argsError_);
    return req_;
  }

 private:
  enum class Field { Other, Cmd, Args };

  // Called for every scalar and, through open, for every container before depth_ grows, so a
  // container is judged at the level of its parent.
  bool value(const char* kind, json::string_t* text) {
    bool isNull = kind == std::string_view("null");
    if (depth_ == 0) top_ = kind;
    if (depth_ == 1 && field_ == Field::Cmd) {
      // A repeated "cmd" overwrites value and error alike: {"cmd":1,"cmd":"up"} decodes to "up",
      // and a null clears cmd to "".
      req_.cmd = text ? *text : "";
      cmdError_ = text || isNull ? "" : mismatchText(kind, "cmd", "string");
    }
    if (depth_ == 1 && field_ == Field::Args) {
      // A repeated "args" drops the elements read so far.
      req_.args.clear();
      inArgs_ = kind == std::string_view("array");
      argsError_ = inArgs_ || isNull ? "" : mismatchText(kind, "args", "[]string");
    }
    if (depth_ == 2 && inArgs_) {
      // Only the first bad element is reported; a nested array inside args is reported here, and
      // its own elements at depth 3 are skipped.
      if (text || isNull) req_.args.push_back(text ? std::move(*text) : "");
      else if (argsError_.empty()) argsError_ = mismatchText(kind, "args", "string");
    }
    return true;
  }
  bool open(const char* kind) {
    value(kind, nullptr);
    // The top object brings depth_ to 1; the container that passes kMaxJsonDepth sets the error
    // and halts the parser.
    if (++depth_ <= kMaxJsonDepth) return true;
    error_ = "nesting deeper than " + std::to_string(kMaxJsonDepth) + " levels";
    return false;
  }
  bool close() {
    // Returning to depth 1 means the value of a top-level key has closed, so later depth-2 values
    // are not args elements.
    if (--depth_ == 1) inArgs_ = false;
    return true;
  }

  Request req_;
  int depth_ = 0;
  // Stays "" when the parse fails before any value; error_ is reported first in that case.
  const char* top_ = "";
  Field field_ = Field::Other;
  bool inArgs_ = false;  // directly inside the value of "args"
  std::string cmdError_, argsError_, error_;
};

}  // namespace

Result<Request> decodeRequest(std::string_view line) {
  if (auto nul = nulError(line)) return *nul;
  RequestReader reader;
  // The returned bool is not needed: the reader has recorded any failure in its own state.
  json::sax_parse(line.begin(), line.end(), &reader);
  return reader.result();
}

Result<Reply> decodeReply(std::string_view line) {
  // Depth is bounded before a tree is built; that error is returned unchanged.
  if (auto bounded = checkJsonDepth(line); !bounded) return bounded.error();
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
      // A missing or null list stays empty; each element must be an object, and a probe without
      // rtt_ms keeps -1.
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
