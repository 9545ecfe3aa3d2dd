#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "platform/machine.hpp"

using namespace tolvara;

TEST(MachineName, FromNodeNames) {
  struct Case {
    std::string node, want;
  } cases[] = {
      {"thinkpad.local", "thinkpad"},
      {"thinkpad.LOCAL", "thinkpad.LOCAL"},
      {"Jo's laptop [work]!", "Jo's laptop work"},
      {"\xF0\x9F\x98\x80\xF0\x9F\x98\x80", "Desktop"},  // emoji only
      {"  ", "Desktop"},
      {std::string(100, 'a'), std::string(64, 'a')},
      {"m\xC3\xA1y-t\xC3\xADnh_1", "m\xC3\xA1y-t\xC3\xADnh_1"},
      {"bad\xFF"
       "byte",
       "badbyte"},
  };
  for (const auto& c : cases) EXPECT_EQ(machine::machine_name_from(c.node), c.want) << c.node;
  // This computer's own name, read the same way.
  char node[256] = {};
  ASSERT_EQ(::gethostname(node, sizeof node - 1), 0);
  EXPECT_EQ(machine::machine_name(), machine::machine_name_from(node));
}
