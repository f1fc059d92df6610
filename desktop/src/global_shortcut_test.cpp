#include "global_shortcut.hpp"

#include <gtest/gtest.h>

#include "kestrelon/context.hpp"
#include "shell_headless/headless.hpp"

namespace kestrelon_desktop_lib::global_shortcut {
namespace {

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
  const std::vector<Case> cases = {
      {std::string(build::PRODUCTION_IDENTIFIER), "super+alt+KeyD"},
      {std::string(build::DEVELOPMENT_IDENTIFIER), "super+alt+shift+KeyD"},
      {std::string(build::PRODUCTION_IDENTIFIER) + " ", "super+alt+shift+KeyD"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shortcut_for_identifier(c.identifier), c.text) << c.identifier;
    auto app = shell::build_application(shell::ShellBuilder(), context_for(c.identifier));
    ASSERT_TRUE(app);
    ASSERT_TRUE(register_shortcut(app->handle()));
    EXPECT_EQ(shell::headless::of(app->handle()).registered_hotkeys(),
              std::vector<shell::Hotkey>{*shell::parse_hotkey(c.text)});
  }
}

TEST(GlobalShortcut, ARefusedHotKeyIsReturned) {
  auto app = shell::build_application(shell::ShellBuilder(), context_for(build::PRODUCTION_IDENTIFIER));
  ASSERT_TRUE(app);
  shell::headless::of(app->handle()).set_failure(shell::headless::Operation::RegisterHotkey, "taken");
  auto registered = register_shortcut(app->handle());
  ASSERT_FALSE(registered);
  EXPECT_EQ(registered.error().to_string(), "taken");
  EXPECT_TRUE(shell::headless::of(app->handle()).registered_hotkeys().empty());
}

}  // namespace
}  // namespace kestrelon_desktop_lib::global_shortcut
