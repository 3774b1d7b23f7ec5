// The simulated table: plain text in the sim folder, read and rewritten whole
// under the stand-in's state lock.
#include "common/text.h"
#include "platform/standins/route.h"

namespace ostrel::standin::route {

namespace {

constexpr const char* kTableFile = "route.table";

// Keeps one line per route, "<destination> gateway|interface <value>", keyed by its first word.
// Every edit loads the whole file, changes the vector and saves it all, so a caller must hold the
// StateLock across the call, as route's main does.
class SimTable : public Table {
 public:
  explicit SimTable(const Invocation& inv) : inv_(inv) {}

  Result<void> add(const Command& cmd) override {
    auto lines = load();
    // Duplicates are refused with "File exists", so each key occurs at most once in a file this
    // class writes.
    for (const auto& line : lines)
      if (keyOf(line) == cmd.dst.toString()) return Error("File exists");
    lines.push_back(lineOf(cmd));
    return save(lines);
  }

  Result<void> change(const Command& cmd) override {
    auto lines = load();
    for (auto& line : lines) {
      if (keyOf(line) != cmd.dst.toString()) continue;
      line = lineOf(cmd);
      return save(lines);
    }
    return Error("not in table");
  }

  Result<void> remove(const Command& cmd) override {
    auto lines = load();
    for (auto it = lines.begin(); it != lines.end(); ++it) {
      if (keyOf(*it) != cmd.dst.toString()) continue;
      // Returning right after erase keeps the invalidated iterator from being used again.
      lines.erase(it);
      return save(lines);
    }
    return Error("not in table");
  }

  std::optional<DefaultRoute> defaultRoute(bool inet6) override {
    auto words = fields(readState(inv_, inet6 ? "route.gateway6" : "route.gateway"));
    if (words.empty()) return std::nullopt;
    return DefaultRoute{words[0], words.size() > 1 ? words[1] : "en0"};
  }

 private:
  // A line without a blank is its own key.
  static std::string keyOf(const std::string& line) { return line.substr(0, line.find(' ')); }
  static std::string lineOf(const Command& cmd) {
    return cmd.dst.toString() + (cmd.viaInterface ? " interface " : " gateway ") + cmd.gateway;
  }

  std::vector<std::string> load() const {
    std::vector<std::string> out;
    for (auto& line : splitLines(readState(inv_, kTableFile)))
      if (!trim(line).empty()) out.push_back(std::move(line));
    return out;
  }

  Result<void> save(const std::vector<std::string>& lines) const {
    std::string text;
    for (const auto& line : lines) text += line + "\n";
    return writeState(inv_, kTableFile, text);
  }

  const Invocation& inv_;
};

}  // namespace

std::unique_ptr<Table> simTable(const Invocation& inv) { return std::make_unique<SimTable>(inv); }

}  // namespace ostrel::standin::route
