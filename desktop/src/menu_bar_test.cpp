// The menu-bar agenda on the headless backend: the command, the item and its menu, the updater at work, and what
// the user's choices do.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "lib.hpp"
#include "menu_bar_target.hpp"
#include "shell/context.hpp"
#include "shell/services.hpp"
#include "shell_headless/headless.hpp"
#include "shell_headless/status_area.hpp"
#include "status_item.hpp"
#include "test_app.hpp"
#include "tray.hpp"
#include "window.hpp"

namespace kestrelon_desktop_lib::tray {
namespace {

using shell::headless::Operation;
using shell::headless::StatusBarItemModel;
using testing::APP_PAGE;
using testing::logged;

// The base day in epoch milliseconds. at(h, m, s) adds an offset to it: at(10, 5) is DAY + (605 ×
// 60) × 1000 = DAY + 36,300,000, and at(24, 0) is the next midnight.
constexpr std::int64_t DAY = 1'767'225'600'000;  // 2026-01-01 00:00 UTC
constexpr std::int64_t at(int h, int m, int s = 0) { return DAY + ((h * 60LL + m) * 60 + s) * 1000; }
constexpr std::int64_t MIN = 60'000;

// The object form of every display string, taken from a default MenuStrings, so the titles the
// tests expect are the defaults. It has 18 camelCase keys.
shell::Json strings_json() {
  MenuStrings d;
  return shell::Json{{"today", d.today},
                     {"tomorrow", d.tomorrow},
                     {"noMoreEventsToday", d.no_more_events_today},
                     {"allDay", d.all_day},
                     {"now", d.now},
                     {"noTitle", d.no_title},
                     {"joinCall", d.join_call},
                     {"showInKestrelon", d.show_in_kestrelon},
                     {"openKestrelon", d.open_kestrelon},
                     {"newEvent", d.new_event},
                     {"showEventTitle", d.show_event_title},
                     {"quitKestrelon", d.quit_kestrelon},
                     {"startsIn", d.starts_in},
                     {"startsNow", d.starts_now},
                     {"timeLeft", d.time_left},
                     {"minutes", d.minutes},
                     {"hours", d.hours},
                     {"hoursMinutes", d.hours_minutes}};
}

// The object form of one event. "callUrl" is left out entirely when no link is given, rather than
// set to null.
shell::Json event_json(const std::string& id, const std::string& title, std::int64_t start, std::int64_t end,
                       std::optional<std::string> call_url = std::nullopt, bool all_day = false,
                       const std::string& icon = "") {
  shell::Json event{{"id", id},         {"title", title},       {"startMs", start}, {"endMs", end},
                    {"isAllDay", all_day}, {"startLabel", "9:41"}, {"icon", icon}};
  if (call_url) event["callUrl"] = *call_url;
  return event;
}

// tomorrowStartMs defaults to the next midnight, at(24, 0).
shell::Json agenda_json(shell::Json events, shell::Json icons = shell::Json::object(),
                        std::int64_t tomorrow = at(24, 0)) {
  return shell::Json{{"events", std::move(events)}, {"icons", std::move(icons)}, {"tomorrowStartMs", tomorrow},
                     {"strings", strings_json()}};
}

// A PNG of one transparent pixel.
std::vector<std::uint8_t> tiny_png() {
  return {0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44, 0x52, 0x00,
          0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x06, 0x00, 0x00, 0x00, 0x1f, 0x15, 0xc4, 0x89, 0x00,
          0x00, 0x00, 0x0b, 0x49, 0x44, 0x41, 0x54, 0x78, 0x9c, 0x63, 0x60, 0x00, 0x02, 0x00, 0x00, 0x05, 0x00,
          0x01, 0x7a, 0x5e, 0xab, 0x3f, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};
}

// Builds an application with a test bundle identifier. It registers the window and new-event
// states that choices read, routes commands through dispatch_command, and starts the headless loop
// with a run-event handler that does nothing.
shell::Application start_menu_bar_app() {
  auto context = std::make_shared<shell::AppContext>();
  context->config.identifier = "com.kestrelon.menu-bar-test";
  shell::ShellBuilder builder;
  builder.register_managed_state<window::StartupFinished>();
  builder.register_managed_state<window::HideAfterFullScreen>();
  builder.register_managed_state<PendingNewEvent>();
  builder.set_command_handler(dispatch_command);
  auto app = shell::build_application(std::move(builder), std::move(context));
  if (!app) ADD_FAILURE() << app.error().to_string();
  shell::headless::of(app->handle()).start(*app, [](const shell::ShellHandle&, const shell::RunEvent&) {});
  return std::move(*app);
}

class MenuBar : public ::testing::Test {
 protected:
  void SetUp() override {
    // STATUS_ITEM is global and outlives a test, so it is cleared before and after each one. The
    // clock starts at 10:00 on DAY unless a test replaces it.
    status_item::STATUS_ITEM.reset();
    headless().set_now_millis(at(10, 0));
  }
  void TearDown() override {
    // The updater ends once the loop has: wake it to find that out.
    headless().end_loop();
    // agenda() is null when nothing registered the state. In that case no updater is waiting to be
    // woken.
    if (auto state = agenda()) shell::notify_wake(state->agenda_changed);
    status_item::STATUS_ITEM.reset();
  }

