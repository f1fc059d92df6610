/*
 * Drives the alert scheduler against a headless shell that has an injected wall clock and recorded
 * notifications. The Alerts fixture starts an app with AlertSchedulerState registered and
 * dispatch_command as the handler, sets the clock to T0, and exposes the schedule, the pending
 * wake-up and the shown notifications. The record tests check what the readers accept and the
 * exact rejection text, using schedule_item. The command tests check replacement, all-or-nothing
 * reads, exact cancel matching and call order. The scheduler tests first call run_pass directly
 * and then run the real loop on a jthread, which TearDown stops.
 */
#include "alert_scheduler.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lib.hpp"
#include "shell/services.hpp"
#include "shell_headless/headless.hpp"
#include "test_app.hpp"

namespace kestrelon_desktop_lib::alert_scheduler {
namespace {

using namespace std::chrono_literals;
using shell::Json;
using shell::headless::ShownNotification;
using testing::APP_PAGE;

// A fixed start for the injected clock; every item time in these tests is placed relative to it.
constexpr std::int64_t T0 = 1'800'000'000'000;  // the injected wall clock's start
constexpr std::int64_t MINUTE = 60'000;

// Flattens a reply into a string that can be compared. "json null" is what every command returns
// on success.
std::string describe(const std::optional<shell::Reply>& reply) {
  if (!reply) return "no reply";
  if (const auto* value = std::get_if<Json>(&*reply)) return "json " + value->dump();
  if (const auto* rejected = std::get_if<shell::Rejection>(&*reply)) return "rejection " + rejected->text;
  return "bytes";
}

// The options carry only a title, so body and icon are read as absent.
Json item_json(const std::string& id, std::int64_t when, const std::string& type = "event",
               const std::string& title = "Standup") {
  return Json{{"id", id}, {"whenMs", when}, {"type", type}, {"options", {{"title", title}}}};
}

// The sound is always NOTIFICATION_SOUND, matching what fire_options passes.
ShownNotification shown(const std::string& title, std::optional<std::string> body = std::nullopt,
                        std::optional<std::string> icon = std::nullopt) {
  return {title, std::move(body), std::move(icon), std::string(NOTIFICATION_SOUND)};
}

class Alerts : public ::testing::Test {
 protected:
  // Registers the state but starts no scheduler task, so each test decides whether passes run by
  // hand or on a thread.
  static shell::Application start() {
    shell::ShellBuilder builder;
    builder.register_managed_state<AlertSchedulerState>();
    builder.set_command_handler(dispatch_command);
    return testing::start_app(std::move(builder));
  }
  void SetUp() override { headless().set_now_millis(T0); }
  void TearDown() override { stop_task(); }

  const shell::ShellHandle& app() const { return app_.handle(); }
  shell::headless::Headless& headless() const { return shell::headless::of(app()); }
  // Dereferences the state without a check, because start() always registers it.
  AlertSchedulerState& state() const { return *shell::managed_state<AlertSchedulerState>(app()); }

  std::optional<shell::Reply> invoke(const std::string& name, shell::CommandBody body = Json::object()) {
    return headless().invoke("main", APP_PAGE, name, std::move(body));
  }

  // The schedule as id → "whenMs".
  std::map<std::string, std::int64_t> schedule() {
    // Takes the same mutex the code under test uses. The std::map sorts by id, so whole schedules
    // can be compared with ==.
    std::lock_guard lock(state().scheduled_items_mutex);
    std::map<std::string, std::int64_t> ids;
    for (const auto& [id, item] : state().scheduled_items) ids.emplace(id, item.when_ms);
    return ids;
  }
  // Whether a wake-up is pending (and takes it).
  bool woken() { return state().scheduler_wake->wait(0ms); }

  std::vector<ShownNotification> notifications() const { return headless().services().notifications(); }
  // Pumps the headless event loop until at least `count` notifications exist or `limit` runs out.
  bool wait_for_notifications(std::size_t count, std::chrono::milliseconds limit = 5s) {
    return headless().pump_until([&] { return notifications().size() >= count; }, limit);
  }

