/*
 * Registers typed flags in a name-sorted map whose entries point at the caller's variables, then
 * parses an argument list into them. Each add call writes the default into its target at once and
 * keeps the default's text for usage(). parse walks the arguments, splits off an "=value", takes
 * the next argument as the value of a non-boolean flag, and hands the text to set, which converts
 * it according to the target's type. The add calls must come before parse, since parse fails on
 * any name that is not registered.
 */
#include "common/flags.h"

#include "common/text.h"

namespace ostrel {

// Accepts exactly the twelve spellings listed. Anything else, such as "yes" or " true", returns
// false and leaves out untouched.
bool parseGoBool(const std::string& s, bool& out) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"})
    if (s == t) return out = true, true;
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"})
    if (s == f) return out = false, true;
  return false;
}

void FlagSet::addString(const std::string& name, std::string* target, std::string defaultValue, std::string usage) {
  *target = defaultValue;
  flags_[name] = Flag{target, defaultValue, std::move(usage)};
}

void FlagSet::addBool(const std::string& name, bool* target, bool defaultValue, std::string usage) {
  *target = defaultValue;
  flags_[name] = Flag{target, defaultValue ? "true" : "false", std::move(usage)};
}

void FlagSet::addInt(const std::string& name, long long* target, long long defaultValue, std::string usage) {
  *target = defaultValue;
  flags_[name] = Flag{target, std::to_string(defaultValue), std::move(usage)};
}

std::string FlagSet::set(const std::string& name, Flag& flag, const std::string& value, bool fromEquals) {
  if (auto* b = std::get_if<bool*>(&flag.target)) {
    // A bare boolean flag such as -v means true. Only the "=" form reads a value, so "-v false"
    // sets true, and "false" then ends the flags and lands in rest.
    if (!fromEquals) return (**b = true), "";
    bool v;
    if (!parseGoBool(value, v)) return "invalid boolean value " + goQuote(value) + " for -" + name + ": parse error";
    **b = v;
  } else if (auto* s = std::get_if<std::string*>(&flag.target)) {
    **s = value;
  } else if (auto* i = std::get_if<long long*>(&flag.target)) {
    // If parseInt gives no value, the target keeps its previous value and the message is returned.
    auto v = parseInt(value);
    if (!v) return "invalid value " + goQuote(value) + " for flag -" + name + ": parse error";
    **i = *v;
  }
  return "";
}

FlagSet::Parsed FlagSet::parse(const std::vector<std::string>& args) {
  Parsed p;
  size_t i = 0;
  // Marks p as failed and returns it. rest stays empty because it is filled only after the loop.
  auto fail = [&](std::string msg) {
    p.outcome = Outcome::Error;
    p.error = std::move(msg);
    return p;
  };
  while (i < args.size()) {
    const std::string& s = args[i];
    // An empty string, a lone "-", or any argument not starting with '-' ends the flags; it and
    // everything after it go to rest.
    if (s.size() < 2 || s[0] != '-') break;
    size_t dashes = 1;
    if (s[1] == '-') {
      dashes = 2;
      if (s.size() == 2) { ++i; break; }  // "--" ends the flags
    }
    std::string name = s.substr(dashes);
    // Refuses "---x", "-=x" and "--=x". A leading '-' in name can only remain after two dashes
    // were stripped.
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + s);
    ++i;
    bool hasValue = false;
    std::string value;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      hasValue = true;
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      // help and h are answered only when they are not registered, so a program may define its own
      // -h.
      if (name == "help" || name == "h") {
        p.outcome = Outcome::Help;
        return p;
      }
      return fail("flag provided but not defined: -" + name);
    }
    // Trace for an int flag n and ["-n", "5", "x"]: there is no '=', so "5" is consumed as the
    // value and i becomes 2; "x" then stops the loop, and rest is ["x"].
    if (!std::holds_alternative<bool*>(it->second.target) && !hasValue) {
      if (i >= args.size()) return fail("flag needs an argument: -" + name);
      value = args[i++];
      hasValue = true;
    }
    if (auto err = set(name, it->second, value, hasValue); !err.empty()) return fail(err);
  }
  // i counts every argument consumed, including a skipped "--".
  p.rest.assign(args.begin() + static_cast<long>(i), args.end());
  return p;
}

std::string FlagSet::usage() const {
  std::string out = "Usage of " + program_ + ":\n";
  for (const auto& [name, flag] : flags_) {
    std::string line = "  -" + name;
    if (std::holds_alternative<std::string*>(flag.target)) line += " string";
    if (std::holds_alternative<long long*>(flag.target)) line += " int";
    // A line of at most 4 characters ("  -x") is a one-letter boolean flag, whose usage follows on
    // the same line after a tab. Every other flag puts its usage on an indented next line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    std::string usage = flag.usage;
    // Each line feed becomes a line feed, four blanks and a tab, six characters in all. pos then
    // skips all six, so the inserted line feed is not found again.
    for (size_t pos = 0; (pos = usage.find('\n', pos)) != std::string::npos; pos += 6) usage.replace(pos, 1, "\n    \t");
    line += usage;
    // Defaults of "", "false" and "0" are not printed, for every flag type.
    bool zero = flag.defaultText.empty() || flag.defaultText == "false" || flag.defaultText == "0";
    if (!zero) {
      bool quoted = std::holds_alternative<std::string*>(flag.target);
      line += " (default " + (quoted ? goQuote(flag.defaultText) : flag.defaultText) + ")";
    }
    out += line + "\n";
  }
  return out;
}

}  // namespace ostrel
