/*
 * Each row gives raw bytes, whether they are valid, and their expected repaired form. Every row
 * also checks that the repaired text is valid.
 */
#include "shell/utf8.hpp"

#include <gtest/gtest.h>

#include <string>

namespace shell {
namespace {

TEST(Utf8, OnlyWellFormedSequencesAreValidAndEveryOtherByteBecomesOneReplacement) {
  struct Row {
    const char* name;
    std::string text;
    bool valid;
    std::string repaired;
  };
  // U+FFFD encoded as UTF-8.
  const std::string replacement = "\xef\xbf\xbd";
  // A rejected sequence costs one replacement per byte: the surrogate's lead byte is rejected,
  // then each of its continuation bytes is rejected on its own, giving three.
  const Row rows[] = {
      {"empty", "", true, ""},
      {"ASCII and every length of sequence", "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", true,
       "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"},
      {"a lone continuation byte", "a\x80z", false, "a" + replacement + "z"},
      {"a Latin-1 byte", "caf\xe9", false, "caf" + replacement},
      {"cut short at the end", "x\xe2\x82", false, "x" + replacement + replacement},
      {"an overlong slash", "\xc0\xaf", false, replacement + replacement},
      {"a surrogate", "\xed\xa0\x80", false, replacement + replacement + replacement},
      {"past U+10FFFF", "\xf4\x90\x80\x80", false, replacement + replacement + replacement + replacement},
      {"a byte that never starts a sequence", "\xff", false, replacement},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(is_valid_utf8(row.text), row.valid);
    EXPECT_EQ(to_valid_utf8(row.text), row.repaired);
    EXPECT_TRUE(is_valid_utf8(to_valid_utf8(row.text)));
  }
}

}  // namespace
}  // namespace shell
