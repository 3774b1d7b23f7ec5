// The osascript stand-in: exactly one AppleScript form,
//   osascript -e 'do shell script "<command>" with administrator privileges'
// where the command is a bash path and a script path as the shell would
// read them (plain words, single quotes, backslash escapes). It runs the
// script with that bash and the caller's rights, and answers as osascript
// does: the script's output on success; on failure "execution error:", the
// script's error output and its status, with exit status 1. A cancelled
// administrator prompt is played through the failure switch
// (osascript.fail holding "User canceled. (-128)"), a prompt that the user
// leaves open for a while by osascript.hold, holding how many milliseconds
// the prompt stays up before it is answered.
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/process.h"
#include "common/text.h"
#include "platform/standins/standin.h"

using namespace ostrel;

namespace {

constexpr std::string_view kHead = "do shell script \"";
constexpr std::string_view kTail = "\" with administrator privileges";

// The text of an AppleScript string literal's body; nothing for a quote that
// is not escaped.
std::optional<std::string> appleScriptText(std::string_view body) {
  std::string out;
  for (size_t i = 0; i < body.size(); ++i) {
    char c = body[i];
    if (c == '"') return std::nullopt;
    if (c != '\\') {
      out += c;
      continue;
    }
    if (++i == body.size()) return std::nullopt;
    switch (body[i]) {
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case '\\':
      case '"': out += body[i]; break;
      default: return std::nullopt;
    }
  }
  return out;
}

// Words of a command line made of plain characters, single-quoted parts and
// backslash escapes; nothing for any other shell syntax.
std::optional<std::vector<std::string>> shellWords(std::string_view s) {
  std::vector<std::string> words;
  std::string word;
  bool inWord = false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == ' ') {
      if (inWord) words.push_back(std::move(word));
      word.clear();
      inWord = false;
      continue;
    }
    inWord = true;
    if (c == '\'') {
      size_t end = s.find('\'', i + 1);
      if (end == std::string_view::npos) return std::nullopt;
      word.append(s.substr(i + 1, end - i - 1));
      i = end;
    } else if (c == '\\') {
      if (++i == s.size()) return std::nullopt;
      word += s[i];
    } else if (std::string_view("\"$`;&|<>()*?[]{}#~!\t\n").find(c) != std::string_view::npos) {
      return std::nullopt;
    } else {
      word += c;
    }
  }
  if (inWord) words.push_back(std::move(word));
  return words;
}

int syntaxError(const std::string& script) {
  std::fprintf(stderr,
               "0:%zu: syntax error: this stand-in runs only do shell script \"...\" with administrator "
               "privileges (-2741)\n",
               script.size());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  standin::Invocation inv = standin::begin("osascript", argc, argv);
  if (inv.args.size() != 2 || inv.args[0] != "-e") {
    std::fprintf(stderr, "usage: osascript -e 'do shell script \"...\" with administrator privileges'\n");
    return 1;
  }
  const std::string& script = inv.args[1];
  if (!script.starts_with(kHead) || !script.ends_with(kTail) || script.size() < kHead.size() + kTail.size())
    return syntaxError(script);
  auto command =
      appleScriptText(std::string_view(script).substr(kHead.size(), script.size() - kHead.size() - kTail.size()));
  auto words = command ? shellWords(*command) : std::nullopt;
  if (!words || words->size() != 2 || (*words)[0].empty() || (*words)[0][0] != '/' || baseName((*words)[0]) != "bash")
    return syntaxError(script);

  if (auto hold = parseInt(trim(standin::readState(inv, "osascript.hold")));
      hold && *hold > 0 && *hold <= 24 * 3600 * 1000)
    std::this_thread::sleep_for(std::chrono::milliseconds(*hold));

  RunOptions options;
  options.output = OutputMode::Separate;
  RunResult r = runProcess((*words)[0], {(*words)[1]}, options);
  if (r.success()) {
    std::string out = r.out;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    std::printf("%s\n", out.c_str());
    return 0;
  }
  std::string why = trim(r.err.empty() ? r.out : r.err);
  if (!r.started()) why = r.startError;
  int status = r.exitCode().value_or(1);
  std::fprintf(stderr, "0:%zu: execution error: %s (%d)\n", script.size(), why.c_str(), status);
  return 1;
}
