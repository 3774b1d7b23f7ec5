/*
 * Tests FlagSet, a command-line parser, through DaemonFlags, which binds three string flags and
 * one boolean to its own fields. The table test parses each argument list and checks the outcome
 * and error text, and for a successful parse also sock, manage-dns and the leftover arguments. A
 * second test compares the usage text.
 */
#include "common/flags.h"

#include <gtest/gtest.h>

namespace ostrel {
namespace {

struct DaemonFlags {
  std::string config, sock, listen;
  bool manageDNS = true;
  FlagSet set{"ostreld"};
  // The set gets pointers to the fields above, so parse() writes values straight into this object.
  DaemonFlags() {
    set.addString("config", &config, "", "daemon config.yml");
    set.addString("sock", &sock, "/var/run/ostrel.sock", "control socket path");
    set.addString("listen", &listen, "127.0.0.1:53", "embedded DNS listen address");
    set.addBool("manage-dns", &manageDNS, true, "point system resolver at embedded DNS when mode != off");
  }
};

// Defaults match DaemonFlags' own, so a case names sock, manageDNS or rest only when it expects
// them to change.
struct FlagCase {
  std::vector<std::string> args;
  FlagSet::Outcome outcome;
  std::string error;
  std::string sock = "/var/run/ostrel.sock";
  bool manageDNS = true;
  std::vector<std::string> rest = {};
};

TEST(FlagSet, ParsesLikeGo) {
  using O = FlagSet::Outcome;
  // Parsing stops at the first non-flag argument, so "-listen x" after "ctl" lands in rest. A "--"
  // is dropped, while a lone "-" is kept.
  const FlagCase cases[] = {
      {{}, O::Parsed, ""},
      {{"-sock", "/tmp/x"}, O::Parsed, "", "/tmp/x"},
      {{"--sock=/tmp/x"}, O::Parsed, "", "/tmp/x"},
      {{"-sock=/tmp/x", "ctl", "status"}, O::Parsed, "", "/tmp/x", true, {"ctl", "status"}},
      {{"-sock", "/tmp/x", "ctl", "-listen", "x"}, O::Parsed, "", "/tmp/x", true, {"ctl", "-listen", "x"}},
      {{"-manage-dns=false"}, O::Parsed, "", "/var/run/ostrel.sock", false},
      {{"-manage-dns"}, O::Parsed, "", "/var/run/ostrel.sock", true},
      // A boolean takes no separate value: "false" is the first non-flag argument.
      {{"-manage-dns", "false"}, O::Parsed, "", "/var/run/ostrel.sock", true, {"false"}},
      {{"--", "-sock", "x"}, O::Parsed, "", "/var/run/ostrel.sock", true, {"-sock", "x"}},
      {{"-", "-sock", "x"}, O::Parsed, "", "/var/run/ostrel.sock", true, {"-", "-sock", "x"}},
      {{"-h"}, O::Help, ""},
      {{"--help"}, O::Help, ""},
      {{"-nope"}, O::Error, "flag provided but not defined: -nope"},
      {{"-sock"}, O::Error, "flag needs an argument: -sock"},
      {{"-manage-dns=maybe"}, O::Error, "invalid boolean value \"maybe\" for -manage-dns: parse error"},
      {{"---sock"}, O::Error, "bad flag syntax: ---sock"},
      {{"-=x"}, O::Error, "bad flag syntax: -=x"},
  };
  for (const auto& c : cases) {
    // Fresh per case, so a value set by an earlier case never carries over.
    DaemonFlags f;
    auto p = f.set.parse(c.args);
    SCOPED_TRACE(testing::PrintToString(c.args));
    EXPECT_EQ(p.outcome, c.outcome);
    EXPECT_EQ(p.error, c.error);
    if (c.outcome == O::Parsed) {
      EXPECT_EQ(f.sock, c.sock);
      EXPECT_EQ(f.manageDNS, c.manageDNS);
      EXPECT_EQ(p.rest, c.rest);
    }
  }
}

TEST(FlagSet, UsageListsFlagsSortedWithDefaults) {
  DaemonFlags f;
  // Flags come sorted by name, not in the order they were added. A string's default is shown
  // quoted, a boolean's as "(default true)", and config, whose default is empty, shows none.
  EXPECT_EQ(f.set.usage(),
            "Usage of ostreld:\n"
            "  -config string\n    \tdaemon config.yml\n"
            "  -listen string\n    \tembedded DNS listen address (default \"127.0.0.1:53\")\n"
            "  -manage-dns\n    \tpoint system resolver at embedded DNS when mode != off (default true)\n"
            "  -sock string\n    \tcontrol socket path (default \"/var/run/ostrel.sock\")\n");
}

}  // namespace
}  // namespace ostrel
