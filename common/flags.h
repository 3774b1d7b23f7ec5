// Command-line flags parsed the way Go's flag package does it: one or two
// dashes, "-flag=value" or "-flag value", booleans take a value only as
// "-flag=false", "--" ends the flags, and parsing stops at the first argument
// that is no flag. -h and -help ask for the flag list.
#pragma once

#include <map>
#include <string>
#include <variant>
#include <vector>

namespace ostrel {

class FlagSet {
 public:
  enum class Outcome { Parsed, Help, Error };
  struct Parsed {
    Outcome outcome = Outcome::Parsed;
    std::string error;               // the parser's message for Outcome::Error
    std::vector<std::string> rest;   // arguments after the flags
  };

  explicit FlagSet(std::string program) : program_(std::move(program)) {}

  void addString(const std::string& name, std::string* target, std::string defaultValue, std::string usage);
  void addBool(const std::string& name, bool* target, bool defaultValue, std::string usage);
  void addInt(const std::string& name, long long* target, long long defaultValue, std::string usage);

  Parsed parse(const std::vector<std::string>& args);
  // "Usage of PROGRAM:" and the flag list, sorted by name.
  std::string usage() const;

 private:
  struct Flag {
    std::variant<std::string*, bool*, long long*> target;
    std::string defaultText;
    std::string usage;
  };
  std::string set(const std::string& name, Flag& flag, const std::string& value, bool fromEquals);

  std::string program_;
  std::map<std::string, Flag> flags_;
};

// Go's strconv.ParseBool.
bool parseGoBool(const std::string& s, bool& out);

}  // namespace ostrel
