/*
 * Keeps an in-memory map of scheduled alerts, keyed by id, that the command handlers and one
 * background task share through AlertSchedulerState. Each editing command reads its argument,
 * changes the map under the state's mutex through edit_schedule, and then signals the shared wake
 * signal so that a sleeping task scans again. The task loops over run_pass: take_due removes the
 * due items under the lock, they are shown after it is released, and the loop either scans again
 * at once, sleeps for a capped time or waits for a wake-up. A system-wake observer signals the
 * same wake signal. The JSON readers at the end turn command arguments into SendOptions and
 * ScheduleItem records.
 */
#include "alert_scheduler.hpp"

#include <algorithm>
#include <array>
#include <iterator>
#include <stop_token>
#include <utility>

#include "shell/format.hpp"
#include "shell/log.hpp"
#include "shell/services.hpp"
#include "shell/system_wake.hpp"

namespace kestrelon_desktop_lib::alert_scheduler {
namespace {

using std::chrono::milliseconds;

constexpr std::string_view LOG_TARGET = "kestrelon_desktop_lib::alert_scheduler";

// Reached only when a command comes before setup_app has registered the schedule.
constexpr std::string_view NOT_READY = "the alert schedule is not ready yet";

// Null when AlertSchedulerState was never registered on the app; each caller in this file checks
// for that before using it.
std::shared_ptr<AlertSchedulerState> state_of(const shell::ShellHandle& app) {
  return shell::managed_state<AlertSchedulerState>(app);
}

// Runs `edit` on the map under the lock, then wakes the task with the lock released.
template <class Edit>
shell::Reply edit_schedule(const shell::CommandCall& call, Edit edit) {
  auto state = state_of(call.handle());
  // A missing state rejects the call before any edit or wake-up happens.
  if (!state) return shell::Rejection{std::string(NOT_READY)};
  {
    std::lock_guard lock(state->scheduled_items_mutex);
    edit(state->scheduled_items);
  }
  // The wake-up is sent only after the lock scope has closed, so the woken task can take the lock
  // at once. It is sent even when the edit changed nothing, such as an empty array or an unknown
  // id.
  shell::notify_wake(*state->scheduler_wake);
  return nullptr;
}

}  // namespace

void fire_options(const shell::ShellHandle& app, const SendOptions& options) {
  // Nothing to do about a notification that cannot be shown: the alert has left the schedule either way.
  (void)shell::show_notification(app, options.title, options.body, options.icon, std::string(NOTIFICATION_SOUND));
}

// ---- the commands ---------------------------------------------------------------------------------------------

shell::Reply send_now(const shell::CommandCall& call) {
  auto options = shell::read_command_arg<SendOptions>(call, "options");
  if (!options) return shell::Rejection{options.error()};
  // Unlike the edits, this neither touches the schedule nor wakes the task.
  fire_options(call.handle(), *options);
  return nullptr;
}

shell::Reply schedule_item(const shell::CommandCall& call) {
  auto item = shell::read_command_arg<ScheduleItem>(call, "item");
  if (!item) return shell::Rejection{item.error()};
  return edit_schedule(call, [&](ScheduledItems& items) { items.insert_or_assign(item->id, std::move(*item)); });
}

shell::Reply schedule_items(const shell::CommandCall& call) {
  // The whole array is read before anything is inserted: one bad element rejects all of it.
  auto read = shell::read_command_arg<std::vector<ScheduleItem>>(call, "items");
  if (!read) return shell::Rejection{read.error()};
  return edit_schedule(call, [&](ScheduledItems& items) {
    // Items go in array order, so for a repeated id the later element replaces the earlier one.
    for (auto& item : *read) items.insert_or_assign(item.id, std::move(item));
  });
}

shell::Reply cancel_item(const shell::CommandCall& call) {
  auto id = shell::read_command_arg<std::string>(call, "id");
  if (!id) return shell::Rejection{id.error()};
  // Erasing an id that is not present changes nothing, but the task is still woken.
  return edit_schedule(call, [&](ScheduledItems& items) { items.erase(*id); });
}

shell::Reply cancel_type(const shell::CommandCall& call) {
  auto type = shell::read_command_arg<std::string>(call, "type");
  if (!type) return shell::Rejection{type.error()};
  return edit_schedule(call, [&](ScheduledItems& items) {
    // The match is exact string equality: case and trailing spaces count, and no prefix matches.
    std::erase_if(items, [&](const auto& entry) { return entry.second.type == *type; });
  });
}

shell::Reply clear_all(const shell::CommandCall& call) {
  return edit_schedule(call, [](ScheduledItems& items) { items.clear(); });
}

void insert_items(AlertSchedulerState& state, std::vector<ScheduleItem> items) {
  {
    std::lock_guard lock(state.scheduled_items_mutex);
    for (auto& item : items) state.scheduled_items.insert_or_assign(item.id, std::move(item));
  }
  shell::notify_wake(*state.scheduler_wake);
}

// ---- the scheduler task ---------------------------------------------------------------------------------------

std::int64_t now_millis(const shell::ShellHandle& app) { return shell::now_millis(app); }

// The rows are ordered by descending `from`, and the first row with remaining >= from gives the
// cap. For example, 90 minutes (5'400'000) fails the 21'600'000 row and passes 3'600'000, so the
// cap is 60'000. Anything under 10'000 falls through to 250 ms.
milliseconds cadence_cap(std::int64_t remaining) {
  struct Row {
    std::int64_t from;
    std::int64_t cap;
  };
  // Farther alerts are checked less often; every sleep is cut to its cap, so a clock change or a sleep of the
  // computer delays an alert by one cap at most.
  static constexpr std::array ROWS{
      Row{21'600'000, 300'000}, Row{3'600'000, 60'000}, Row{300'000, 15'000},
      Row{60'000, 5'000},       Row{10'000, 1'000},
  };
  for (const auto& row : ROWS)
    if (remaining >= row.from) return milliseconds(row.cap);
  return milliseconds(250);
}

milliseconds sleep_before(std::int64_t remaining) {
  // The sleep is the smaller of the cap and the remaining time, with the remaining time clamped at
  // zero. Remaining 100 gives min(250, 100) = 100; remaining 20'000 gives min(1'000, 20'000) =
  // 1'000; remaining -5 gives 0.
  return std::min(cadence_cap(remaining), milliseconds(std::max<std::int64_t>(remaining, 0)));
}

DueItems take_due(ScheduledItems& items, std::int64_t now) {
  DueItems found;
  // Iterates by hand because erase returns the next iterator, which keeps the walk valid while
  // items are removed.
  for (auto entry = items.begin(); entry != items.end();) {
    // An item whose time equals `now` counts as due, and so does any time in the past, negative
    // ones included.
    if (entry->second.when_ms <= now) {
      found.due.push_back(std::move(entry->second));
      entry = items.erase(entry);
    } else {
      // `next` holds the minimum when_ms among the items that stay.
      if (!found.next || entry->second.when_ms < *found.next) found.next = entry->second.when_ms;
      ++entry;
    }
  }
  return found;
}

NextPass run_pass(const shell::ShellHandle& app) {
  auto state = state_of(app);
  if (!state) return {};
  DueItems found;
  {
    std::lock_guard lock(state->scheduled_items_mutex);
    // The clock is read once per scan, while the lock is held.
    found = take_due(state->scheduled_items, alert_scheduler::now_millis(app));
  }
  if (!found.due.empty()) {
    // The notifications are shown with the lock released, so commands arriving meanwhile are not
    // blocked behind them.
    for (const auto& item : found.due) fire_options(app, item.options);
    // Whatever fell due or was added while these were shown is found by the next pass.
    return {.when = NextPass::When::AtOnce};
  }
  // With an empty schedule the task has nothing to time, so only a command or a system wake starts
  // the next pass.
  if (!found.next) return {.when = NextPass::When::OnWake};
  // The clock is read again: showing nothing took time too, and the scan's reading may be stale.
  return {.when = NextPass::When::AfterSleep, .sleep = sleep_before(*found.next - alert_scheduler::now_millis(app))};
}

void run_scheduler(const shell::ShellHandle& app, std::shared_ptr<shell::WakeSignal> wake, std::stop_token stop) {
  // Signals the wake signal when a stop is requested, so a task blocked in wait_for_wake returns
  // and sees the stop. With the default token this never runs.
  std::stop_callback on_stop(stop, [&wake] { shell::notify_wake(*wake); });
  while (!stop.stop_requested()) {
    const NextPass next = run_pass(app);
    switch (next.when) {
      case NextPass::When::AtOnce: break;
      // A notify before the sleep ends cuts the sleep short.
      case NextPass::When::AfterSleep: shell::wait_for_wake(*wake, next.sleep); break;
      case NextPass::When::OnWake: shell::wait_for_wake(*wake, std::nullopt); break;
    }
  }
}

void wake_on_system_wake(const shell::ShellHandle& app, std::shared_ptr<shell::WakeSignal> wake) {
  // The callback holds its own share of the wake signal.
  auto observed = shell::observe_system_wake(app, [wake = std::move(wake)] { shell::notify_wake(*wake); });
  // A failed registration is only logged at Info level; the task still runs, and the caps bound
  // the delay.
  if (!observed)
    shell::log_message(shell::LogLevel::Info, LOG_TARGET,
                       shell::format("alerts due during sleep show within one check after waking: {}",
                                     observed.error().to_string()));
}

void start_scheduler(const shell::ShellHandle& app) {
  auto state = state_of(app);
  if (!state) return;
  wake_on_system_wake(app, state->scheduler_wake);
  // Nobody joins, stops or restarts the task: it runs until the process ends.
  shell::start_background_task([app, wake = state->scheduler_wake] { run_scheduler(app, wake); });
}

}  // namespace kestrelon_desktop_lib::alert_scheduler

