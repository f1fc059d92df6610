#include "calendar_link.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shell_headless/headless.hpp"
#include "test_app.hpp"
#include "window.hpp"

namespace kestrelon_desktop_lib::calendar_link {
namespace {

using Lines = std::vector<std::string>;

class CalendarLinks : public ::testing::Test {
 protected:
  static shell::Application start() {
    auto builder = testing::builder_with_window_flags();
    builder.register_managed_state<PendingCalendarLink>();
    return testing::start_app(std::move(builder));
  }
  void SetUp() override { testing::open_probe_window(handle()); }
  const shell::ShellHandle& handle() const { return app_.handle(); }
  shell::headless::Headless& headless() { return shell::headless::of(handle()); }
  void hold(std::string_view text) {
    auto url = shell::parse_url(text);
    ASSERT_TRUE(url) << text;
    hold_calendar_link(handle(), *url);
  }
  Lines events() { return testing::probe_events(handle()); }

  shell::Application app_ = start();
};

TEST_F(CalendarLinks, TheLastLinkIsHeldInItsSerialisedFormAndTakenOnce) {
  hold("webcal://example.test/a.ics");
  hold("WEBCAL://Example.TEST/x/../b.ics?token=1");
  EXPECT_EQ(events(), (Lines{"calendar-link-opened null", "calendar-link-opened null"}));
  EXPECT_EQ(take_pending_calendar_link(handle()), "webcal://Example.TEST/b.ics?token=1");
  EXPECT_EQ(take_pending_calendar_link(handle()), nullptr);
}

TEST_F(CalendarLinks, TheMainWindowOpensOnlyOnceStartUpHasFinished) {
  hold("webcal://example.test/a.ics");
  EXPECT_EQ(headless().window(window::MAIN_WINDOW_LABEL), nullptr);
  testing::finish_startup(handle());
  hold("webcal://example.test/b.ics");
  auto main = headless().window(window::MAIN_WINDOW_LABEL);
  ASSERT_NE(main, nullptr);
  EXPECT_TRUE(main->geometry.visible);
}

TEST_F(CalendarLinks, AFailedEmissionIsLoggedAndTheLinkStaysHeld) {
  headless().set_failure(shell::headless::Operation::Emit, "no page");
  hold("webcal://example.test/a.ics");
  EXPECT_EQ(testing::logged(headless(), shell::LogLevel::Error, "kestrelon_desktop_lib::calendar_link"),
            Lines{"Failed to emit calendar-link-opened event: no page"});
  EXPECT_EQ(take_pending_calendar_link(handle()), "webcal://example.test/a.ics");
}

}  // namespace
}  // namespace kestrelon_desktop_lib::calendar_link
