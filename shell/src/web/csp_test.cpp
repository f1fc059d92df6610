/*
 * Tests header serialisation, parsing and in-place editing of ContentSecurityPolicy.
 */
#include "shell/csp.hpp"

#include <gtest/gtest.h>

namespace {

TEST(ContentSecurityPolicy, HeaderTextReadsBackAsTheSameSources) {
  const shell::ContentSecurityPolicy policy({
      {"block-all-mixed-content", {}},
      {"connect-src", {"'self'", "ipc: http://localhost:* http://ipc.localhost:*", "https://api.example.invalid"}},
      {"script-src", {"'self'", "'wasm-unsafe-eval'"}},
  });
  // The empty directive still gets the space after its name, which is why its text is followed by
  // " ;".
  EXPECT_EQ(policy.to_header(),
            "block-all-mixed-content ; connect-src 'self' ipc: http://localhost:* http://ipc.localhost:* "
            "https://api.example.invalid; script-src 'self' 'wasm-unsafe-eval'");
  auto parsed = shell::ContentSecurityPolicy::parse(policy.to_header());
  ASSERT_TRUE(parsed);
  ASSERT_EQ(parsed->directives().size(), 3u);
  EXPECT_TRUE(parsed->find("block-all-mixed-content")->sources.empty());
  EXPECT_EQ(parsed->find("connect-src")->sources,
            (std::vector<std::string>{"'self'", "ipc:", "http://localhost:*", "http://ipc.localhost:*",
                                      "https://api.example.invalid"}));
}

TEST(ContentSecurityPolicy, ParserToleratesSpacingAndKeepsFirstOfRepeatedDirectives) {
  // Covers a mixed-case name, a tab and extra spaces, an empty piece between ";;", a trailing ';'
  // and a repeated script-src that is dropped.
  auto parsed = shell::ContentSecurityPolicy::parse("  Script-Src  'self'\t'nonce-1' ;;img-src *; script-src 'none';");
  ASSERT_TRUE(parsed);
  ASSERT_EQ(parsed->directives().size(), 2u);
  EXPECT_EQ(parsed->find("script-src")->sources, (std::vector<std::string>{"'self'", "'nonce-1'"}));
  EXPECT_EQ(parsed->find("img-src")->sources, (std::vector<std::string>{"*"}));
  EXPECT_TRUE(shell::ContentSecurityPolicy::parse("")->empty());
  // An underscore is not allowed in a directive name, so parsing fails.
  EXPECT_FALSE(shell::ContentSecurityPolicy::parse("script_src 'self'"));
}

TEST(ContentSecurityPolicy, DirectiveAddsOnlyWhenAbsent) {
  shell::ContentSecurityPolicy policy(std::vector<shell::CspDirective>{{"default-src", {"'self'"}}});
  // directive extends the existing default-src in place and appends script-src after it.
  policy.directive("default-src").sources.push_back("data:");
  policy.directive("script-src").sources.push_back("'self'");
  EXPECT_EQ(policy.to_header(), "default-src 'self' data:; script-src 'self'");
}

}  // namespace
