/*
 * Exercises the shell core against the headless backend. ShellBuilder keeps its entries in call
 * order, and build_application builds the menu before it initialises plug-ins, turning backend
 * failures into ShellError chains. A running Application passes run, window, menu and
 * content-process events to plug-ins before the application's own handlers. The Running fixture
 * builds an application, keeps it alive in an optional and starts the headless loop with a
 * run-event handler that records each event into the shared trace. Most tests compare that trace
 * with an exact sequence, so what they check is the order between plug-ins, hooks and handlers.
 */
#include "shell/app.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "shell/context.hpp"
#include "shell/log.hpp"
#include "shell_headless/headless.hpp"

namespace shell {
namespace {

// Managed state is looked up by type, so Counter and Name are two independent slots.
struct Counter {
  int value = 0;
};
struct Name {
  std::string text;
};

// Turns a run event into a short trace word; std::visit needs an overload here for each RunEvent
// alternative. An exit request without a code reads "exit:none", and a focus event ends in "+" or
// "-".
std::string event_name(const RunEvent& event) {
  struct {
    std::string operator()(const ReadyEvent&) const { return "ready"; }
    std::string operator()(const ExitRequestedEvent& e) const {
      return "exit:" + (e.code() ? std::to_string(*e.code()) : std::string("none"));
    }
    std::string operator()(const WindowFocusEvent& e) const { return "focus:" + e.label + (e.focused ? "+" : "-"); }
    std::string operator()(const OpenedEvent& e) const { return "opened:" + std::to_string(e.urls.size()); }
    std::string operator()(const ReopenEvent&) const { return "reopen"; }
  } visitor;
  return std::visit(visitor, event);
}

// The plug-in appends "init <name>" when initialised and "<name> <event>" for each run event.
// trace is captured by reference, so it must outlive the plug-in and every event sent to it; name
// is copied.
Plugin recording_plugin(std::string name, std::vector<std::string>& trace) {
  return Plugin{.name = name,
                .initialize = [&trace, name](const ShellHandle&) -> Result<void> {
                  trace.push_back("init " + name);
                  return {};
                },
                .on_run_event = [&trace, name](const ShellHandle&, const RunEvent& event) {
                  trace.push_back(name + " " + event_name(event));
                }};
}

// ---- builder and build -----------------------------------------------------------------------------------------

TEST(ShellBuilder, KeepsTheOrderItWasGiven) {
  std::vector<std::string> trace;
  ShellBuilder builder;
  // Kinds are interleaved, so the check below shows one sequence in call order rather than entries
  // grouped by kind.
  builder.add_plugin(recording_plugin("single-instance", trace))
      .set_webview_hook([](const Webview&) {})
      .add_plugin(recording_plugin("log", trace))
      .register_managed_state<Counter>()
      .set_menu_builder([](const ShellHandle&) -> Result<Menu> { return Menu{}; })
      .set_setup_hook([](const ShellHandle&) -> Result<void> { return {}; })
      .set_command_handler([](CommandCall&) { return false; });
  using Kind = BuilderEntry::Kind;
  std::vector<Kind> kinds;
  for (const auto& entry : builder.entries()) kinds.push_back(entry.kind);
  EXPECT_EQ(kinds, (std::vector<Kind>{Kind::Plugin, Kind::WebviewHook, Kind::Plugin, Kind::ManagedState,
                                      Kind::MenuBuilder, Kind::SetupHook, Kind::CommandHandler}));
  // Index 2 is the second plug-in and index 3 the managed state, which records the registered
  // type's type_index.
  EXPECT_EQ(builder.entries()[2].name, "log");
  EXPECT_EQ(builder.entries()[3].type, std::type_index(typeid(Counter)));

  // With a null context the build still succeeds, and plug-ins initialise in the order they were
  // added.
  auto app = build_application(std::move(builder), nullptr);
  ASSERT_TRUE(app.has_value());
  EXPECT_EQ(trace, (std::vector<std::string>{"init single-instance", "init log"}));
  // The menu builder returned an empty Menu, and the headless backend now holds it as the
  // application menu.
  EXPECT_TRUE(headless::of(app->handle()).application_menu().has_value());
}

TEST(BuildApplication, MenuIsBuiltBeforeThePluginsAndItsFailureStopsTheBuild) {
  std::vector<std::string> trace;
  ShellBuilder builder;
  builder.add_plugin(recording_plugin("first", trace));
  // Fails with a nested ShellError: to_string gives only the outer message, while chain lists the
  // outer message and then its cause.
  builder.set_menu_builder([&](const ShellHandle&) -> Result<Menu> {
    trace.push_back("menu");
    return std::unexpected(ShellError("menu failed", ShellError("image did not decode")));
  });
  auto app = build_application(std::move(builder), nullptr);
  ASSERT_FALSE(app.has_value());
  EXPECT_EQ(app.error().to_string(), "menu failed");
  EXPECT_EQ(app.error().chain(), (std::vector<std::string>{"menu failed", "image did not decode"}));
  // Only "menu" is traced, so plug-in "first" never initialised: the menu comes first and its
  // failure stops the build.
  EXPECT_EQ(trace, (std::vector<std::string>{"menu"}));
}

TEST(BuildApplication, APluginsFailureNamesThePluginAndKeepsTheCause) {
  std::vector<std::string> trace;
  ShellBuilder builder;
  builder.add_plugin(recording_plugin("first", trace));
  // A plug-in with only an initialiser, which fails.
  builder.add_plugin(Plugin{.name = "broken", .initialize = [](const ShellHandle&) -> Result<void> {
                              return fail("no such directory");
                            }});
  builder.add_plugin(recording_plugin("never", trace));
  auto app = build_application(std::move(builder), nullptr);
  ASSERT_FALSE(app.has_value());
  // The outer message joins the plug-in's name and the cause's text; the chain keeps the cause as
  // its own second link.
  EXPECT_EQ(app.error().to_string(), "failed to initialize plugin `broken`: no such directory");
  EXPECT_EQ(app.error().chain(),
            (std::vector<std::string>{"failed to initialize plugin `broken`: no such directory", "no such directory"}));
  // "first" initialised and "never" did not: initialisation stops at the first failing plug-in.
  EXPECT_EQ(trace, (std::vector<std::string>{"init first"}));
}

TEST(BuildApplication, BackendFailuresAreShellErrors) {
  // The failure applies to backends made afterwards and is cleared right after the build, so later
  // builds get working backends.
  headless::set_failure_for_new_backends(headless::Operation::CreateEventLoop, "no display");
  auto no_loop = build_application(ShellBuilder{}, nullptr);
  headless::clear_failures_for_new_backends();
  ASSERT_FALSE(no_loop.has_value());
  EXPECT_EQ(no_loop.error().chain(),
            (std::vector<std::string>{"failed to create the event loop: no display", "no display"}));

  // A menu builder is needed here, or the menu is never set and the injected failure never fires.
  headless::set_failure_for_new_backends(headless::Operation::SetApplicationMenu, "menu refused");
  ShellBuilder builder;
  builder.set_menu_builder([](const ShellHandle&) -> Result<Menu> { return Menu{}; });
  auto no_menu = build_application(std::move(builder), nullptr);
  headless::clear_failures_for_new_backends();
  ASSERT_FALSE(no_menu.has_value());
  EXPECT_EQ(no_menu.error().to_string(), "failed to set the application menu: menu refused");
}

// ---- running -----------------------------------------------------------------------------------------------------

struct Running : ::testing::Test {
  // ASSERT in a void helper only returns from start, so a failed build leaves app empty. The
  // handler records each run event and refuses exit requests while prevent_exit is set.
  void start(ShellBuilder builder, std::shared_ptr<const AppContext> context = nullptr) {
    auto built = build_application(std::move(builder), std::move(context));
    ASSERT_TRUE(built.has_value()) << built.error().to_string();
    app.emplace(std::move(*built));
    headless().start(*app, [this](const ShellHandle&, const RunEvent& event) {
      trace.push_back("handler " + event_name(event));
      if (auto* exit = std::get_if<ExitRequestedEvent>(&event); exit && prevent_exit) exit->prevent_exit();
    });
  }
  // Valid only after start succeeded; app must hold a value.
  const ShellHandle& handle() { return app->handle(); }
  headless::Headless& headless() { return headless::of(handle()); }

