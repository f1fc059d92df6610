/*
 * Checks hot key parsing, identifiers and error texts. It then registers hot keys through the
 * headless backend, checks that pressed and released events reach a plugin, and checks that an
 * injected backend failure reaches the caller.
 */
#include "shell/hotkey.hpp"

#include <gtest/gtest.h>

#include "shell/app.hpp"
#include "shell_headless/headless.hpp"

namespace shell {
namespace {

TEST(ParseHotkey, ModifiersAndKeys) {
  struct Case {
    const char* text;
    std::uint32_t modifiers;
    std::uint32_t key_code;
  };
  // Covers mixed and upper case, aliases, a repeated modifier that sets its bit once, a key with
  // no modifiers, and keys that are not letters.
  const Case cases[] = {
      {"super+alt+KeyD", modifiers::SUPER | modifiers::ALT, 0x07},
      {"super+alt+shift+KeyD", modifiers::SUPER | modifiers::ALT | modifiers::SHIFT, 0x07},
      {"Cmd+Option+keyd", modifiers::SUPER | modifiers::ALT, 0x07},
      {"command+CONTROL+Digit0", modifiers::SUPER | modifiers::CONTROL, 0x27},
      {"meta+ctrl+F12", modifiers::SUPER | modifiers::CONTROL, 0x45},
      {"shift+shift+Space", modifiers::SHIFT, 0x2C},
      {"KeyA", 0, 0x04},
      {"alt+ArrowUp", modifiers::ALT, 0x52},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto hotkey = parse_hotkey(c.text);
    ASSERT_TRUE(hotkey.has_value()) << hotkey.error();
    EXPECT_EQ(hotkey->modifiers, c.modifiers);
    EXPECT_EQ(hotkey->key_code, c.key_code);
  }
  EXPECT_EQ(key_code_name(0x07), "KeyD");
  // An unknown code gives an empty name, not an error.
  EXPECT_EQ(key_code_name(0x1234), "");
}

// Adding shift alone must change the identifier, while alias spellings of the same modifiers must
// compare equal.
TEST(ParseHotkey, TheIdentifierTellsHotkeysApart) {
  auto production = parse_hotkey("super+alt+KeyD").value();
  auto development = parse_hotkey("super+alt+shift+KeyD").value();
  EXPECT_NE(production.id, development.id);
  EXPECT_NE(production, development);
  EXPECT_EQ(production, parse_hotkey("cmd+option+KeyD").value());
  EXPECT_NE(parse_hotkey("alt+KeyE").value().id, parse_hotkey("alt+KeyD").value().id);
}

TEST(ParseHotkey, ClearErrors) {
  // The last case shows that order matters: a key name before a `+` is checked as a modifier and
  // rejected.
  const std::pair<const char*, const char*> cases[] = {
      {"", "empty hot key"},
      {"super+alt+", "empty part in hot key `super+alt+`"},
      {"super++KeyD", "empty part in hot key `super++KeyD`"},
      {"hyper+KeyD", "unknown modifier `hyper` in hot key `hyper+KeyD`"},
      {"super+alt+KeyDD", "unknown key `KeyDD` in hot key `super+alt+KeyDD`"},
      {"super+alt", "hot key `super+alt` has no key"},
      {"KeyD+super", "unknown modifier `KeyD` in hot key `KeyD+super`"},
  };
  for (const auto& [text, error] : cases) {
    SCOPED_TRACE(text);
    auto hotkey = parse_hotkey(text);
    ASSERT_FALSE(hotkey.has_value());
    EXPECT_EQ(hotkey.error(), error);
  }
}

TEST(RegisterHotkey, ThroughTheBackendAndDeliveredToPlugins) {
  std::vector<std::pair<std::uint32_t, HotkeyState>> seen;
  // The plugin callback collects each delivered identifier and state into `seen`.
  ShellBuilder builder;
  builder.add_plugin(Plugin{.name = "global-shortcut",
                            .on_hotkey = [&](const ShellHandle&, const Hotkey& hotkey, HotkeyState state) {
                              seen.emplace_back(hotkey.id, state);
                            }});
  auto app = build_application(std::move(builder), nullptr);
  ASSERT_TRUE(app.has_value());
  // The headless backend records registrations and lets the test fire hot keys as the system
  // would.
  auto& headless = headless::of(app->handle());
  headless.start(*app, nullptr);
  auto hotkey = parse_hotkey("super+alt+KeyD").value();
  auto other = parse_hotkey("super+alt+shift+KeyD").value();

  ASSERT_TRUE(register_hotkey(app->handle(), hotkey).has_value());
  EXPECT_EQ(headless.registered_hotkeys(), std::vector<Hotkey>{hotkey});
  EXPECT_FALSE(register_hotkey(app->handle(), hotkey).has_value());  // already taken

  EXPECT_TRUE(headless.simulate_hotkey(hotkey, HotkeyState::Pressed));
  EXPECT_TRUE(headless.simulate_hotkey(hotkey, HotkeyState::Released));
  EXPECT_FALSE(headless.simulate_hotkey(other, HotkeyState::Pressed));  // the system never delivers it
  // Only the registered hot key's two events reach the plugin, in the order they were fired.
  EXPECT_EQ(seen, (std::vector<std::pair<std::uint32_t, HotkeyState>>{{hotkey.id, HotkeyState::Pressed},
                                                                      {hotkey.id, HotkeyState::Released}}));

  // The injected failure text must reach the caller unchanged.
  headless.set_failure(headless::Operation::RegisterHotkey, "the key combination is in use");
  auto refused = register_hotkey(app->handle(), other);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().to_string(), "the key combination is in use");
}

}  // namespace
}  // namespace shell
