/*
 * Checks which chord each build registers, and that only a press of the registered chord shows the
 * main window, for both build identifiers. Each case builds its own application from a context
 * whose identifier has been replaced.
 */
#include "global_shortcut.hpp"

#include <gtest/gtest.h>

#include "kestrelon/context.hpp"
#include "shell_headless/headless.hpp"
#include "window.hpp"

namespace kestrelon_desktop_lib::global_shortcut {
namespace {

// Builds a context from the embedded assets and overrides only its identifier, so the shortcut
// choice sees the identifier under test.
std::shared_ptr<const shell::AppContext> context_for(std::string_view identifier) {
  auto context = std::make_shared<shell::AppContext>(run_inner(embedded_assets()));
  context->config.identifier = std::string(identifier);
  return context;
}

TEST(GlobalShortcut, TheProductionBuildGetsTheShortChordAnyOtherAddsShift) {
  struct Case {
    std::string identifier;
    std::string_view text;
  };
  // The third row shows the match is exact: the production identifier with a trailing space is not
  // the production build, so it gets the Shift chord.
  const std::vector<Case> cases = {
      {std::string(build::PRODUCTION_IDENTIFIER), "super+alt+KeyD"},
      {std::string(build::DEVELOPMENT_IDENTIFIER), "super+alt+shift+KeyD"},
      {std::string(build::PRODUCTION_IDENTIFIER) + " ", "super+alt+shift+KeyD"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shortcut_for_identifier(c.identifier), c.text) << c.identifier;
    auto app = shell::build_application(shell::ShellBuilder(), context_for(c.identifier));
    ASSERT_TRUE(app);
    register_shortcut(app->handle());
    // register_shortcut registers exactly the chord that shortcut_for_identifier returned, and no
    // other.
    EXPECT_EQ(shell::headless::of(app->handle()).registered_hotkeys(),
              std::vector<shell::Hotkey>{*shell::parse_hotkey(c.text)});
  }
}

TEST(GlobalShortcut, APressShowsTheMainWindowAReleaseOrAnotherChordDoesNothing) {
  for (auto identifier : {build::PRODUCTION_IDENTIFIER, build::DEVELOPMENT_IDENTIFIER}) {
    SCOPED_TRACE(identifier);
    shell::ShellBuilder builder;
    builder.register_managed_state<window::HideAfterFullScreen>();
    auto app = shell::build_application(std::move(builder), context_for(identifier));
    ASSERT_TRUE(app);
    auto& headless = shell::headless::of(app->handle());
    // Unlike the first test, this application is started on the headless shell, so windows can be
    // created and hot keys delivered.
    headless.start(*app, {});
    register_shortcut(app->handle());
    auto own = *shell::parse_hotkey(shortcut_for_identifier(identifier));
    // The other chord is whichever of the two this build did not register.
    auto other = *shell::parse_hotkey(own == *shell::parse_hotkey("super+alt+KeyD") ? "super+alt+shift+KeyD"
                                                                                     : "super+alt+KeyD");

    // A release of the registered chord is delivered, so the call returns true, but nothing opens.
    // The unregistered chord is not delivered at all and returns false.
    EXPECT_TRUE(headless.simulate_hotkey(own, shell::HotkeyState::Released));
    EXPECT_FALSE(headless.simulate_hotkey(other, shell::HotkeyState::Pressed));
    // The other chord is not registered; even delivered, the handler ignores it.
    handle_shortcut(app->handle(), other, shell::HotkeyState::Pressed);
    EXPECT_TRUE(headless.window_labels().empty());

    EXPECT_TRUE(headless.simulate_hotkey(own, shell::HotkeyState::Pressed));
    // One press creates the main window, and it is the only window.
    ASSERT_EQ(headless.window_labels(), std::vector<std::string>{"main"});
    // Closed by the user, then shown again by the next press.
    EXPECT_FALSE(headless.simulate_close_requested("main"));
    EXPECT_FALSE(headless.window("main")->geometry.visible);
    // The next press finds the hidden window, then shows and focuses it again.
    EXPECT_TRUE(headless.simulate_hotkey(own, shell::HotkeyState::Pressed));
    EXPECT_TRUE(headless.window("main")->geometry.visible);
    EXPECT_TRUE(headless.window("main")->focused);
  }
}

}  // namespace
}  // namespace kestrelon_desktop_lib::global_shortcut