  std::optional<Application> app;
  std::vector<std::string> trace;
  // Read at each exit request, so a test may change it after start.
  bool prevent_exit = false;
};

TEST_F(Running, ReadyRunsTheSetupHookThenPluginsThenTheHandler) {
  ShellBuilder builder;
  builder.add_plugin(recording_plugin("p", trace));
  builder.set_setup_hook([this](const ShellHandle& app) -> Result<void> {
    trace.push_back("setup");
    // The setup hook runs on the main thread.
    EXPECT_TRUE(in_main_thread(app));
    return {};
  });
  start(std::move(builder));
  // "init p" comes from the build; on ready the setup hook runs, then the plug-in's ready, then
  // the handler's.
  EXPECT_EQ(trace, (std::vector<std::string>{"init p", "setup", "p ready", "handler ready"}));
}

TEST_F(Running, ConfiguredWindowsExistBeforeTheSetupHook) {
  auto context = std::make_shared<AppContext>();
  // A window configured through the AppContext is built before the setup hook runs.
  context->config.app.windows.push_back({"configured", "index.html"});
  ShellBuilder builder;
  builder.set_setup_hook([this](const ShellHandle& app) -> Result<void> {
    trace.push_back(find_window(app, "configured") ? "setup sees window" : "setup without window");
    return {};
  });
  start(std::move(builder), context);
  // Nothing is traced before the setup hook here, so the first entry is its own.
  EXPECT_EQ(trace.front(), "setup sees window");
}

TEST_F(Running, RunEventsReachPluginsThenTheHandler) {
  ShellBuilder builder;
  builder.add_plugin(recording_plugin("p", trace));
  start(std::move(builder));
  // Drops the ready entries so the check below sees only the simulated events.
  trace.clear();
  headless().simulate_run_event(OpenedEvent{{"webcal://a", "file:///b.ics"}});
  headless().simulate_run_event(ReopenEvent{false});
  // simulate_focus also yields a run event, traced as "focus:main+".
  headless().simulate_focus("main", true);
  // For each event the plug-in's entry comes before the handler's.
  EXPECT_EQ(trace, (std::vector<std::string>{"p opened:2", "handler opened:2", "p reopen", "handler reopen",
                                             "p focus:main+", "handler focus:main+"}));
}

TEST_F(Running, ExitRequestsCanBePrevented) {
  start(ShellBuilder{});
  prevent_exit = true;
  // In this test, simulate_exit_requested returns true while the handler prevents the exit, and
  // the loop keeps running.
  EXPECT_TRUE(headless().simulate_exit_requested(std::nullopt));
  EXPECT_FALSE(headless().loop_ended());
  prevent_exit = false;
  // Without prevention the exit goes ahead: the loop ends and exit_code keeps the requested code.
  EXPECT_FALSE(headless().simulate_exit_requested(RESTART_EXIT_CODE));
  EXPECT_EQ(headless().exit_code(), RESTART_EXIT_CODE);
  EXPECT_TRUE(headless().loop_ended());
  // The exit word shows the restart code as its number.
  EXPECT_EQ(trace.back(), "handler exit:2147483647");
}

TEST_F(Running, ManagedStateFirstRegistrationWinsAndAbsentIsNull) {
  ShellBuilder builder;
  // Registering the same type twice keeps the first value, Counter{1}.
  builder.register_managed_state<Counter>(Counter{1}).register_managed_state<Counter>(Counter{2});
  start(std::move(builder));
  EXPECT_EQ(managed_state<Counter>(handle())->value, 1);
  // Registering at run time returns false when the type already has a value, and leaves that value
  // in place.
  EXPECT_FALSE(register_managed_state<Counter>(handle(), Counter{3}));
  EXPECT_EQ(managed_state<Counter>(handle())->value, 1);

  // An unregistered type gives nullptr; registering it later returns true and is then found.
  EXPECT_EQ(managed_state<Name>(handle()), nullptr);
  EXPECT_TRUE(register_managed_state<Name>(handle(), Name{"later"}));
  EXPECT_EQ(managed_state<Name>(handle())->text, "later");
}

TEST_F(Running, AddPluginInitialisesAtOnceAndRefusesADuplicateName) {
  start(ShellBuilder{});
  // A plug-in added at run time is initialised during the call.
  ASSERT_TRUE(add_plugin(handle(), recording_plugin("updater", trace)).has_value());
  EXPECT_EQ(trace.back(), "init updater");
  // A second plug-in with a registered name is refused with an error naming it.
  auto again = add_plugin(handle(), recording_plugin("updater", trace));
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().to_string(), "plugin `updater` is already registered");

