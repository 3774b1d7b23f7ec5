// One line of the daemon's control socket, as the server decodes it: every
// line that decodes holds no NUL, decodes as the JSON tree reader would, and
// comes back the same from its own encoding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "daemon/protocol.h"

using namespace ostrel::daemon;
using json = nlohmann::json;

namespace {

// The tree reader's decoding of a request; false when it refuses the value.
bool fromTree(const json& j, Request& out) {
  if (!j.is_object()) return false;
  if (auto it = j.find("cmd"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) return false;
    out.cmd = it->get<std::string>();
  }
  if (auto it = j.find("args"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return false;
    for (const auto& e : *it) {
      if (!e.is_null() && !e.is_string()) return false;
      out.args.push_back(e.is_null() ? "" : e.get<std::string>());
    }
  }
  return true;
}

bool same(const Request& a, const Request& b) { return a.cmd == b.cmd && a.args == b.args; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  auto req = decodeRequest(line);
  if (line.find('\0') != std::string_view::npos) {
    if (req) std::abort();
    return 0;
  }
  if (!req && req.error().message().starts_with("nesting deeper than")) return 0;
  json tree = json::parse(line, nullptr, /*allow_exceptions=*/false);
  Request expected;
  bool accepted = !tree.is_discarded() && fromTree(tree, expected);
  if (accepted != req.ok()) std::abort();
  if (!req) return 0;
  if (!same(*req, expected)) std::abort();
  auto again = decodeRequest(encodeLine(toJson(*req)));
  if (!again || !same(*again, *req)) std::abort();
  return 0;
}
