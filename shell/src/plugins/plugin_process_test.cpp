/*
 * Tests the process plugin with a run-event handler that records each exit request and may prevent
 * it. After each invoke, pump lets the loop handle the request, so that the loop state, exit code
 * and restart flag can be checked.
 */
#include <gtest/gtest.h>

#include "plugins/plugin_test_support.hpp"
#include "shell/plugins.hpp"

namespace shell {
namespace {

using test_support::json_of;
using test_support::PluginApp;
using test_support::rejection_of;

// A run-event handler that refuses exits, as the application does, unless told to let them through.
struct ExitRecorder {
  // Exit codes in the order the requests reached the handler.
  std::vector<std::optional<int>> requested;
  // While true, every exit is prevented except a restart that let_restart_through allows.
  bool refuse = true;
  bool let_restart_through = true;
  RunEventHandler handler() {
    return [this](const ShellHandle&, const RunEvent& event) {
      if (const auto* exit = std::get_if<ExitRequestedEvent>(&event)) {
        requested.push_back(exit->code());
        bool restart = exit->code() == RESTART_EXIT_CODE;
        // For example, with refuse true and let_restart_through false, a restart is prevented as
        // well.
        if (refuse && !(restart && let_restart_through)) exit->prevent_exit();
      }
    };
  }
};

TEST(ProcessPluginTest, ExitIsAnExitRequestThatTheApplicationMayRefuse) {
  ExitRecorder exits;
  PluginApp app({plugins::process()}, exits.handler());
  // The reply is null even though this exit is refused afterwards.
  EXPECT_EQ(json_of(app.invoke("plugin:process|exit", Json{{"code", 3}})), Json(nullptr));
  app.headless().pump();
  EXPECT_EQ(exits.requested, (std::vector<std::optional<int>>{3}));
  EXPECT_FALSE(app.headless().loop_ended());
  EXPECT_FALSE(app.headless().exit_code());

  // With refusal off, code 0 ends the loop with exit code 0 and no restart.
  exits.refuse = false;
  EXPECT_EQ(json_of(app.invoke("plugin:process|exit", Json{{"code", 0}})), Json(nullptr));
  app.headless().pump();
  EXPECT_TRUE(app.headless().loop_ended());
  EXPECT_EQ(app.headless().exit_code(), 0);
  EXPECT_FALSE(app.services().restarted());
}

// A restart reaches the handler as an exit request with RESTART_EXIT_CODE and, when let through,
// ends with that code.
TEST(ProcessPluginTest, RestartAsksWithTheRestartCodeAndStartsAgain) {
  ExitRecorder exits;
  PluginApp app({plugins::process()}, exits.handler());
  EXPECT_EQ(json_of(app.invoke("plugin:process|restart")), Json(nullptr));
  app.headless().pump();
  EXPECT_EQ(exits.requested, (std::vector<std::optional<int>>{RESTART_EXIT_CODE}));
  EXPECT_TRUE(app.services().restarted());
  EXPECT_EQ(app.headless().exit_code(), RESTART_EXIT_CODE);
}

TEST(ProcessPluginTest, ARefusedRestartKeepsRunning) {
  ExitRecorder exits;
  exits.let_restart_through = false;
  PluginApp app({plugins::process()}, exits.handler());
  app.invoke("plugin:process|restart");
  app.headless().pump();
  EXPECT_FALSE(app.services().restarted());
  EXPECT_FALSE(app.headless().loop_ended());
}

// "1" is a string, and 4294967296 is one past the largest 32-bit unsigned value; all three
// rejections leave the loop running.
TEST(ProcessPluginTest, TheExitCodeMustBeA32BitInteger) {
  PluginApp app({plugins::process()});
  EXPECT_EQ(rejection_of(app.invoke("plugin:process|exit", Json{{"code", "1"}})),
            "invalid args `code` for command `plugin:process|exit`: invalid type: string \"1\", expected i32");
  EXPECT_EQ(rejection_of(app.invoke("plugin:process|exit", Json{{"code", 4294967296}})),
            "invalid args `code` for command `plugin:process|exit`: invalid value: integer `4294967296`, expected i32");
  EXPECT_EQ(rejection_of(app.invoke("plugin:process|exit", Json::object())),
            "invalid args `code` for command `plugin:process|exit`: command plugin:process|exit missing required key code");
  app.headless().pump();
  EXPECT_FALSE(app.headless().loop_ended());
}

}  // namespace
}  // namespace shell
