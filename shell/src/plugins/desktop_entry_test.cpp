/*
 * Tests the desktop-entry writers against literal expected texts. Each table case is quoted and
 * compared byte for byte, and inputs with control characters or broken UTF-8 must be refused.
 */
#include "plugins/desktop_entry.hpp"

#include <gtest/gtest.h>

namespace shell::detail {
namespace {

TEST(DesktopEntryTest, QuotesEveryArgumentSoTheLauncherPassesItUnchanged) {
  struct Case {
    std::string argument;
    std::string quoted;
  };
  // The expected values are raw strings, so a double backslash in them is two real backslash
  // characters: a quote in the argument becomes backslash, backslash, quote.
  const Case cases[] = {
      {"/usr/bin/kestrelon", R"("/usr/bin/kestrelon")"},
      {"/opt/My App/kestrelon", R"("/opt/My App/kestrelon")"},
      {"/opt/a\"b", R"("/opt/a\\"b")"},
      {"/opt/$HOME", R"("/opt/\\$HOME")"},
      {"/opt/`id`", R"("/opt/\\`id\\`")"},
      {"/opt/back\\slash", R"("/opt/back\\\\slash")"},
      {"/opt/100%", R"("/opt/100%%")"},
      {"/opt/%u", R"("/opt/%%u")"},
      {"/opt/a;b|c&d>e<f*g?h#i(j)k~'l", R"("/opt/a;b|c&d>e<f*g?h#i(j)k~'l")"},
      {"/opt/Kästrel", "\"/opt/Kästrel\""},
  };
  for (const auto& [argument, quoted] : cases) {
    auto result = quote_exec_argument(argument);
    ASSERT_TRUE(result) << argument << ": " << result.error();
    EXPECT_EQ(*result, quoted) << argument;
  }
}

TEST(DesktopEntryTest, RefusesWhatAnExecKeyCannotCarry) {
  // "\xff\xfe" is never valid UTF-8, and "\xc3" is a lead byte with no continuation, so both fail
  // the UTF-8 check. The newline, tab and DEL fail the control-character check.
  for (std::string argument : {std::string("/opt/a\nb"), std::string("/opt/a\tb"), std::string("/opt/\x7f"),
                               std::string("/opt/\xff\xfe"), std::string("/opt/\xc3")}) {
    EXPECT_FALSE(quote_exec_argument(argument)) << argument;
  }
}

TEST(DesktopEntryTest, EntryStartsTheProgramWithItsArguments) {
  auto entry = autostart_entry("Kestrelon", "/opt/Kestrelon App/kestrelon", {"--minimized", "a b"});
  ASSERT_TRUE(entry) << entry.error();
  EXPECT_EQ(*entry,
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Version=1.0\n"
            "Name=Kestrelon\n"
            "Exec=\"/opt/Kestrelon App/kestrelon\" \"--minimized\" \"a b\"\n"
            "Terminal=false\n"
            "X-GNOME-Autostart-enabled=true\n");
  // A line end in the program would start a second Exec key, so the whole entry is refused.
  EXPECT_FALSE(autostart_entry("Kestrelon", "/opt/a\nExec=/bin/evil", {}));
}

TEST(DesktopEntryTest, ValuesStayOnOneLine) {
  EXPECT_EQ(escape_entry_value("a\nExec=x"), "a\\nExec=x");
  // Only the leading space becomes \s; the trailing backslash is doubled.
  EXPECT_EQ(escape_entry_value(" lead\\"), "\\slead\\\\");
}

}  // namespace
}  // namespace shell::detail
