/*
 * Checks that the two build identifiers pick their environments and that any near miss ends the
 * process with the exact fatal message.
 */
#include "env.hpp"

#include <string>

#include <gtest/gtest.h>

#include "kestrelon/context.hpp"

namespace kestrelon_desktop_lib::env {
namespace {

TEST(EnvironmentForIdentifier, ExactIdentifiersChooseTheEnvironment) {
  EXPECT_EQ(environment_for_identifier(build::PRODUCTION_IDENTIFIER), "production");
  EXPECT_EQ(environment_for_identifier(build::DEVELOPMENT_IDENTIFIER), "staging");
}

TEST(EnvironmentForIdentifierDeathTest, AnyOtherIdentifierIsFatal) {
  std::string upper(build::PRODUCTION_IDENTIFIER);
  upper[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(upper[0])));
  // Each entry is one small step from a real identifier: the first letter upper-cased, a trailing
  // space, the first character dropped, or an empty text.
  const std::vector<std::string> others = {
      upper,                                          // letter case counts
      std::string(build::PRODUCTION_IDENTIFIER) + " ",  // so does a trailing space
      std::string(build::DEVELOPMENT_IDENTIFIER).substr(1),
      "",
  };
  for (const auto& identifier : others)
    EXPECT_DEATH(environment_for_identifier(identifier), "Unknown identifier: " + identifier + "\n") << identifier;
}

}  // namespace
}  // namespace kestrelon_desktop_lib::env
