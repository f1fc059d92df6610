/*
 * Tests the depth bound of parse_json and its error text. The helpers build nested input:
 * nested_arrays(2) gives "[[]]" and nested_objects(2) gives {"a":{"a":1}}. The first test runs a
 * table of inputs at and past MAX_JSON_DEPTH, including brackets inside strings and escaped
 * quotes. It checks that long refused inputs fail at the pre-scan with the depth message. The
 * second test checks that malformed input gets the "invalid JSON: " prefix and that a caller's own
 * depth limit is applied.
 */
#include "shell/json.hpp"

#include <gtest/gtest.h>

#include <string>

namespace shell {
namespace {

std::string nested_arrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

std::string nested_objects(std::size_t depth) {
  std::string text;
  for (std::size_t i = 0; i < depth; ++i) text += "{\"a\":";
  text += "1";
  text += std::string(depth, '}');
  return text;
}

TEST(ParseJson, TakesInputUpToTheNestingBoundAndRefusesDeeperInputWithAClearText) {
  struct Case {
    const char* what;
    std::string text;
    bool parses;
  };
  const std::string brackets_in_text = "\"" + std::string(100000, '[') + "\"";
  const Case cases[] = {
      {"flat object", R"({"main": {"width": 800, "visible": true}})", true},
      {"arrays at the bound", nested_arrays(MAX_JSON_DEPTH), true},
      {"objects at the bound", nested_objects(MAX_JSON_DEPTH), true},
      {"brackets inside a string do not nest", brackets_in_text, true},
      {"an escaped quote does not end the string", R"(["a\"[[[[", 1])", true},
      {"arrays one past the bound", nested_arrays(MAX_JSON_DEPTH + 1), false},
      {"arrays 100,000 deep", nested_arrays(100000), false},
      {"objects 100,000 deep", nested_objects(100000), false},
      {"arrays 100,000 deep, never closed", std::string(100000, '['), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto parsed = parse_json(c.text);
    EXPECT_EQ(parsed.has_value(), c.parses) << (parsed ? "" : parsed.error());
    // The message is compared only for inputs longer than 1000 bytes, so the one-past-the-bound
    // case, a few hundred bytes long, is checked for failure only.
    if (!c.parses && c.text.size() > 1000) {
      EXPECT_EQ(parsed.error(), "JSON nested deeper than 128 levels");
    }
  }
  // A parsed value at the bound copies and writes back without trouble.
  auto deep = parse_json(nested_objects(MAX_JSON_DEPTH));
  ASSERT_TRUE(deep);
  Json copy = *deep;
  // Dumping and parsing again shows that a value at the bound also survives copying and
  // serializing.
  EXPECT_EQ(Json::parse(copy.dump()), *deep);
}

TEST(ParseJson, InvalidInputSaysWhereItBroke) {
  for (const char* text : {"", "{\"a\": 12", "[1, 2,]", "nul", "{} {}"}) {
    auto parsed = parse_json(text);
    ASSERT_FALSE(parsed) << text;
    EXPECT_TRUE(parsed.error().starts_with("invalid JSON: ")) << parsed.error();
  }
  EXPECT_FALSE(parse_json("[[[1]]]", 2));
  EXPECT_TRUE(parse_json("[[1]]", 2));
}

}  // namespace
}  // namespace shell