  const shell::ShellHandle& handle() const { return app_.handle(); }
  shell::headless::Headless& headless() const { return shell::headless::of(handle()); }
  std::shared_ptr<TrayAgenda> agenda() const { return shell::managed_state<TrayAgenda>(handle()); }
  // Invokes the command as the main window's page would and returns the headless reply, if there
  // is one.
  std::optional<shell::Reply> set_agenda(shell::Json args) {
    return headless().invoke("main", APP_PAGE, "set_tray_agenda", std::move(args));
  }
  // The newest status item. An empty status area is recorded as a test failure.
  StatusBarItemModel item() const {
    auto items = shell::headless::status_area(handle()).items();
    if (items.empty()) ADD_FAILURE() << "no status item";
    return items.back();
  }
  // Flattens the top-level menu into titles, with "---" for each separator, which is the form the
  // expected lists use.
  std::vector<std::string> titles() const {
    std::vector<std::string> result;
    for (const auto& entry : item().menu())
      result.push_back(entry.kind == shell::StatusMenuItem::Kind::Separator ? "---" : entry.title);
    return result;
  }
  // Each event emitted to "main", as its name, a space and its JSON payload, for example:
  // menu-bar-action "open_app".
  std::vector<std::string> events() const {
    std::vector<std::string> result;
    for (const auto& emitted : headless().emitted("main")) result.push_back(emitted.event + " " + emitted.payload.dump());
    return result;
  }
  // Installs the item and lets the updater's first pass through.
  void install_item() {
    install(handle());
    ASSERT_TRUE(status_item::STATUS_ITEM);
  }
  // Pumps the headless loop until the item's title text equals the given string, or returns false
  // if it never does.
  bool wait_for_title(const std::string& title) {
    return headless().pump_until([&] { return item().title().text == title; });
  }