  auto failed = add_plugin(handle(), Plugin{.name = "window-state", .initialize = [](const ShellHandle&) -> Result<void> {
                                              return fail("state file unreadable");
                                            }});
  ASSERT_FALSE(failed.has_value());
  // A plug-in that failed is not left registered.
  trace.clear();
  headless().simulate_run_event(ReopenEvent{true});
  // Only "updater" hears the event, so neither the duplicate nor the failed plug-in was kept.
  EXPECT_EQ(trace, (std::vector<std::string>{"updater reopen", "handler reopen"}));
  // The failed plug-in's name is free again; a plug-in with only a name and no callbacks is
  // accepted.
  EXPECT_TRUE(add_plugin(handle(), Plugin{.name = "window-state"}).has_value());
}

TEST_F(Running, WebviewHookSeesAnEndedContentProcess) {
  ShellBuilder builder;
  // The hook reloads the web view and records either success or the error text.
  builder.set_webview_hook([this](const Webview& webview) {
    auto reloaded = reload_webview(webview);
    trace.push_back("ended " + webview.label() + (reloaded ? " reloaded" : " " + reloaded.error().to_string()));
  });
  start(std::move(builder));
  ASSERT_TRUE(build_window(handle(), WindowSettings{.label = "main"}).has_value());
  trace.clear();
  headless().simulate_content_process_ended("main");
  // Set between the two simulations, so only the second reload fails.
  headless().set_failure(headless::Operation::Reload, "page gone");
  headless().simulate_content_process_ended("main");
  EXPECT_EQ(trace, (std::vector<std::string>{"ended main reloaded", "ended main page gone"}));
  // One reload counted: the failed reload is not.
  EXPECT_EQ(headless().webview("main")->reload_count(), 1);
}

TEST_F(Running, MenuEventsReachTheLastHandlerSet) {
  start(ShellBuilder{});
  // With no handler set, the menu event is dropped without error.
  headless().simulate_menu_event("ignored");  // no handler yet
  set_menu_event_handler(handle(), [this](const ShellHandle&, std::string_view id) { trace.push_back("a " + std::string(id)); });
  // Setting a handler replaces the previous one, so "a" never sees the later event.
  set_menu_event_handler(handle(), [this](const ShellHandle&, std::string_view id) { trace.push_back("b " + std::string(id)); });
  headless().simulate_menu_event("check-for-updates");
  EXPECT_EQ(trace.back(), "b check-for-updates");
  EXPECT_EQ(std::ranges::count(trace, std::string("a check-for-updates")), 0);
}

TEST_F(Running, EmitReachesEveryWebviewAsDataAndReportsFailure) {
  start(ShellBuilder{});
  ASSERT_TRUE(build_window(handle(), WindowSettings{.label = "main"}).has_value());
  ASSERT_TRUE(build_window(handle(), WindowSettings{.label = "other"}).has_value());
  // The text holds script markup; the check below shows it reaches each web view as the same Json,
  // that is, as data.
  const Json payload{{"text", "</script><script>alert(1)</script>"}, {"n", 1}};
  ASSERT_TRUE(emit_event(handle(), "show-event", payload).has_value());
  for (const char* label : {"main", "other"}) {
    auto emitted = headless().emitted(label);
    ASSERT_EQ(emitted.size(), 1u) << label;
    EXPECT_EQ(emitted[0].event, "show-event");
    EXPECT_EQ(emitted[0].payload, payload);
  }
  // With Emit failing, emit_event returns the backend's message unchanged, with no prefix.
  headless().set_failure(headless::Operation::Emit, "web view gone");
  auto failed = emit_event(handle(), "show-event", payload);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().to_string(), "web view gone");
}