// ---- reading the records ----------------------------------------------------------------------------------------

namespace alert = kestrelon_desktop_lib::alert_scheduler;

// RecordFields::open is given the field names in order, so that both an object and a positional
// array can be read. Fields are read in that order, and the first error is passed back unchanged;
// body and icon may be absent or null.
std::expected<alert::SendOptions, std::string> shell::JsonReader<alert::SendOptions>::read(const Json& value) {
  auto fields = RecordFields::open(value, "SendOptions", {"title", "body", "icon"});
  if (!fields) return std::unexpected(fields.error());
  auto title = fields->read<std::string>("title");
  if (!title) return std::unexpected(title.error());
  auto body = fields->read<std::optional<std::string>>("body");
  if (!body) return std::unexpected(body.error());
  auto icon = fields->read<std::optional<std::string>>("icon");
  if (!icon) return std::unexpected(icon.error());
  return alert::SendOptions{std::move(*title), std::move(*body), std::move(*icon)};
}

std::expected<alert::ScheduleItem, std::string> shell::JsonReader<alert::ScheduleItem>::read(const Json& value) {
  // Follows the same pattern; "options" is read through the SendOptions reader, so its errors
  // surface here as they are.
  auto fields = RecordFields::open(value, "ScheduleItem", {"id", "whenMs", "type", "options"});
  if (!fields) return std::unexpected(fields.error());
  auto id = fields->read<std::string>("id");
  if (!id) return std::unexpected(id.error());
  auto when = fields->read<std::int64_t>("whenMs");
  if (!when) return std::unexpected(when.error());
  auto type = fields->read<std::string>("type");
  if (!type) return std::unexpected(type.error());
  auto options = fields->read<alert::SendOptions>("options");
  if (!options) return std::unexpected(options.error());
  return alert::ScheduleItem{std::move(*id), *when, std::move(*type), std::move(*options)};
}
