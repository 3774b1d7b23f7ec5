#include "common/yaml_scalar.h"

#include <gtest/gtest.h>

namespace ostrel {
namespace {

// A text a YAML reader would take for a number is quoted; one it reads back
// as the same text stays plain.
TEST(YamlScalar, NumbersAreQuotedAndNearNumbersStayPlain) {
  const char* numbers[] = {"0",    "123",  "1_000", ".5",    "+.5",   "1.",    "1.5e3", "2E-7",  "-1.5",
                           ".5.3", "0x1F", "0X_a",  "0o17",  "0b101", ".inf",  "-.Inf", "+.INF", ".nan",
                           ".NaN", ".NAN"};
  for (const char* t : numbers) EXPECT_EQ(yamlScalar(t), yamlQuoted(t)) << t;
  const char* plain[] = {"1e",    "1e+",   "e3",    "1.2.3", "12a",   "0x",    "0xg",  "0o8",   "0b2",
                         "0o",    "_1",    "1_a",   ".",     ".e1",   ".Nan",  ".inf1", "1.5e3x", "0x1F.",
                         "fe80::1", "10.0.0.0/8", "1.2.3.4"};
  for (const char* t : plain) EXPECT_EQ(yamlScalar(t), t) << t;
}

// Outside texts of any length are looked at in one pass.
TEST(YamlScalar, VeryLongTexts) {
  const std::string digits(30000, '7');
  EXPECT_EQ(yamlScalar(digits), yamlQuoted(digits));
  EXPECT_EQ(yamlScalar("0x" + digits), yamlQuoted("0x" + digits));
  EXPECT_EQ(yamlScalar(digits + "." + digits + "e" + digits), yamlQuoted(digits + "." + digits + "e" + digits));
  EXPECT_EQ(yamlScalar(digits + "x"), digits + "x");
  const std::string name(30000, 'a');
  EXPECT_EQ(yamlScalar(name), name);
}

}  // namespace
}  // namespace ostrel