TEST_F(Running, EmitFromAWorkerIsDeliveredOnTheMainThread) {
  start(ShellBuilder{});
  ASSERT_TRUE(build_window(handle(), WindowSettings{.label = "main"}).has_value());
  // The worker writes emitted and then sets done; join below comes before emitted is read.
  std::optional<Result<void>> emitted;
  std::atomic<bool> done = false;
  std::thread worker([&] {
    emitted = emit_event(handle(), "tick", Json(1));
    done = true;
  });
  // pump_until runs the main loop's queue on this thread until the worker is done. The test relies
  // on the emit having reached the web view by the time the worker's call returns.
  EXPECT_TRUE(headless().pump_until([&] { return done.load(); }));
  worker.join();
  EXPECT_TRUE(emitted->has_value());
  EXPECT_EQ(headless().emitted("main").size(), 1u);
}

TEST_F(Running, WindowsAreFoundByLabelAndLabelsAreUnique) {
  start(ShellBuilder{});
  // No window exists before one is built.
  EXPECT_FALSE(find_window(handle(), "main").has_value());
  ASSERT_TRUE(build_window(handle(), WindowSettings{.label = "main"}).has_value());
  EXPECT_EQ(find_window(handle(), "main")->label(), "main");
  // Labels are unique: a second window with the same label is refused.
  auto again = build_window(handle(), WindowSettings{.label = "main"});
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().to_string(), "a window with the label `main` already exists");
}

