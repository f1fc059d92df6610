/*
 * Checks that the global-shortcut plug-in passes each press and release of a registered hot key to
 * its handler. Events of a key that was not registered must not reach it. The application is built
 * headless, one chord is registered, and events are simulated through the headless back end.
 */
#include <gtest/gtest.h>

#include "shell/plugins.hpp"
#include "shell_headless/headless.hpp"

namespace shell {
namespace {

TEST(GlobalShortcutPlugin, RoutesEachEventOfARegisteredHotKeyToItsHandler) {
  struct Seen {
    Hotkey hotkey;
    HotkeyState state;
  };
  // Shared, so the copy of the handler held by the plug-in and the test fill and read the same
  // list.
  auto seen = std::make_shared<std::vector<Seen>>();
  ShellBuilder builder;
  builder.add_plugin(plugins::global_shortcut(
      [seen](const ShellHandle&, const Hotkey& hotkey, HotkeyState state) { seen->push_back({hotkey, state}); }));
  auto app = build_application(std::move(builder), nullptr);
  ASSERT_TRUE(app);
  auto& headless = headless::of(app->handle());

  auto chord = *parse_hotkey("super+alt+KeyD");
  auto other = *parse_hotkey("super+alt+KeyE");
  ASSERT_TRUE(register_hotkey(app->handle(), chord));
  EXPECT_TRUE(headless.simulate_hotkey(chord, HotkeyState::Pressed));
  EXPECT_TRUE(headless.simulate_hotkey(chord, HotkeyState::Released));
  // other was never registered, so its event reaches no handler and the count stays at two.
  EXPECT_FALSE(headless.simulate_hotkey(other, HotkeyState::Pressed));
  ASSERT_EQ(seen->size(), 2u);
  EXPECT_EQ((*seen)[0].hotkey, chord);
  EXPECT_EQ((*seen)[0].state, HotkeyState::Pressed);
  EXPECT_EQ((*seen)[1].state, HotkeyState::Released);
}

}  // namespace
}  // namespace shell
