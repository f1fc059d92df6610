#include "shell/app.hpp"

#include <gtest/gtest.h>

#include "shell_headless/headless.hpp"

namespace shell {
namespace {

TEST(Application, BuildsAndStartsOnTheHeadlessBackend) {
  int ready = 0;
  ShellBuilder builder;
  builder.set_setup_hook([&](const ShellHandle&) -> Result<void> { return {}; });
  auto app = build_application(std::move(builder), nullptr);
  ASSERT_TRUE(app.has_value());
  auto& headless = headless::of(app->handle());
  headless.start(*app, [&](const ShellHandle&, const RunEvent& event) {
    if (std::holds_alternative<ReadyEvent>(event)) ++ready;
  });
  EXPECT_EQ(ready, 1);
  auto window = build_window(app->handle(), WindowSettings{.label = "main"});
  ASSERT_TRUE(window.has_value());
  EXPECT_TRUE(emit_event(app->handle(), "hello", Json{{"a", 1}}).has_value());
  ASSERT_EQ(headless.emitted("main").size(), 1u);
}

}  // namespace
}  // namespace shell
