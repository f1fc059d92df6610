// The menu-bar updater's computations, on a clock of the test's own.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "tray.hpp"

namespace kestrelon_desktop_lib::tray {
namespace {

// 2026-01-01 00:00 UTC, a whole minute.
constexpr std::int64_t DAY = 1'767'225'600'000;
// Milliseconds since the epoch for a time of day counted from DAY; hours past 23 run into the next
// day, so at(24, 9) is 09:00 on the following day. For example, at(10, 5) is DAY + (10 * 60 + 5) *
// 60 * 1000 = DAY + 36,300,000.
constexpr std::int64_t at(int h, int m, int s = 0, int ms = 0) {
  return DAY + ((h * 60LL + m) * 60 + s) * 1000 + ms;
}
// One minute in milliseconds. The durations in the title and the minute timer both work in this
// unit.
constexpr std::int64_t MIN = 60'000;

// Every event gets the fixed start_label "label". The row tests expect that text to come through
// unchanged for timed events. call_url defaults to absent and icon to no name.
TrayEvent event(std::string id, std::string title, std::int64_t start, std::int64_t end, bool all_day = false,
                std::optional<std::string> call_url = std::nullopt, std::string icon = "") {
  return TrayEvent{.id = std::move(id),
                   .title = std::move(title),
                   .start_ms = start,
                   .end_ms = end,
                   .is_all_day = all_day,
                   .start_label = "label",
                   .call_url = std::move(call_url),
                   .icon = std::move(icon)};
}

// Runs the same two steps as the updater: remaining() filters and orders the events as of now,
// then next_event_title picks one of them and formats it. The default MenuStrings supplies the
// English texts that the expected strings are written in.
std::optional<std::string> title_at(const std::vector<TrayEvent>& events, std::int64_t now,
                                    const MenuStrings& strings = {}) {
  return next_event_title(remaining(events, now), now, strings);
}

TEST(TrayTitle, AroundOneEvent) {
  const std::vector events{event("s", "Standup", at(10, 5), at(10, 15))};
  struct Case {
    std::int64_t now;
    std::optional<std::string> title;
  };
  // Walks one 10:05–10:15 event across every boundary. There is no title more than an hour before
  // the start. Then comes "in" with a count of hours or minutes, then "now" inside the last
  // minute, then "left" from the start itself, and nothing once end_ms is reached. For example, at
  // 09:49 the start is 16 minutes away, so the title reads 16m.
  const Case cases[] = {
      {at(8, 30), std::nullopt},                        // 95 minutes away
      {at(9, 4, 59, 999), std::nullopt},                // an hour and 1 ms away
      {at(9, 5), "Standup in 1h"},                      // exactly an hour
      {at(9, 49), "Standup in 16m"},                    // inside the hour, outside 15 minutes
      {at(9, 50), "Standup in 15m"},                    // 15 minutes
      {at(10, 4), "Standup in 1m"},                     // one minute
      {at(10, 4, 0, 1), "Standup now"},                 // less than a minute
      {at(10, 4, 30), "Standup now"},
      {at(10, 4, 59, 999), "Standup now"},
      {at(10, 5), "Standup \u00b7 10m left"},           // start equals now: in progress
      {at(10, 14, 59, 999), "Standup \u00b7 1m left"},  // the last millisecond
      {at(10, 15), std::nullopt},                       // ended
  };
  // The offset from DAY, in milliseconds, names the failing case.
  for (const auto& c : cases) EXPECT_EQ(title_at(events, c.now), c.title) << c.now - DAY;
}

TEST(TrayTitle, DurationsCountAStartedMinuteWhole) {
  struct Case {
    std::int64_t left;
    const char* text;
  };
  // Time left is rounded up to whole minutes. So 1 ms shows 1m and MIN + 1 shows 2m. 59 minutes
  // plus 1 ms rounds up to 60 minutes, which prints as "1h" with no zero minutes. Hours are not
  // capped at 24, so 25h 1m stays as it is.
  const Case cases[] = {
      {1, "1m"}, {MIN, "1m"}, {MIN + 1, "2m"}, {59 * MIN + 1, "1h"}, {60 * MIN, "1h"}, {61 * MIN, "1h 1m"},
      {120 * MIN, "2h"}, {25 * 60 * MIN + 1, "25h 1m"},
  };
  const std::int64_t now = at(12, 0);
  for (const auto& c : cases) {
    // The event started a minute before now, so it is in progress and the title counts down to its
    // end at now + left.
    const std::vector events{event("a", "A", now - MIN, now + c.left)};
    EXPECT_EQ(title_at(events, now), std::string("A \u00b7 ") + c.text + " left") << c.left;
  }
}

TEST(TrayTitle, WhichEventGivesTheTitle) {
  const std::int64_t now = at(10, 0);
  const auto running = event("run", "Running", now - 30 * MIN, now + 30 * MIN);
  struct Case {
    const char* name;
    std::vector<TrayEvent> events;
    const char* expected;
  };
  // The cases pin down the choice. An event that starts within 15 minutes, the bound included,
  // beats one in progress. Otherwise the event in progress with the earliest start wins. Equal
  // starts keep agenda order, and all-day events are skipped.
  const Case cases[] = {
      {"starting in exactly 15 minutes beats one in progress",
       {running, event("soon", "Soon", now + 15 * MIN, now + 20 * MIN)}, "Soon in 15m"},
      {"15 minutes and 1 ms: the one in progress",
       {running, event("soon", "Soon", now + 15 * MIN + 1, now + 20 * MIN)}, "Running \u00b7 30m left"},
      {"of two in progress, the earlier start",
       {running, event("early", "Early", now - 45 * MIN, now + 5 * MIN)}, "Early \u00b7 5m left"},
      {"same start: the first in the agenda",
       {event("x", "First", now + 5 * MIN, now + 9 * MIN), event("y", "Second", now + 5 * MIN, now + 9 * MIN)},
       "First in 5m"},
      {"in progress beats one 16 minutes away",
       {event("later", "Later", now + 16 * MIN, now + 20 * MIN), running}, "Running \u00b7 30m left"},
      {"an all-day event never gives the title",
       {event("day", "Holiday", at(0, 0), at(24, 0), true), event("later", "Later", now + 20 * MIN, now + 30 * MIN)},
       "Later in 20m"},
  };
  for (const auto& c : cases) EXPECT_EQ(title_at(c.events, now), c.expected) << c.name;
  // With only an all-day event there is no title at all; the all-day event is never used as a
  // fallback.
  EXPECT_EQ(title_at({event("day", "Holiday", at(0, 0), at(24, 0), true)}, now), std::nullopt);
}

TEST(TrayTitle, DisplayTitle) {
  const std::string no_title = "(No title)";
  struct Case {
    std::string title;
    std::string shown;
  };
  // u24 and astral24 hold 24 characters of two-byte and four-byte UTF-8. The limit counts
  // characters, not bytes: 25 of them become 23 plus "…".
  const std::string a24(24, 'a');
  std::string u24, u25, astral24, astral25;
  for (int i = 0; i < 24; ++i) u24 += "\u00fc", astral24 += "\U0001F600";
  u25 = u24 + "\u00fc";
  astral25 = astral24 + "\U0001F600";
  std::string u23, astral23;
  for (int i = 0; i < 23; ++i) u23 += "\u00fc", astral23 += "\U0001F600";
  // The cases cover the rules: white space is trimmed at both ends, white space alone gives the
  // fallback, and more than 24 characters are cut to 23 plus an ellipsis. Stray bytes of malformed
  // UTF-8 count as characters that are not white space, so they are kept and trimming stops at
  // them.
  const Case cases[] = {
      {"  Standup \t", "Standup"},
      {"", no_title},
      {" \u3000\u00a0\u2028 ", no_title},  // Unicode white space only
      {"\u00a0Caf\u00e9\u202f", "Caf\u00e9"},
      {a24, a24},
      {a24 + "b", std::string(23, 'a') + "\u2026"},
      {std::string(22, 'a') + " bcd", std::string(22, 'a') + "\u2026"},  // white space before the "…" dropped
      {u24, u24},
      {u25, u23 + "\u2026"},
      {astral24, astral24},
      {astral25, astral23 + "\u2026"},
      {"\u200bzero width", "\u200bzero width"},  // U+200B is not white space      // Malformed UTF-8: each stray byte is a character that is not white space.
      {"x\xe2\x80", "x\xe2\x80"},
      {"x\x80\xe2\x80\xa8 ", "x\x80"},
      {"x\xe2\x80\xa8\xa8", "x\xe2\x80\xa8\xa8"},
      {"\xe2\x80\xa8\xa8", "\xa8"},
      {"x \xc2", "x \xc2"},
  };
  // The input title is streamed so that a failing case shows what went in.
  for (const auto& c : cases) EXPECT_EQ(display_title(c.title, no_title), c.shown) << c.title;
  // The fallback is returned as given, and it is not trimmed.
  EXPECT_EQ(display_title(" ", "  untrimmed  "), "  untrimmed  ");
}

TEST(TrayTitle, PlaceholdersInsideTexts) {
  const std::int64_t now = at(10, 0);
  MenuStrings strings;
  // A title that reads like a placeholder stays as it is.
  EXPECT_EQ(title_at({event("a", "{duration} {title}", now + 5 * MIN, now + 9 * MIN)}, now, strings),
            "{duration} {title} in 5m");
  // A duration text that holds "{title}" receives the title, since titles are filled in after durations.
  strings.minutes = "{minutes} ({title})";
  // The duration expands to "5 (A)". The later {title} pass then fills in that text as well as the
  // outer one.
  EXPECT_EQ(title_at({event("a", "A", now + 5 * MIN, now + 9 * MIN)}, now, strings), "A in 5 (A)");
  // "{minutes}" in the hours template is the rest after the hours: 0 there.
  strings.hours = "{hours}h{minutes}";
  // At exactly one hour, hours is 1 and the minutes left after the hours are 0, which gives "1h0".
  EXPECT_EQ(title_at({event("a", "A", now + 60 * MIN, now + 90 * MIN)}, now, strings), "A in 1h0");
  // Templates without placeholders are used as they are.
  strings.starts_now = "soon!";
  // The event starts 1 ms after now, less than a minute away, so the starts_now text is used.
  EXPECT_EQ(title_at({event("a", "A", now + 1, now + 9 * MIN)}, now, strings), "soon!");
}

TEST(TrayTitle, TemplateExpansionIsBounded) {
  const std::int64_t now = at(10, 0);
  MenuStrings strings;
  strings.starts_in.clear();
  // starts_in repeats {duration} MAX_TEXT_BYTES / 10 times, and each duration repeats {title}
  // MAX_TEXT_BYTES / 7 times, with a title of MAX_TEXT_BYTES bytes. Expanded in full, that would
  // run far past the limit.
  for (std::size_t i = 0; i < MAX_TEXT_BYTES / 10; ++i) strings.starts_in += "{duration}";
  strings.minutes.clear();
  for (std::size_t i = 0; i < MAX_TEXT_BYTES / 7; ++i) strings.minutes += "{title}";
  const std::string long_title(MAX_TEXT_BYTES, 'x');
  auto title = title_at({event("a", long_title, now + 5 * MIN, now + 9 * MIN)}, now, strings);
  ASSERT_TRUE(title);
  // The result must fit within MAX_TEXT_BYTES, yet it must be more than half full: the expansion
  // is cut at the limit, not dropped.
  EXPECT_LE(title->size(), MAX_TEXT_BYTES);
  EXPECT_GT(title->size(), MAX_TEXT_BYTES / 2);
}

TEST(TrayRows, LabelsJoinabilityAndIcons) {
  const std::int64_t now = at(10, 0);
  auto icon = std::make_shared<const std::vector<std::uint8_t>>(std::vector<std::uint8_t>{1, 2, 3});
  const IconMap icons{{"cam", icon}};
  // Covers each rule for rows. An all-day event reads "All day" and is never joinable, even with a
  // link. An event whose start equals now reads "Now". Other events keep start_label. A row is
  // joinable when a call URL is present, even an empty one, and the event has started or starts
  // within 10 minutes inclusive, so "past-edge" at 10 minutes plus 1 ms is not.
  const std::vector events{
      event("day", "Holiday", at(0, 0), at(24, 0), true, "https://meet.example/day", "cam"),
      event("now", "Running", now, now + MIN, false, "https://meet.example/now"),
      event("edge", "Edge", now + 10 * MIN, now + 20 * MIN, false, "https://meet.example/edge", "cam"),
      event("past-edge", "Past edge", now + 10 * MIN + 1, now + 20 * MIN, false, "https://meet.example/x"),
      event("no-link", "No link", now + MIN, now + 20 * MIN),
      event("empty-link", "Empty link", now + MIN, now + 20 * MIN, false, ""),
  };
  std::vector<const TrayEvent*> in_order;
  for (const auto& e : events) in_order.push_back(&e);
  // rows takes pointers in display order, the form that remaining() returns.
  const auto made = rows(in_order, now, MenuStrings{}, icons);
  ASSERT_EQ(made.size(), 6u);
  // The icon is looked up by name in the IconMap. An event without a name, or with a name the map
  // lacks, gets a null icon.
  EXPECT_EQ(made[0], (Row{"day", "All day", "Holiday", icon, false}));
  EXPECT_EQ(made[1], (Row{"now", "Now", "Running", nullptr, true}));
  EXPECT_EQ(made[2], (Row{"edge", "label", "Edge", icon, true}));
  EXPECT_EQ(made[3], (Row{"past-edge", "label", "Past edge", nullptr, false}));
  EXPECT_EQ(made[4], (Row{"no-link", "label", "No link", nullptr, false}));
  EXPECT_EQ(made[5], (Row{"empty-link", "label", "Empty link", nullptr, true}));
  // The row holds the same shared block as the IconMap, not a copy of the bytes.
  EXPECT_EQ(made[0].icon_bytes.get(), icon.get());  // shared, not copied
}

TEST(TrayRows, RemainingIsSortedAndDropsEnded) {
  const std::int64_t now = at(10, 0);
  const std::vector events{
      event("b", "B", now + 5 * MIN, now + 6 * MIN), event("ended", "E", now - 5 * MIN, now),
      event("a", "A", now - 5 * MIN, now + 1), event("day", "D", at(0, 0), at(24, 0), true),
      event("b2", "B2", now + 5 * MIN, now + 7 * MIN),
  };
  std::vector<std::string> ids;
  for (const TrayEvent* e : remaining(events, now)) ids.push_back(e->id);
  // "ended" ends exactly at now and is dropped, while "a" ends 1 ms later and stays. The rest come
  // out in order of start; the all-day event starts at midnight, so it comes first. The two equal
  // starts come out as b, then b2.
  EXPECT_EQ(ids, (std::vector<std::string>{"day", "a", "b", "b2"}));
}

// Runs one pass with the title shown and no earlier rows, and returns the rows it stored in last.
// It is used only with agendas that have events, whose first pass sets last.
MenuRows pass(const Agenda& agenda, std::int64_t now) {
  std::shared_ptr<const MenuRows> last;
  auto update = updater_pass(agenda, now, [] { return true; }, last);
  return *last;
}

std::vector<std::string> ids(const std::vector<Row>& rows) {
  std::vector<std::string> result;
  for (const auto& row : rows) result.push_back(row.id);
  return result;
}

TEST(TrayPass, TodayAndTomorrow) {
  const std::int64_t now = at(22, 0);
  Agenda agenda;
  // Events before tomorrow_start_ms belong to today and the rest to tomorrow.
  agenda.tomorrow_start_ms = at(24, 0);
  const auto today_all_day = event("day", "Holiday", at(0, 0), at(24, 0), true);
  const auto late = event("late", "Late", at(23, 0), at(23, 30));
  const auto tomorrow = event("tomorrow", "Tomorrow", at(24, 9), at(24, 10));

  agenda.events = {tomorrow, late, today_all_day};
  auto rows = pass(agenda, now);
  // The tomorrow section appears only when nothing timed is left today.
  EXPECT_EQ(ids(rows.today_rows), (std::vector<std::string>{"day", "late"}));
  EXPECT_TRUE(rows.tomorrow_rows.empty());

  agenda.events = {tomorrow, today_all_day};  // only all-day events left today: still no tomorrow section
  EXPECT_TRUE(pass(agenda, now).tomorrow_rows.empty());

  agenda.events = {tomorrow};  // nothing left today
  rows = pass(agenda, now);
  EXPECT_TRUE(rows.today_rows.empty());
  EXPECT_EQ(ids(rows.tomorrow_rows), (std::vector<std::string>{"tomorrow"}));

  // The start of tomorrow has passed and no new agenda came: everything left is today's.
  agenda.events = {tomorrow, late};
  // At 00:00:00.001 "late" has ended. Since now is past tomorrow_start_ms, "tomorrow" lands in
  // today_rows.
  rows = pass(agenda, at(24, 0, 0, 1));
  EXPECT_EQ(ids(rows.today_rows), (std::vector<std::string>{"tomorrow"}));
}

TEST(TrayPass, TheTitleDoesNotLookAtTheSplit) {
  Agenda agenda;
  agenda.tomorrow_start_ms = at(24, 0);
  agenda.events = {event("t", "Early", at(24, 0, 10), at(24, 1))};
  std::shared_ptr<const MenuRows> last;
  auto update = updater_pass(agenda, at(23, 50), [] { return true; }, last);
  // The event 10 minutes and 10 seconds away rounds up to 11m, even though it is filed under
  // tomorrow. The pass's title starts with a space before the text.
  EXPECT_EQ(update.title, " Early in 11m");
  EXPECT_EQ(ids(last->tomorrow_rows), (std::vector<std::string>{"t"}));
}

TEST(TrayPass, ChangeCheckAndHiddenTitle) {
  const std::int64_t now = at(10, 0);
  auto icon = std::make_shared<const std::vector<std::uint8_t>>(std::vector<std::uint8_t>{1, 2, 3});
  Agenda agenda;
  agenda.events = {event("a", "A", now + 5 * MIN, now + 9 * MIN, false, std::nullopt, "cam")};
  agenda.icons = {{"cam", icon}};
  std::shared_ptr<const MenuRows> last;
  int asked = 0;
  const auto shown = [&] {
    ++asked;
    return true;
  };

  // shown counts how often the pass consults whether the title should be displayed.
  auto first = updater_pass(agenda, now, shown, last);
  EXPECT_EQ(first.title, " A in 5m");
  ASSERT_TRUE(first.rows);
  auto second = updater_pass(agenda, now, shown, last);
  EXPECT_EQ(second.title, " A in 5m");  // the title goes every pass
  EXPECT_FALSE(second.rows);              // the rows only when they changed

  agenda.icons = {{"cam", std::make_shared<const std::vector<std::uint8_t>>(*icon)}};  // equal bytes, new block
  // Icons are compared by their bytes, so an equal copy in a new block is not a change.
  EXPECT_FALSE(updater_pass(agenda, now, shown, last).rows);
  agenda.icons = {{"cam", std::make_shared<const std::vector<std::uint8_t>>(std::vector<std::uint8_t>{9})}};
  EXPECT_TRUE(updater_pass(agenda, now, shown, last).rows);
  agenda.strings.no_title = "(untitled)";  // a text alone changes the rows
  EXPECT_TRUE(updater_pass(agenda, now, shown, last).rows);

  // Hidden: no title, rows still computed; the preference is read only when there is a text.
  asked = 0;
  agenda.events.push_back(event("b", "B", now + MIN, now + 2 * MIN));
  // The new event "B" in 1m gives a title text, so the callback is consulted once. It answers
  // false, so no title is sent, yet the changed rows still are.
  auto hidden = updater_pass(agenda, now, [&] { ++asked; return false; }, last);
  EXPECT_FALSE(hidden.title);
  EXPECT_TRUE(hidden.rows);
  EXPECT_EQ(asked, 1);
  agenda.events.clear();
  asked = 0;
  // With no events there is no title text, so the callback is not consulted.
  EXPECT_FALSE(updater_pass(agenda, now, shown, last).title);
  EXPECT_EQ(asked, 0);
}

TEST(TrayPass, TheFirstPassOfAnEmptyAgendaChangesNothing) {
  std::shared_ptr<const MenuRows> last;
  // last starts empty, and the empty agenda's rows count as unchanged.
  auto update = updater_pass(Agenda{}, at(10, 0), [] { return true; }, last);
  EXPECT_FALSE(update.title);
  EXPECT_FALSE(update.rows);  // the menu that install builds already shows this
}

TEST(TrayClock, WaitsToTheNextWholeMinute) {
  struct Case {
    std::int64_t clock;
    std::int64_t wait;
  };
  const Case cases[] = {
      {at(10, 4), MIN}, {at(10, 4, 0, 3), MIN - 3}, {at(10, 4, 59, 999), 1}, {at(10, 4, 30), 30'000}, {0, MIN},
  };
  // With clock and now equal, the wait runs to the next whole minute of the clock. It is a full
  // MIN on an exact minute and never 0: for example, 10:04:00.003 waits 59,997 ms. A clock of 0 is
  // a whole minute too.
  for (const auto& c : cases) EXPECT_EQ(wait_to_next_minute(c.clock, c.clock).count(), c.wait) << c.clock - DAY;
}

// A pass that the minute's time-out started, with the clock as it reads when the pass runs. The agenda: Standup at
// 10:05, Lunch at 11:30.
TEST(TrayClock, ATimedPassCountsAsItsMinuteOnlyWhenTheClockAgrees) {
  const std::vector events{event("s", "Standup", at(10, 5), at(10, 15)), event("l", "Lunch", at(11, 30), at(12, 30))};
  struct Case {
    const char* what;
    std::int64_t clock;
    std::optional<std::int64_t> minute;  // what the wait ran to; none: woken
    std::int64_t now;
    std::int64_t wait;
    std::optional<std::string> title;
  };
  // pass_time takes the awaited minute as now when the clock is within one second of it on either
  // side; 10:04:01 still counts, but 10:04:01.001 does not. Otherwise, and for a woken pass, the
  // clock is now. The waits match the next minute after now, measured from the clock and at most
  // MIN. Take "woken near a minute": Standup is 60,001 ms away, which rounds up to 2m, and the
  // wait is 1 ms.
  const Case cases[] = {
      {"on time", at(10, 4), at(10, 4), at(10, 4), MIN, "Standup in 1m"},
      {"a few ms late", at(10, 4, 0, 3), at(10, 4), at(10, 4), MIN - 3, "Standup in 1m"},
      {"a little early", at(10, 3, 59, 998), at(10, 4), at(10, 4), MIN, "Standup in 1m"},
      {"a second late", at(10, 4, 1), at(10, 4), at(10, 4), MIN - 1'000, "Standup in 1m"},
      {"just over a second late", at(10, 4, 1, 1), at(10, 4), at(10, 4, 1, 1), MIN - 1'001, "Standup now"},
      // The wall clock was set back an hour during the wait for 11:00.
      {"stepped back 1 h", at(10, 0), at(11, 0), at(10, 0), MIN, "Standup in 5m"},
      {"stepped back 1 h, mid-minute", at(10, 0, 20), at(11, 0), at(10, 0, 20), 40'000, "Standup in 5m"},
      // Set forward an hour during the wait for 10:04.
      {"stepped forward 1 h", at(11, 4, 30), at(10, 4), at(11, 4, 30), 30'000, "Lunch in 26m"},
      {"held up for minutes", at(10, 7, 30), at(10, 4), at(10, 7, 30), 30'000, "Standup \u00b7 8m left"},
      {"woken", at(10, 4, 30), std::nullopt, at(10, 4, 30), 30'000, "Standup now"},
      {"woken near a minute", at(10, 3, 59, 999), std::nullopt, at(10, 3, 59, 999), 1, "Standup in 2m"},
  };
  for (const auto& c : cases) {
    // The clock drives the wait, while the time returned here drives the title.
    const auto now = pass_time(c.clock, c.minute);
    EXPECT_EQ(now, c.now) << c.what;
    EXPECT_EQ(wait_to_next_minute(c.clock, now).count(), c.wait) << c.what;
    EXPECT_EQ(title_at(events, now), c.title) << c.what;
  }
}

TEST(TrayClock, TimesAtTheEndsOfTheRange) {
  constexpr auto lowest = std::numeric_limits<std::int64_t>::min();
  constexpr auto highest = std::numeric_limits<std::int64_t>::max();
  // The events span the whole int64 range, with one starting just below the top.
  const std::vector events{
      event("far-past", "Far past", lowest, highest, false, "https://x.example"),
      event("far-future", "Far future", highest - 1, highest),
      event("all", "All", lowest, highest, true),
  };
  for (std::int64_t now : {std::int64_t{0}, at(10, 0), highest - 1, highest}) {
    Agenda agenda;
    agenda.events = events;
    agenda.tomorrow_start_ms = lowest;
    std::shared_ptr<const MenuRows> last;
    auto update = updater_pass(agenda, now, [] { return true; }, last);
    // At the top two values the test makes no claim about the title.
    if (now < highest - 1) {
      ASSERT_TRUE(update.title) << now;
      EXPECT_TRUE(update.title->starts_with(" Far past \u00b7 ")) << *update.title;
    }
    (void)pass_time(now, highest);
    (void)pass_time(now, lowest);
    // Whatever the extremes, the wait stays between 1 ms and one minute. The pass_time calls above
    // only have to run; their results are discarded.
    const auto wait = wait_to_next_minute(now, now).count();
    EXPECT_GE(wait, 1);
    EXPECT_LE(wait, MIN);
  }
}

}  // namespace
}  // namespace kestrelon_desktop_lib::tray