TEST_F(Running, WindowEventsReachPluginsThenTheWindowsHandlers) {
  ShellBuilder builder;
  builder.add_plugin(Plugin{
      .name = "window-state",
      .on_window_created = [this](const ShellHandle&, const Window& window) { trace.push_back("created " + window.label()); },
      .on_window_event = [this](const ShellHandle&, const Window&, const WindowEvent& event) {
        // event.index() is the WindowEvent alternative; with a close request simulated below, it
        // is 0.
        trace.push_back("plugin event " + std::to_string(event.index()));
      }});
  start(std::move(builder));
  trace.clear();
  auto window = build_window(handle(), WindowSettings{.label = "main"});
  ASSERT_TRUE(window.has_value());
  ASSERT_TRUE(window->on_window_event([this](const WindowEvent& event) {
    trace.push_back("window event " + std::to_string(event.index()));
    // Preventing the close makes simulate_close_requested return false, and the window stays
    // findable.
    if (const auto* close = std::get_if<CloseRequestedEvent>(&event)) close->prevent_close();
  }));
  EXPECT_FALSE(headless().simulate_close_requested("main"));
  EXPECT_TRUE(find_window(handle(), "main").has_value());
  // The plug-in's on_window_created runs during build_window. For each window event the plug-in
  // comes before the window's own handler.
  EXPECT_EQ(trace, (std::vector<std::string>{"created main", "plugin event 0", "window event 0"}));
}

}  // namespace
}  // namespace shell