  void start_task() {
    // The jthread passes in its own stop token, so request_stop fires the stop callback in
    // run_scheduler, and that callback ends any wait.
    task_ = std::jthread([app = app(), wake = state().scheduler_wake](std::stop_token stop) {
      run_scheduler(app, wake, stop);
    });
  }
  void stop_task() {
    if (!task_.joinable()) return;
    task_.request_stop();
    task_.join();
  }

  // Built by start() when the fixture is constructed, before SetUp sets the clock.
  shell::Application app_ = start();
  std::jthread task_;
};

// ---- the records ----------------------------------------------------------------------------------------------

struct RecordCase {
  const char* name;
  std::string item;  // the "item" argument as JSON text
  std::string outcome;  // "ok" or the reader's message
};

class Records : public Alerts, public ::testing::WithParamInterface<RecordCase> {};

TEST_P(Records, ReadOrRejectExactlyAndChangeNothingOnRejection) {
  const auto& c = GetParam();
  // Wraps the case's JSON text as the "item" argument of one schedule_item call.
  auto reply = invoke("schedule_item", Json::parse(R"({"item":)" + c.item + "}"));
  if (c.outcome == "ok") {
    EXPECT_EQ(describe(reply), "json null");
    EXPECT_EQ(schedule().size(), 1u);
    EXPECT_TRUE(woken());
  } else {
    // The rejection names the argument and the command, followed by the reader's own message.
    EXPECT_EQ(describe(reply), "rejection invalid args `item` for command `schedule_item`: " + c.outcome);
    EXPECT_TRUE(schedule().empty());
    // A rejected read must leave the schedule empty and send no wake-up.
    EXPECT_FALSE(woken());
  }
}

// Accepted forms: objects, positional arrays, mixed forms, extra keys (which are ignored), empty
// strings, and both int64 extremes. Rejected forms: floats even when they are whole (1e3 is
// reported as 1000.0), strings, 2^63, null, keys that are missing or differ in case, arrays of the
// wrong length, and values of the wrong kind.
INSTANTIATE_TEST_SUITE_P(
    Table, Records,
    ::testing::Values(
        RecordCase{"Object", R"({"id":"a","whenMs":5,"type":"t","options":{"title":"T","body":"B","icon":"I"}})", "ok"},
        RecordCase{"Array", R"(["a",5,"t",["T",null,null]])", "ok"},
        RecordCase{"ArrayWithObjectOptions", R"(["a",5,"t",{"title":"T"}])", "ok"},
        RecordCase{"ExtraKeys", R"({"id":"a","whenMs":5,"type":"t","x":1,"options":{"title":"T","sound":"s"}})", "ok"},
        RecordCase{"EmptyId", R"({"id":"","whenMs":5,"type":"","options":{"title":""}})", "ok"},
        RecordCase{"NegativeWhen", R"({"id":"a","whenMs":-1,"type":"t","options":{"title":"T"}})", "ok"},
        RecordCase{"LargestWhen", R"({"id":"a","whenMs":9223372036854775807,"type":"t","options":{"title":"T"}})",
                   "ok"},
        RecordCase{"SmallestWhen", R"({"id":"a","whenMs":-9223372036854775808,"type":"t","options":{"title":"T"}})",
                   "ok"},
        RecordCase{"WhenWithPoint", R"({"id":"a","whenMs":1.0,"type":"t","options":{"title":"T"}})",
                   "invalid type: floating point `1.0`, expected i64"},
        RecordCase{"WhenWithExponent", R"({"id":"a","whenMs":1e3,"type":"t","options":{"title":"T"}})",
                   "invalid type: floating point `1000.0`, expected i64"},
        RecordCase{"WhenAsText", R"({"id":"a","whenMs":"5","type":"t","options":{"title":"T"}})",
                   "invalid type: string \"5\", expected i64"},
        RecordCase{"WhenTwoToThe63", R"({"id":"a","whenMs":9223372036854775808,"type":"t","options":{"title":"T"}})",
                   "invalid value: integer `9223372036854775808`, expected i64"},
        RecordCase{"WhenNull", R"({"id":"a","whenMs":null,"type":"t","options":{"title":"T"}})",
                   "invalid type: null, expected i64"},
        RecordCase{"MissingType", R"({"id":"a","whenMs":5,"options":{"title":"T"}})", "missing field `type`"},
        RecordCase{"TypeCaseMatters", R"({"id":"a","whenMs":5,"Type":"t","options":{"title":"T"}})",
                   "missing field `type`"},
        RecordCase{"MissingTitle", R"({"id":"a","whenMs":5,"type":"t","options":{"body":"B"}})",
                   "missing field `title`"},
        RecordCase{"BodyNotText", R"({"id":"a","whenMs":5,"type":"t","options":{"title":"T","body":5}})",
                   "invalid type: integer `5`, expected a string"},
        RecordCase{"ItemTooShort", R"(["a",5,"t"])", "invalid length 3, expected struct ScheduleItem with 4 elements"},
        RecordCase{"ItemTooLong", R"(["a",5,"t",["T",null,null],1])", "invalid length 5, expected fewer elements in array"},
        RecordCase{"OptionsTooShort", R"(["a",5,"t",["T",null]])",
                   "invalid length 2, expected struct SendOptions with 3 elements"},
        RecordCase{"OptionsTooLong", R"(["a",5,"t",["T",null,null,null]])",
                   "invalid length 4, expected fewer elements in array"},
        RecordCase{"ItemNotARecord", R"("a")", "invalid type: string \"a\", expected struct ScheduleItem"},
        RecordCase{"OptionsNotARecord", R"(["a",5,"t",true])", "invalid type: boolean `true`, expected struct SendOptions"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Alerts, BothFormsReadTheSameRecord) {
  auto from_array = shell::read_json<ScheduleItem>(Json::parse(R"(["a",-1,"t",["T",null,null]])"));
  // The object form lists its keys out of order; it must still equal the array form, where null
  // reads as nullopt.
  auto from_object = shell::read_json<ScheduleItem>(Json::parse(R"({"options":{"title":"T"},"type":"t","whenMs":-1,"id":"a"})"));
  ASSERT_TRUE(from_array) << from_array.error();
  ASSERT_TRUE(from_object) << from_object.error();
  EXPECT_EQ(*from_array, *from_object);
  EXPECT_EQ(*from_array, (ScheduleItem{"a", -1, "t", {"T", std::nullopt, std::nullopt}}));
  // The last of a repeated key is the one read.
  auto repeated = shell::read_json<ScheduleItem>(Json::parse(R"({"id":"a","whenMs":1,"whenMs":2,"type":"t","options":{"title":"T"}})"));
  ASSERT_TRUE(repeated) << repeated.error();
  EXPECT_EQ(repeated->when_ms, 2);
}

TEST_F(Alerts, ArgumentsThatAreMissingOrBytesAreRejectedBeforeAnythingChanges) {
  // "Item" differs from "item" only in case and so counts as missing. In each of the four calls
  // the argument itself is rejected, so nothing is woken and nothing is shown.
  EXPECT_EQ(describe(invoke("schedule_item", Json{{"Item", item_json("a", T0)}})),
            "rejection invalid args `item` for command `schedule_item`: command schedule_item missing required key item");
  EXPECT_EQ(describe(invoke("cancel_item", shell::Bytes{'a'})),
            "rejection invalid args `id` for command `cancel_item`: command cancel_item expected a value for key id "
            "but the IPC call used a bytes payload");
  EXPECT_EQ(describe(invoke("cancel_type", Json{{"type", 5}})),
            "rejection invalid args `type` for command `cancel_type`: invalid type: integer `5`, expected a string");
  EXPECT_EQ(describe(invoke("send_now", Json{{"options", Json::array({"T", nullptr})}})),
            "rejection invalid args `options` for command `send_now`: invalid length 2, expected struct SendOptions "
            "with 3 elements");
  EXPECT_FALSE(woken());
  EXPECT_TRUE(notifications().empty());
}

// ---- the commands -----------------------------------------------------------------------------------------------

TEST_F(Alerts, ScheduleItemReplacesTheItemOfItsId) {
  EXPECT_EQ(describe(invoke("schedule_item", Json{{"item", item_json("a", T0 + MINUTE)}})), "json null");
  EXPECT_EQ(describe(invoke("schedule_item", Json{{"item", item_json("a", T0 + 2 * MINUTE)}})), "json null");
  EXPECT_EQ(schedule(), (std::map<std::string, std::int64_t>{{"a", T0 + 2 * MINUTE}}));
}

TEST_F(Alerts, ScheduleItemsIsAllOrNothingAndALaterDuplicateWins) {
  ASSERT_EQ(describe(invoke("schedule_item", Json{{"item", item_json("kept", T0 + 9)}})), "json null");
  ASSERT_TRUE(woken());

  // "a" appears twice; its later time, T0 + 3, must be the one kept.
  auto items = Json::array({item_json("a", T0 + 1), item_json("b", T0 + 2), item_json("a", T0 + 3)});
  EXPECT_EQ(describe(invoke("schedule_items", Json{{"items", items}})), "json null");
  EXPECT_EQ(schedule(), (std::map<std::string, std::int64_t>{{"a", T0 + 3}, {"b", T0 + 2}, {"kept", T0 + 9}}));
  EXPECT_TRUE(woken());

  auto third_without_type = Json::array({item_json("c", T0), item_json("d", T0), item_json("e", T0)});
  // With the third element invalid, the whole array is rejected, so "c" and "d" are never inserted
  // either.
  third_without_type[2].erase("type");
  EXPECT_EQ(describe(invoke("schedule_items", Json{{"items", third_without_type}})),
            "rejection invalid args `items` for command `schedule_items`: missing field `type`");
  // A single object where an array is expected is rejected as well.
  EXPECT_EQ(describe(invoke("schedule_items", Json{{"items", item_json("c", T0)}})),
            "rejection invalid args `items` for command `schedule_items`: invalid type: map, expected a sequence");
  EXPECT_EQ(schedule().size(), 3u);
  EXPECT_FALSE(woken());

  // An empty array changes nothing and still wakes the task.
  EXPECT_EQ(describe(invoke("schedule_items", Json{{"items", Json::array()}})), "json null");
  EXPECT_EQ(schedule().size(), 3u);
  EXPECT_TRUE(woken());
}

TEST_F(Alerts, CancelsMatchByteForByteAndAlwaysWake) {
  // The types differ only by case or by a trailing space, which checks that cancel_type compares
  // exactly.
  auto items = Json::array({item_json("a", T0, "Meeting"), item_json("b", T0, "meeting"), item_json("c", T0, "Meeting"),
                            item_json("d", T0, "Meeting ")});
  ASSERT_EQ(describe(invoke("schedule_items", Json{{"items", items}})), "json null");
  ASSERT_TRUE(woken());

  // "Meet" is only a prefix, so nothing is removed, yet the task is still woken.
  EXPECT_EQ(describe(invoke("cancel_type", Json{{"type", "Meet"}})), "json null");
  EXPECT_TRUE(woken());
  EXPECT_EQ(schedule().size(), 4u);
  EXPECT_EQ(describe(invoke("cancel_type", Json{{"type", "Meeting"}})), "json null");
  EXPECT_EQ(schedule(), (std::map<std::string, std::int64_t>{{"b", T0}, {"d", T0}}));

  // "B" matches no id, since "b" is lowercase.
  EXPECT_EQ(describe(invoke("cancel_item", Json{{"id", "B"}})), "json null");
  EXPECT_TRUE(woken());
  EXPECT_EQ(schedule().size(), 2u);
  EXPECT_EQ(describe(invoke("cancel_item", Json{{"id", "b"}})), "json null");
  EXPECT_EQ(schedule(), (std::map<std::string, std::int64_t>{{"d", T0}}));

  // clear_all ignores whatever arguments it is sent.
  EXPECT_EQ(describe(invoke("clear_all", Json{{"a", 1}, {"items", Json::array()}})), "json null");
  EXPECT_TRUE(schedule().empty());
  EXPECT_TRUE(woken());
  EXPECT_EQ(describe(invoke("clear_all")), "json null");
  EXPECT_TRUE(woken());
}

TEST_F(Alerts, SendNowShowsAtOnceAndLeavesTheScheduleAlone) {
  ASSERT_EQ(describe(invoke("schedule_item", Json{{"item", item_json("a", T0 + MINUTE)}})), "json null");
  ASSERT_TRUE(woken());

  EXPECT_EQ(describe(invoke("send_now", Json{{"options", {{"title", "Lunch"}}}})), "json null");
  // The array form of SendOptions, in the order title, body, icon.
  EXPECT_EQ(describe(invoke("send_now", Json{{"options", Json::array({"R&D <sync>", "in 5 min", "calendar"})}})),
            "json null");
  EXPECT_EQ(notifications(), (std::vector{shown("Lunch"), shown("R&D <sync>", "in 5 min", "calendar")}));
  EXPECT_EQ(schedule().size(), 1u);
  // send_now must not wake the task.
  EXPECT_FALSE(woken());

  // A notification that cannot be shown does not fail the call.
  headless().set_failure(shell::headless::Operation::ShowNotification, "no notification server");
  EXPECT_EQ(describe(invoke("send_now", Json{{"options", {{"title", "Lost"}}}})), "json null");
}

// Both commands are sent before either one is answered; the final schedule shows which edit ran
// last. Fifty rounds give a reordering many chances to appear.
TEST_F(Alerts, EditsApplyInTheOrderOfTheCalls) {
  for (int round = 0; round < 50; ++round) {
    // Sent back to back, as a page does without waiting for the replies.
    auto scheduled = headless().send_command("main", APP_PAGE, "schedule_item", Json{{"item", item_json("a", T0)}});
    auto cleared = headless().send_command("main", APP_PAGE, "clear_all", Json::object());
    ASSERT_TRUE(headless().pump_until([&] { return scheduled->answered() && cleared->answered(); }));
    ASSERT_TRUE(schedule().empty()) << "round " << round;

    auto cleared_first = headless().send_command("main", APP_PAGE, "clear_all", Json::object());
    auto scheduled_last =
        headless().send_command("main", APP_PAGE, "schedule_item", Json{{"item", item_json("b", T0)}});
    ASSERT_TRUE(headless().pump_until([&] { return scheduled_last->answered() && cleared_first->answered(); }));
    ASSERT_EQ(schedule().size(), 1u) << "round " << round;
  }
}

// This app has no AlertSchedulerState, so edit_schedule returns its not-ready rejection.
TEST_F(Alerts, CommandsBeforeTheScheduleIsRegisteredAreRefused) {
  shell::ShellBuilder builder;
  builder.set_command_handler(dispatch_command);
  auto bare = testing::start_app(std::move(builder));
  auto reply = shell::headless::of(bare.handle()).invoke("main", APP_PAGE, "clear_all", Json::object());
  EXPECT_EQ(describe(reply), "rejection the alert schedule is not ready yet");
}

// ---- the scheduler --------------------------------------------------------------------------------------------

TEST(AlertCadence, SleepsNoLongerThanTheCapOrTheAlertIsAway) {
  // Each boundary is tested at `from` and one below it, where the next lower cap applies. Small
  // values are bounded by the remaining time itself. Int64 max gets the largest cap, and int64 min
  // clamps to zero.
  const std::vector<std::pair<std::int64_t, std::int64_t>> cases = {
      {21'600'000, 300'000}, {21'599'999, 60'000}, {3'600'000, 60'000}, {3'599'999, 15'000}, {300'000, 15'000},
      {299'999, 5'000},      {60'000, 5'000},      {59'999, 1'000},     {10'000, 1'000},     {9'999, 250},
      {100, 100},            {0, 0},               {-5, 0},
      {std::numeric_limits<std::int64_t>::max(), 300'000}, {std::numeric_limits<std::int64_t>::min(), 0}};
  for (const auto& [remaining, sleep] : cases)
    EXPECT_EQ(sleep_before(remaining).count(), sleep) << "remaining " << remaining;
}

TEST_F(Alerts, APassShowsWhatIsDueAndSleepsTowardsTheRest) {
  using When = NextPass::When;
  // No task is running here; each run_pass call is one manual pass, and an empty schedule means
  // waiting for a wake-up.
  EXPECT_EQ(run_pass(app()), (NextPass{When::OnWake}));

  auto items = Json::array({item_json("now", T0, "t", "Due now"), item_json("past", -1, "t", "Long past"),
                            item_json("later", T0 + 90 * MINUTE, "t", "Later")});
  ASSERT_EQ(describe(invoke("schedule_items", Json{{"items", items}})), "json null");

  // Both due items are shown in one pass; the task then looks again at once.
  EXPECT_EQ(run_pass(app()), (NextPass{When::AtOnce}));
  // Due items come out in the map's own order, so they are searched for rather than indexed.
  auto titles = notifications();
  ASSERT_EQ(titles.size(), 2u);
  EXPECT_NE(std::ranges::find(titles, shown("Due now")), titles.end());
  EXPECT_NE(std::ranges::find(titles, shown("Long past")), titles.end());
  EXPECT_EQ(schedule(), (std::map<std::string, std::int64_t>{{"later", T0 + 90 * MINUTE}}));

  // 90 minutes away: one minute at most.
  EXPECT_EQ(run_pass(app()), (NextPass{When::AfterSleep, 60'000ms}));
  // An earlier item shortens the sleep.
  ASSERT_EQ(describe(invoke("schedule_item", Json{{"item", item_json("soon", T0 + 2'000)}})), "json null");
  // 2'000 ms away is under 10'000, so the cap is 250, and min(250, 2'000) = 250.
  EXPECT_EQ(run_pass(app()), (NextPass{When::AfterSleep, 250ms}));
  headless().set_now_millis(T0 + 1'900);
  // With 100 ms left, the sleep is the remaining time and no longer the cap.
  EXPECT_EQ(run_pass(app()), (NextPass{When::AfterSleep, 100ms}));

  // The wall clock jumps two hours ahead: the next pass, one cap later at most, shows both.
  headless().set_now_millis(T0 + 120 * MINUTE);
  // At T0 + 120 minutes both "soon" and "later" are due, so both show in this pass.
  EXPECT_EQ(run_pass(app()), (NextPass{When::AtOnce}));
  EXPECT_EQ(notifications().size(), 4u);
  EXPECT_EQ(run_pass(app()), (NextPass{When::OnWake}));
  // Nothing is shown twice.
  EXPECT_EQ(notifications().size(), 4u);
}

TEST_F(Alerts, TheTaskShowsEachAlertOnceWhenItFallsDue) {
  start_task();
  // Due already: shown right after the command.
  ASSERT_EQ(describe(invoke("schedule_item", Json{{"item", item_json("past", T0 - MINUTE, "t", "Missed")}})),
            "json null");
  // The command's wake-up makes the task scan at once and find the already-due item.
  ASSERT_TRUE(wait_for_notifications(1));
  EXPECT_TRUE(schedule().empty());

  // An hour away, then an earlier one: the task wakes and sleeps towards the earlier.
  ASSERT_EQ(describe(invoke("schedule_item", Json{{"item", item_json("hour", T0 + 60 * MINUTE, "t", "Hour")}})),
            "json null");
  ASSERT_EQ(describe(invoke("schedule_item", Json{{"item", item_json("soon", T0 + 5'000, "t", "Soon")}})), "json null");
  // The clock moves on without telling the task: it looks again within the 250 ms cap.
  headless().set_now_millis(T0 + 5'000);
  ASSERT_TRUE(wait_for_notifications(2));
  EXPECT_EQ(notifications().back(), shown("Soon"));
  EXPECT_EQ(schedule(), (std::map<std::string, std::int64_t>{{"hour", T0 + 60 * MINUTE}}));

  // A cancelled item never fires, even once its time has passed.
  ASSERT_EQ(describe(invoke("cancel_item", Json{{"id", "hour"}})), "json null");
  headless().set_now_millis(T0 + 61 * MINUTE);
  // The marker is due at once. Seeing it as the third notification proves that a pass ran after
  // the clock passed "hour" and did not show it.
  ASSERT_EQ(describe(invoke("schedule_item", Json{{"item", item_json("marker", T0, "t", "Marker")}})), "json null");
  ASSERT_TRUE(wait_for_notifications(3));
  EXPECT_EQ(notifications(), (std::vector{shown("Missed"), shown("Soon"), shown("Marker")}));
}

TEST_F(Alerts, AWallClockJumpIsCaughtWithinOneCap) {
  // The task's clock readings are counted, so the test knows when it has gone to sleep.
  std::atomic<std::int64_t> now{T0};
  std::atomic<int> readings{0};
  headless().set_clock([&] {
    ++readings;
    return now.load();
  });
  // Thirty seconds away: the task sleeps one second at a time.
  ASSERT_EQ(describe(invoke("schedule_item", Json{{"item", item_json("a", T0 + 30'000, "t", "Jumped")}})),
            "json null");
  start_task();
  // Two passes of two readings each: the first ends at once on the command's wake-up, the second sleeps.
  ASSERT_TRUE(headless().pump_until([&] { return readings.load() >= 4; }));
  // A jump of 20 minutes puts the item 19.5 minutes in the past, and the current sleep does not
  // end early.
  now = T0 + 20 * MINUTE;
  const auto jumped = std::chrono::steady_clock::now();
  ASSERT_TRUE(wait_for_notifications(1));
  // One 1'000 ms cap, plus slack for the thread and the event loop.
  EXPECT_LE(std::chrono::steady_clock::now() - jumped, 1'000ms + 1'500ms);
  EXPECT_EQ(notifications(), std::vector{shown("Jumped")});
  // The task is stopped and a fixed time is set before the local atomics captured by the clock go
  // out of scope.
  stop_task();
  headless().set_now_millis(T0);
}

TEST_F(Alerts, TheSystemsWakeEndsTheSleepAtOnce) {
  std::atomic<std::int64_t> now{T0};
  std::atomic<int> readings{0};
  headless().set_clock([&] {
    ++readings;
    return now.load();
  });
  // Ten minutes away: the task sleeps fifteen seconds at a time.
  ASSERT_EQ(describe(invoke("schedule_item", Json{{"item", item_json("a", T0 + 10 * MINUTE, "t", "Slept through")}})),
            "json null");
  // Registers the observer by hand, since start_scheduler is not used in this test.
  wake_on_system_wake(app(), state().scheduler_wake);
  EXPECT_EQ(headless().system_wake_observers(), 1u);
  start_task();
  ASSERT_TRUE(headless().pump_until([&] { return readings.load() >= 4; }));
  // The computer slept past the alert and wakes: it shows now, not at the end of the sleep.
  now = T0 + 30 * MINUTE;
  const auto woke = std::chrono::steady_clock::now();
  // The simulated wake signals the wake signal, so the pass runs well before the 15'000 ms sleep
  // would end. The 5'000 ms bound below tells these two cases apart.
  headless().simulate_system_wake();
  ASSERT_TRUE(wait_for_notifications(1));
  EXPECT_LT(std::chrono::steady_clock::now() - woke, 5'000ms);
  stop_task();
  headless().set_now_millis(T0);
}

TEST_F(Alerts, TheSchedulerStartedBySetupRuns) {
  // The task started here has no stop token, so it keeps running until the process ends; the test
  // only checks that it shows an alert.
  start_scheduler(app());
  ASSERT_EQ(describe(invoke("schedule_items", Json{{"items", Json::array({item_json("a", T0, "t", "Started")})}})),
            "json null");
  EXPECT_TRUE(wait_for_notifications(1));
}

}  // namespace
}  // namespace kestrelon_desktop_lib::alert_scheduler