  shell::Application app_ = start_menu_bar_app();
};

// ---- set_tray_agenda ------------------------------------------------------------------------------------------

TEST_F(MenuBar, TheAgendaIsStoredWholeInEitherForm) {
  // The state is registered by hand, without install, so only the command path is exercised.
  shell::register_managed_state<TrayAgenda>(handle());
  // The first event uses the object form. The second uses the positional eight-element form: id,
  // title, start, end, all-day, start label, call link, icon. Icons map a name to an array of
  // bytes.
  auto reply = set_agenda(agenda_json({event_json("a", "A", at(11, 0), at(12, 0), "https://x.example"),
                                       shell::Json::array({"b", "B", at(13, 0), at(14, 0), true, "1 pm", nullptr,
                                                           "cam"})},
                                      {{"cam", tiny_png()}}, at(24, 0)));
  ASSERT_TRUE(reply);
  // A command that is accepted replies with null JSON.
  EXPECT_EQ(std::get<shell::Json>(*reply), shell::Json());
  auto stored = agenda()->current();
  ASSERT_EQ(stored->events.size(), 2u);
  EXPECT_EQ(stored->events[0].call_url, "https://x.example");
  EXPECT_EQ(stored->events[1], (TrayEvent{"b", "B", at(13, 0), at(14, 0), true, "1 pm", std::nullopt, "cam"}));
  ASSERT_TRUE(stored->icons.contains("cam"));
  EXPECT_EQ(*stored->icons.at("cam"), tiny_png());
  EXPECT_EQ(stored->tomorrow_start_ms, at(24, 0));

  // A second call replaces everything; "strings" as an array of 18 works as well.
  const shell::Json named = strings_json();
  shell::Json strings = shell::Json::array();
  // Only the "today" entry is changed in the array form, and only it is checked afterwards.
  for (const auto& [key, value] : named.items()) strings.push_back(key == "today" ? shell::Json("Heute") : value);
  ASSERT_TRUE(set_agenda(shell::Json{{"events", shell::Json::array()}, {"icons", shell::Json::object()},
                                     {"tomorrowStartMs", 5}, {"strings", strings}}));
  stored = agenda()->current();
  EXPECT_TRUE(stored->events.empty());
  EXPECT_TRUE(stored->icons.empty());
  EXPECT_EQ(stored->strings.today, "Heute");
}

// Each case must get a Rejection whose text starts with the expected prefix. The one-event agenda
// stored first must survive every refusal.
TEST_F(MenuBar, ARejectedCallKeepsTheEarlierAgenda) {
  shell::register_managed_state<TrayAgenda>(handle());
  ASSERT_TRUE(set_agenda(agenda_json({event_json("kept", "Kept", at(11, 0), at(12, 0))})));
  auto strings_without_now = strings_json();
  strings_without_now.erase("now");
  struct Case {
    const char* name;
    shell::Json args;
    const char* starts;
  };
  // One byte past MAX_TEXT_BYTES.
  const std::string big(MAX_TEXT_BYTES + 1, 'x');
  // The cases are: a missing key, a seven-element positional event, icons given as a string, bytes
  // outside 0–255, a tomorrow start written as the float 1.7e12, a strings object without "now",
  // and an event title one byte over the bound.
  const Case cases[] = {
      {"missing events", shell::Json{{"icons", shell::Json::object()}}, "invalid args `events` for command `set_tray_agenda`"},
      {"an event lacks a key", agenda_json({shell::Json{{"id", "x"}}}), "invalid args `events` for command `set_tray_agenda`: "},
      {"an 8-element array short by one", agenda_json({shell::Json::array({"b", "B", 1, 2, false, "l", nullptr})}),
       "invalid args `events` for command `set_tray_agenda`: invalid length 7, expected struct TrayEvent"},
      {"icons as a string", agenda_json(shell::Json::array(), "cam"), "invalid args `icons` for command `set_tray_agenda`"},
      {"an icon byte of 256", agenda_json(shell::Json::array(), {{"cam", {1, 256}}}), "invalid args `icons`"},
      {"an icon byte of -1", agenda_json(shell::Json::array(), {{"cam", {-1}}}), "invalid args `icons`"},
      {"a start of tomorrow with an exponent",
       shell::Json{{"events", shell::Json::array()}, {"icons", shell::Json::object()}, {"tomorrowStartMs", 1.7e12},
                   {"strings", strings_json()}},
       "invalid args `tomorrowStartMs` for command `set_tray_agenda`"},
      {"strings lack a key",
       shell::Json{{"events", shell::Json::array()}, {"icons", shell::Json::object()}, {"tomorrowStartMs", 1},
                   {"strings", strings_without_now}},
       "invalid args `strings` for command `set_tray_agenda`"},
      {"a title beyond the bound", agenda_json({event_json("x", big, 1, 2)}),
       "invalid args `events` for command `set_tray_agenda`: an event's title is longer than 65536 bytes"},
  };
  for (const auto& c : cases) {
    auto reply = set_agenda(c.args);
    ASSERT_TRUE(reply) << c.name;
    const auto* rejected = std::get_if<shell::Rejection>(&*reply);
    ASSERT_NE(rejected, nullptr) << c.name;
    EXPECT_TRUE(rejected->text.starts_with(c.starts)) << c.name << ": " << rejected->text;
    // A refusal must not replace even part of the agenda.
    ASSERT_EQ(agenda()->current()->events.size(), 1u) << c.name;
    EXPECT_EQ(agenda()->current()->events[0].id, "kept") << c.name;
  }
}

TEST_F(MenuBar, AnAgendaBeyondTheBoundsIsRefused) {
  shell::register_managed_state<TrayAgenda>(handle());
  ASSERT_TRUE(set_agenda(agenda_json({event_json("kept", "Kept", at(11, 0), at(12, 0))})));
  shell::Json many = shell::Json::array();
  // MAX_EVENTS + 1 events, one past the bound, each in the positional form.
  for (std::size_t i = 0; i <= MAX_EVENTS; ++i) many.push_back(shell::Json::array({"i", "t", 1, 2, false, "", nullptr, ""}));
  auto reply = set_agenda(agenda_json(std::move(many)));
  ASSERT_TRUE(reply);
  ASSERT_TRUE(std::holds_alternative<shell::Rejection>(*reply));
  EXPECT_EQ(std::get<shell::Rejection>(*reply).text,
            "invalid args `events` for command `set_tray_agenda`: more than 100000 events");
  EXPECT_EQ(agenda()->current()->events.size(), 1u);

  auto strings = strings_json();
  // A display string one byte over the bound also refuses the whole agenda.
  strings["hours"] = std::string(MAX_TEXT_BYTES + 1, 'h');
  reply = set_agenda(shell::Json{{"events", shell::Json::array()}, {"icons", shell::Json::object()},
                                 {"tomorrowStartMs", 1}, {"strings", strings}});
  ASSERT_TRUE(std::holds_alternative<shell::Rejection>(*reply));
  EXPECT_EQ(agenda()->current()->events.size(), 1u);
}

// ---- the item and its menu ---------------------------------------------------------------------------------------

TEST_F(MenuBar, InstallBuildsTheItemAndTheDefaultMenu) {
  // With no agenda the menu has nine entries: a Today header, a disabled placeholder, and the
  // fixed open, new, title-toggle and quit entries, with separators between them.
  install_item();
  const auto model = item();
  EXPECT_TRUE(model.visible());
  EXPECT_EQ(model.options().autosave_name, "agenda");
  ASSERT_TRUE(model.options().image);
  // The item image is an 18-point template image, and the item's font is the monospaced-digit
  // system font.
  EXPECT_EQ(model.options().image->size, 18);
  EXPECT_TRUE(model.options().image->is_template);
  EXPECT_EQ(model.font(), (shell::Font{shell::FontKind::MonospacedDigitSystem, 0}));
  EXPECT_EQ(titles(), (std::vector<std::string>{"Today", "No more events today", "---", "Open Kestrelon",
                                                "New Event\u2026", "---", "Show Event Title", "---", "Quit Kestrelon"}));
  const auto menu = model.menu();
  EXPECT_EQ(menu[0].kind, shell::StatusMenuItem::Kind::SectionHeader);
  EXPECT_FALSE(menu[1].enabled);
  EXPECT_EQ(menu[3].action, "openApp:");
  EXPECT_EQ(menu[4].action, "newEvent:");
  EXPECT_EQ(menu[6].action, "toggleTitleShown:");
  // The title toggle starts checked when no preference has been stored.
  EXPECT_EQ(menu[6].checked, true);
  // Quit sends terminate: to the application, not to the menu target.
  EXPECT_EQ(menu[8].action, "terminate:");
  EXPECT_EQ(menu[8].target, shell::StatusTarget::Application);
  // Installing registers exactly one system-wake observer.
  EXPECT_EQ(headless().system_wake_observers(), 1u);
}

TEST_F(MenuBar, InstallOffTheMainThreadDoesNothing) {
  // Install checks the thread. Called from another thread, it only logs, and creates neither the
  // agenda state nor an item.
  std::thread([&] { install(handle()); }).join();
  EXPECT_FALSE(agenda());
  EXPECT_TRUE(shell::headless::status_area(handle()).items().empty());
  const auto errors = logged(headless(), shell::LogLevel::Error, LOG_TARGET);
  EXPECT_NE(std::find(errors.begin(), errors.end(), "The menu bar item was not installed off the main thread"),
            errors.end());
}

TEST_F(MenuBar, MenusOfTodayTomorrowAndJoinableRows) {
  install_item();
  auto& status = *status_item::STATUS_ITEM;
  auto icon = std::make_shared<const std::vector<std::uint8_t>>(tiny_png());
  auto not_an_image = std::make_shared<const std::vector<std::uint8_t>>(std::vector<std::uint8_t>{1, 2, 3});
  MenuRows rows;
  // Row fields in order: event id, label, title, icon bytes and whether the row is joinable.
  rows.today_rows = {Row{"a", "All day", "Holiday", icon, false}, Row{"b", "Now", "Standup", not_an_image, true}};
  // The first row gets a 16-point icon. The second row's bytes do not decode, so it is drawn
  // without one.
  status_item::fill_menu(handle(), status, rows);
  EXPECT_EQ(titles(), (std::vector<std::string>{"Today", "Holiday", "Standup", "---", "Open Kestrelon",
                                                "New Event\u2026", "---", "Show Event Title", "---", "Quit Kestrelon"}));
  auto menu = item().menu();
  EXPECT_EQ(menu[1].action, "showEvent:");
  EXPECT_EQ(menu[1].represented_object, "a");
  ASSERT_TRUE(menu[1].image);
  EXPECT_EQ(menu[1].image->size, 16);
  EXPECT_FALSE(menu[2].image);  // bytes that are no image: no icon
  EXPECT_EQ(menu[2].action, "");  // a joinable row only opens its submenu
  ASSERT_TRUE(menu[2].submenu);
  ASSERT_EQ(menu[2].submenu->size(), 2u);
  EXPECT_EQ((*menu[2].submenu)[0].title, "Join Call");
  EXPECT_EQ((*menu[2].submenu)[0].action, "joinCall:");
  EXPECT_EQ((*menu[2].submenu)[0].represented_object, "b");
  EXPECT_EQ((*menu[2].submenu)[1].title, "Show in Kestrelon");
  EXPECT_EQ((*menu[2].submenu)[1].action, "showEvent:");
  EXPECT_EQ((*menu[2].submenu)[1].represented_object, "b");
  ASSERT_TRUE(menu[1].attributed_title);
  // The row's title joins the label and the event title with a tab, which the tab stop aligns.
  EXPECT_EQ(menu[1].attributed_title->text, "All day\tHoliday");

  // A second fill replaces the rows. With no today rows the placeholder comes back, and a tomorrow
  // section follows under its custom header.
  rows.today_rows.clear();
  rows.tomorrow_rows = {Row{"t", "9:00", "Tomorrow's", nullptr, false}};
  rows.strings.tomorrow = "Morgen";
  status_item::fill_menu(handle(), status, rows);
  EXPECT_EQ(titles(), (std::vector<std::string>{"Today", "No more events today", "Morgen", "Tomorrow's", "---",
                                                "Open Kestrelon", "New Event\u2026", "---", "Show Event Title", "---",
                                                "Quit Kestrelon"}));
}

TEST_F(MenuBar, TheTabStopFollowsTheWidestLabel) {
  struct Case {
    std::vector<double> widths;
    double stop;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // The stop is ten past the widest finite width, rounded up: 12.5 gives 23, 62.0 gives 72. NaN
  // and infinities are ignored, and with nothing left the stop is 10.
  const Case cases[] = {
      {{}, 10}, {{0, 57.3, 62.0}, 72}, {{58.0}, 68}, {{nan, 12.5}, 23}, {{inf, 20}, 30}, {{-inf, nan}, 10},
  };
  for (const auto& c : cases) EXPECT_EQ(status_item::tab_stop(c.widths), c.stop) << c.widths.size();

  // The item measures each row's label in the menu font.
  install_item();
  // Labels are measured through the headless text-width hook, which must be called with the menu
  // font. "long" is 57.3, "nan" is NaN and everything else is 3.0, so the stop is 68.
  shell::headless::status_area(handle()).set_text_width([&](std::string_view text, const shell::Font& font) {
    EXPECT_EQ(font.kind, shell::FontKind::Menu);
    return text == "long" ? 57.3 : text == "nan" ? nan : 3.0;
  });
  MenuRows rows;
  rows.today_rows = {Row{"a", "long", "A", nullptr, false}, Row{"b", "nan", "B", nullptr, false}};
  status_item::fill_menu(handle(), *status_item::STATUS_ITEM, rows);
  // The first run covers the label, tab and title, and carries the tab stop. The second run, four
  // UTF-16 units long, is drawn in the secondary label colour.
  const auto title = *item().menu()[1].attributed_title;
  ASSERT_EQ(title.runs.size(), 2u);
  EXPECT_EQ(title.runs[0].tab_stop, 68);
  EXPECT_EQ(title.runs[0].length, shell::utf16_length("long\tA"));
  EXPECT_EQ(title.runs[1].colour, shell::TextColour::SecondaryLabel);
  EXPECT_EQ(title.runs[1].length, 4u);
}

// A section draws MAX_SECTION_ROWS rows at most and then one disabled "…" row; the rows it leaves out are not
// measured either.
TEST_F(MenuBar, ASectionDrawsAFewHundredRowsAtMost) {
  install_item();
  shell::headless::status_area(handle()).set_text_width(
      [](std::string_view text, const shell::Font&) { return text == "wide" ? 500.0 : 3.0; });
  // Only the row at index MAX_SECTION_ROWS gets the 500-point label. A tab stop of 13, that is 3.0
  // + 10, shows that this row was never measured.
  const auto rows_of = [](std::size_t count) {
    std::vector<Row> rows;
    for (std::size_t i = 0; i < count; ++i)
      rows.push_back(Row{"e" + std::to_string(i), i == status_item::MAX_SECTION_ROWS ? "wide" : "9:00",
                         "Event " + std::to_string(i), nullptr, false});
    return rows;
  };
  struct Case {
    std::size_t today;
    std::size_t tomorrow;
    std::vector<std::string> around_the_cut;  // the entries after the last drawn row's
  };
  constexpr std::size_t MAX = status_item::MAX_SECTION_ROWS;
  const std::string last = "Event " + std::to_string(MAX - 1);
  // The cases: exactly at the cap, there is no "…" row. One over the cap, or far over, the last
  // drawn row is followed by the disabled "…" row. The same cut applies to the tomorrow section
  // when today is empty.
  const Case cases[] = {
      {MAX, 0, {last, "---"}},
      {MAX + 1, 0, {last, "\u2026", "---"}},
      {100'000, 0, {last, "\u2026", "---"}},
      {0, MAX + 1, {last, "\u2026", "---"}},
  };
  for (const auto& c : cases) {
    MenuRows rows;
    rows.today_rows = rows_of(c.today);
    rows.tomorrow_rows = rows_of(c.tomorrow);
    status_item::fill_menu(handle(), *status_item::STATUS_ITEM, rows);
    const auto drawn = titles();
    const std::size_t first_row = c.today > 0 ? 1 : 3;  // after "Today", or "Today", "No more…", "Tomorrow"
    ASSERT_GE(drawn.size(), first_row + MAX + c.around_the_cut.size()) << c.today << " " << c.tomorrow;
    EXPECT_EQ(drawn[first_row], "Event 0");
    EXPECT_EQ(std::vector<std::string>(drawn.begin() + static_cast<std::ptrdiff_t>(first_row + MAX - 1),
                                       drawn.begin() + static_cast<std::ptrdiff_t>(first_row + MAX - 1 +
                                                                                   c.around_the_cut.size())),
              c.around_the_cut)
        << c.today << " " << c.tomorrow;
    EXPECT_EQ(drawn.size(), first_row + MAX + c.around_the_cut.size() - 1 + 6);  // and the six fixed entries
    const auto menu = item().menu();
    EXPECT_EQ(menu[first_row].attributed_title->runs[0].tab_stop, 13);  // "wide" was left out
    // Only cases that cut rows have the "…" row, and it must be disabled.
    if (c.around_the_cut.size() == 3) {
      EXPECT_FALSE(menu[first_row + MAX].enabled);
    }
  }
}

TEST_F(MenuBar, ApplyUpdateSetsTitleAndLabel) {
  install_item();
  struct Case {
    std::optional<std::string> title;
    const char* label;
  };
  // The label is the fixed name alone for an absent or whitespace-only title. Otherwise it is the
  // name, a comma, then the title trimmed of ordinary, no-break and ideographic spaces. The title
  // text itself keeps the untrimmed string.
  const Case cases[] = {
      {std::nullopt, "Kestrelon"},
      {" Standup in 5m", "Kestrelon, Standup in 5m"},
      {"   ", "Kestrelon"},
      {"", "Kestrelon"},
      {" \u00a0Caf\u00e9 now\u3000", "Kestrelon, Caf\u00e9 now"},
  };
  for (const auto& c : cases) {
    apply_update(handle(), MenuUpdate{c.title, nullptr});
    EXPECT_EQ(item().title().text, c.title.value_or("")) << c.label;
    EXPECT_EQ(item().accessibility_label(), c.label);
  }
  // menu_fills counts refills. An update without rows must leave it unchanged, and an update with
  // rows must add exactly one.
  const int fills = item().menu_fills();
  apply_update(handle(), MenuUpdate{" x", nullptr});
  EXPECT_EQ(item().menu_fills(), fills);  // rows absent: the menu stays
  MenuRows rows;
  rows.strings.open_kestrelon = "Kestrelon \u00f6ffnen";
  apply_update(handle(), MenuUpdate{" x", std::make_shared<const MenuRows>(rows)});
  EXPECT_EQ(item().menu_fills(), fills + 1);
  // Entry 3 is the open entry, so the new string shows up there after the refill.
  EXPECT_EQ(titles()[3], "Kestrelon \u00f6ffnen");
}

// ---- the updater at work ----------------------------------------------------------------------------------------

TEST_F(MenuBar, TheUpdaterShowsTheAgendaAndFollowsItsChanges) {
  install_item();
  // Standup starts at 10:05 and the clock reads 10:00, so the title is a five-minute countdown
  // with a leading space.
  ASSERT_TRUE(set_agenda(agenda_json({event_json("s", "Standup", at(10, 5), at(10, 15))})));
  ASSERT_TRUE(wait_for_title(" Standup in 5m"));
  EXPECT_EQ(item().accessibility_label(), "Kestrelon, Standup in 5m");
  // Nine entries, with the Standup row in the placeholder's place.
  ASSERT_TRUE(headless().pump_until([&] { return titles().size() == 9 && titles()[1] == "Standup"; }));

  // The computer wakes later: the updater computes again at once.
  headless().set_now_millis(at(10, 5));
  headless().simulate_system_wake();
  ASSERT_TRUE(wait_for_title(" Standup \u00b7 10m left"));

  // Hiding the title (the menu's check item) wakes the updater too.
  ASSERT_TRUE(item().choose({"Show Event Title"}));
  ASSERT_TRUE(wait_for_title(""));
  EXPECT_EQ(item().accessibility_label(), "Kestrelon");
  EXPECT_EQ(item().menu()[6].checked, false);
}

TEST_F(MenuBar, AWakeDuringAPassCausesOneMorePass) {
  shell::register_managed_state<TrayAgenda>(handle());
  auto next = std::make_shared<Agenda>();
  next->events = {TrayEvent{"s", "Standup", at(10, 5), at(10, 15), false, "", std::nullopt, ""}};
  // The agenda is replaced directly, without the command, so no wake comes from set_tray_agenda.
  agenda()->replace(std::move(next));
  // The first pass is woken while it runs (as by a set_tray_agenda then); the next one, a minute later by the
  // clock, follows at once instead of a minute later.
  // The clock outlives the test on the updater's thread: it holds what it uses.
  auto reads = std::make_shared<std::atomic<int>>(0);
  // The first clock read wakes the updater and returns 10:00. Every later read returns 10:01. "in
  // 4m" can therefore only come from a second pass, and at least two reads confirm it ran.
  headless().set_clock([reads, state = agenda()] {
    if (reads->fetch_add(1) == 0) {
      shell::notify_wake(state->agenda_changed);
      return at(10, 0);
    }
    return at(10, 1);
  });
  install_item();
  ASSERT_TRUE(wait_for_title(" Standup in 4m"));
  EXPECT_GE(reads->load(), 2);
}

TEST_F(MenuBar, AClockSetBackDuringTheWaitIsReadAsItIs) {
  shell::register_managed_state<TrayAgenda>(handle());
  auto next = std::make_shared<Agenda>();
  next->events = {TrayEvent{"s", "Standup", at(10, 5), at(10, 15), false, "", std::nullopt, ""},
                  TrayEvent{"l", "Lunch", at(11, 30), at(12, 30), false, "", std::nullopt, ""}};
  agenda()->replace(std::move(next));
  // The first pass runs 10 ms before 11:00 and waits for 11:00; by then the clock has been set back an hour.
  auto reads = std::make_shared<std::atomic<int>>(0);
  // The first read is at(10, 59, 59) + 990, which is 10 ms before 11:00, when only Lunch is still
  // ahead. Every later read is 10:00, so the next pass must read the clock again and find Standup
  // five minutes away.
  headless().set_clock([reads] { return reads->fetch_add(1) == 0 ? at(10, 59, 59) + 990 : at(10, 0); });
  install_item();
  EXPECT_TRUE(wait_for_title(" Standup in 5m")) << item().title().text;  // not " Lunch in 30m"
}

// ---- what the user's choices do ---------------------------------------------------------------------------------

TEST_F(MenuBar, ShowEventTellsThePageEvenWhenTheWindowFails) {
  install_item();
  // Opening the window first lets the later emits reach "main", where events() reads them.
  ASSERT_TRUE(window::open_main_window(handle()));
  MenuRows rows;
  rows.today_rows = {Row{"ev-1", "9:00", "Standup", nullptr, false}};
  status_item::fill_menu(handle(), *status_item::STATUS_ITEM, rows);

  // From here on, showing a window fails. The choice must still emit both events and log the
  // failure text.
  headless().set_failure(Operation::Show, "the window cannot be shown");
  ASSERT_TRUE(item().choose({"Standup"}));
  EXPECT_EQ(events(), (std::vector<std::string>{R"(menu-bar-action "show_event")", R"(show-event "ev-1")"}));
  const auto errors = logged(headless(), shell::LogLevel::Error, LOG_TARGET);
  EXPECT_NE(std::find(errors.begin(), errors.end(), "Failed to open the window for an event: the window cannot be shown"),
            errors.end());
}

TEST_F(MenuBar, TheFixedItems) {
  install_item();
  ASSERT_TRUE(window::open_main_window(handle()));
  ASSERT_TRUE(shell::managed_state<window::StartupFinished>(handle()));

  ASSERT_TRUE(item().choose({"Open Kestrelon"}));
  ASSERT_TRUE(item().choose({"New Event\u2026"}));
  // New Event sets the PendingNewEvent flag as well as emitting "new-event" with a null payload.
  EXPECT_TRUE(shell::managed_state<PendingNewEvent>(handle())->value.load());
  // Opening the menu adds "menu-bar-opened" after the choice events, in the order they happened.
  item().open_menu();
  EXPECT_EQ(events(), (std::vector<std::string>{R"(menu-bar-action "open_app")", R"(menu-bar-action "new_event")",
                                                "new-event null", "menu-bar-opened null"}));
  EXPECT_FALSE(item().choose({"No more events today"}));  // disabled

  ASSERT_TRUE(item().choose({"Quit Kestrelon"}));
  // Quit goes through the application, and the loop ends with exit code 0.
  EXPECT_TRUE(headless().pump_until([&] { return headless().exit_code().has_value(); }));
  EXPECT_EQ(headless().exit_code(), 0);
}

TEST_F(MenuBar, TheTitleToggleTwiceReturnsWhereItWas) {
  install_item();
  auto& target = *status_item::STATUS_ITEM->menu_target;
  // Called directly on the menu target with an empty choice, since the toggle ignores its sender.
  target.toggleTitleShown({});
  EXPECT_FALSE(status_item::is_title_shown(handle()));
  EXPECT_EQ(item().menu()[6].checked, false);
  // Each toggle stores the new value as a JSON boolean under TITLE_SHOWN_KEY.
  EXPECT_EQ(shell::read_user_default(handle(), status_item::TITLE_SHOWN_KEY), shell::Json(false));
  target.toggleTitleShown({});
  EXPECT_TRUE(status_item::is_title_shown(handle()));
  EXPECT_EQ(item().menu()[6].checked, true);
  EXPECT_EQ(shell::read_user_default(handle(), status_item::TITLE_SHOWN_KEY), shell::Json(true));
  // A refill keeps the mark.
  status_item::fill_menu(handle(), *status_item::STATUS_ITEM, MenuRows{});
  EXPECT_EQ(item().menu()[6].checked, true);
}

TEST_F(MenuBar, ToggleShownWithAnInstalledItem) {
  install_item();
  ASSERT_TRUE(window::open_main_window(handle()));
  // Each toggle flips the item's visibility and the stored flag, and emits
  // "menu-bar-visibility-changed" with the new value.
  toggle_shown(handle());
  EXPECT_FALSE(item().visible());
  EXPECT_FALSE(status_item::is_shown(handle()));
  toggle_shown(handle());
  EXPECT_TRUE(item().visible());
  EXPECT_EQ(events(), (std::vector<std::string>{"menu-bar-visibility-changed false", "menu-bar-visibility-changed true"}));
}

TEST_F(MenuBar, AHiddenItemStartsHidden) {
  // Both stored preferences are read at install, so the item starts hidden and the title toggle
  // starts unchecked.
  ASSERT_TRUE(shell::write_user_default(handle(), status_item::ITEM_SHOWN_KEY, shell::Json(false)));
  ASSERT_TRUE(shell::write_user_default(handle(), status_item::TITLE_SHOWN_KEY, shell::Json(false)));
  install_item();
  EXPECT_FALSE(item().visible());
  EXPECT_EQ(item().menu()[6].checked, false);
}

TEST_F(MenuBar, CallLinks) {
  install_item();
  struct Case {
    std::optional<std::string> link;
    std::optional<std::string> opened;
  };
  const Case cases[] = {
      {"  https://meet.example/abc  ", "https://meet.example/abc"},
      {"meet.example/abc", "https://meet.example/abc"},
      {"http://meet.example/abc", "http://meet.example/abc"},
      {"HTTPS://Meet.Example/abc", "https://meet.example/abc"},
      {"ftp://files.example/x", std::nullopt},
      {"file:///etc/passwd", std::nullopt},
      {"javascript://alert(1)", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  shell::Json events_json = shell::Json::array();
  // Event ids e0, e1 and so on match the positions of the cases.
  for (std::size_t i = 0; i < std::size(cases); ++i)
    events_json.push_back(event_json("e" + std::to_string(i), "E", at(10, 0), at(11, 0), cases[i].link));
  ASSERT_TRUE(set_agenda(agenda_json(events_json)));
  auto& target = *status_item::STATUS_ITEM->menu_target;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto before = headless().services().opened_urls().size();
    const auto errors_before = logged(headless(), shell::LogLevel::Error, LOG_TARGET).size();
    // The choice carries the action selector and the event id as its represented object.
    target.joinCall(shell::StatusMenuChoice{"joinCall:", "e" + std::to_string(i)});
    const auto opened = headless().services().opened_urls();
    const auto errors = logged(headless(), shell::LogLevel::Error, LOG_TARGET);
    if (cases[i].opened) {
      ASSERT_EQ(opened.size(), before + 1) << i;
      EXPECT_EQ(opened.back(), *cases[i].opened) << i;
      EXPECT_EQ(errors.size(), errors_before) << i;
    } else {
      EXPECT_EQ(opened.size(), before) << i;
      ASSERT_EQ(errors.size(), errors_before + 1) << i;
      EXPECT_EQ(errors.back(), "An event's call link is not a web link, so it was not opened") << i;
    }
  }
  // An event the page removed after the menu was built: the action is still reported, nothing opens.
  ASSERT_TRUE(window::open_main_window(handle()));
  // The agenda is emptied, so e0 is no longer found when joinCall runs.
  ASSERT_TRUE(set_agenda(agenda_json(shell::Json::array())));
  const auto before = headless().services().opened_urls().size();
  target.joinCall(shell::StatusMenuChoice{"joinCall:", "e0"});
  EXPECT_EQ(headless().services().opened_urls().size(), before);
  // The choice is reported even though the event is gone, and nothing is opened.
  EXPECT_EQ(events().back(), R"(menu-bar-action "join_call")");
  // No id: nothing at all.
  target.joinCall(shell::StatusMenuChoice{"joinCall:", std::nullopt});
  // A choice without an id returns before it reports anything, so the single join_call event is
  // still the only one.
  EXPECT_EQ(events().size(), 1u);
}

}  // namespace
}  // namespace kestrelon_desktop_lib::tray
