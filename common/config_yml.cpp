#include "common/config_yml.h"

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/parser.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <sstream>

namespace ostrel {

namespace {

std::string place(const YAML::Mark& m) {
  if (m.is_null()) return "";
  return "line " + std::to_string(m.line + 1) + ", column " + std::to_string(m.column + 1) + ": ";
}

// A first document past the bounds, found where it is.
struct OutOfBounds {
  YAML::Mark mark;
  std::string what;
  bool tooMany;
};

// Counts values as the parser meets them, before any tree is built: the
// parser itself holds no more than the text.
class Bounds : public YAML::EventHandler {
 public:
  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark& m, YAML::anchor_t) override { count(m); }
  void OnAlias(const YAML::Mark& m, YAML::anchor_t) override { throw OutOfBounds{m, "an alias, refused", false}; }
  void OnScalar(const YAML::Mark& m, const std::string&, YAML::anchor_t, const std::string&) override { count(m); }
  void OnSequenceStart(const YAML::Mark& m, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {
    count(m);
  }
  void OnSequenceEnd() override {}
  void OnMapStart(const YAML::Mark& m, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {
    count(m);
  }
  void OnMapEnd() override {}

 private:
  void count(const YAML::Mark& m) {
    if (++values_ > kMaxConfigYmlValues)
      throw OutOfBounds{m, "more than " + std::to_string(kMaxConfigYmlValues) + " values", true};
  }
  size_t values_ = 0;
};

struct Scan {
  std::optional<Error> error;
  bool tooMany = false;
};

// YAML has no NUL, and yaml-cpp reads one as an escape or as the end of a
// line, silently losing what stands around it.
std::optional<Error> nulError(const std::string& text) {
  size_t at = text.find('\0');
  if (at == std::string::npos) return std::nullopt;
  size_t lineStart = text.rfind('\n', at);
  lineStart = lineStart == std::string::npos ? 0 : lineStart + 1;
  size_t line = static_cast<size_t>(std::count(text.begin(), text.begin() + static_cast<ptrdiff_t>(at), '\n')) + 1;
  return Error("yaml: line " + std::to_string(line) + ", column " + std::to_string(at - lineStart + 1) +
               ": a NUL character");
}

Scan scan(const std::string& text) {
  if (auto nul = nulError(text)) return {std::move(nul), false};
  try {
    std::istringstream in(text);
    YAML::Parser parser(in);
    Bounds bounds;
    parser.HandleNextDocument(bounds);
  } catch (const OutOfBounds& e) {
    return {Error("yaml: " + place(e.mark) + e.what), e.tooMany};
  } catch (const YAML::Exception& e) {
    // yaml-cpp's messages are fixed texts: they quote nothing of the input.
    return {Error("yaml: " + place(e.mark) + e.msg), false};
  }
  return {};
}

}  // namespace

Result<YAML::Node> loadConfigYml(const std::string& text) {
  if (auto bounded = scan(text); bounded.error) return *bounded.error;
  try {
    return YAML::Load(text);
  } catch (const YAML::Exception& e) {
    return Error("yaml: " + place(e.mark) + e.msg);
  }
}

Result<void> configYmlFits(const std::string& path, const std::string& text) {
  if (text.size() > kMaxConfigYmlBytes)
    return Error("save " + path + ": " + std::to_string(text.size()) + " bytes, larger than the " +
                     std::to_string(kMaxConfigYmlBytes) + " bytes a config file may hold",
                 EFBIG);
  Scan bounded = scan(text);
  if (bounded.tooMany)
    return Error("save " + path + ": more than the " + std::to_string(kMaxConfigYmlValues) +
                     " values a config file may hold",
                 EFBIG);
  if (bounded.error) return bounded.error->wrap("save " + path + ": ");
  return {};
}

}  // namespace ostrel
