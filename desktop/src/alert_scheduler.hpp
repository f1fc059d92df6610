#pragma once
// Event alerts: the schedule the web application keeps here, its six commands, and the task that shows each
// alert as a notification once it falls due. The schedule lives in memory only.
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "shell/app.hpp"
#include "shell/command.hpp"
#include "shell/json_reader.hpp"
#include "shell/threads.hpp"

namespace kestrelon_desktop_lib::alert_scheduler {

// What one notification shows.
struct SendOptions {
  std::string title;
  std::optional<std::string> body;
  std::optional<std::string> icon;
  friend bool operator==(const SendOptions&, const SendOptions&) = default;
};

// One scheduled alert. "type" is the web application's own label; only cancel_type looks at it.
struct ScheduleItem {
  std::string id;
  std::int64_t when_ms = 0;  // wall clock, milliseconds since 1970
  std::string type;
  SendOptions options;
  friend bool operator==(const ScheduleItem&, const ScheduleItem&) = default;
};

using ScheduledItems = std::unordered_map<std::string, ScheduleItem>;

struct AlertSchedulerState {
  // Held only while the map is read or edited: never while a notification is shown, the task is woken or
  // anyone waits.
  std::mutex scheduled_items_mutex;
  ScheduledItems scheduled_items;
  std::shared_ptr<shell::WakeSignal> scheduler_wake = std::make_shared<shell::WakeSignal>();
};

inline constexpr std::string_view NOTIFICATION_SOUND = "notification.wav";

// Shows one notification: the title, the body and icon when present, always the alert sound. Whether it could
// be shown is not the caller's concern: the desktop side logs what fails.
void fire_options(const shell::ShellHandle& app, const SendOptions& options);

// ---- the commands ---------------------------------------------------------------------------------------------

// The bodies of the six commands. Each reads its argument (a rejection changes nothing and wakes nobody); the
// five edits change the schedule under its lock, release it and then wake the scheduler task. The reply is null.
shell::Reply send_now(const shell::CommandCall& call);
shell::Reply schedule_item(const shell::CommandCall& call);
shell::Reply schedule_items(const shell::CommandCall& call);
shell::Reply cancel_item(const shell::CommandCall& call);
shell::Reply cancel_type(const shell::CommandCall& call);
shell::Reply clear_all(const shell::CommandCall& call);

// Inserts every item in order, each replacing the one with its id, under one hold of the lock; wakes the task.
void insert_items(AlertSchedulerState& state, std::vector<ScheduleItem> items);

// ---- the scheduler task ---------------------------------------------------------------------------------------

// The wall clock of the application, in milliseconds since 1970 (0 before 1970).
std::int64_t now_millis(const shell::ShellHandle& app);

// The longest single sleep for an alert `remaining` milliseconds away, and the sleep itself (never past it).
std::chrono::milliseconds cadence_cap(std::int64_t remaining);
std::chrono::milliseconds sleep_before(std::int64_t remaining);

// What one scan found: the items it took out (in the map's own order) and the earliest "whenMs" left.
struct DueItems {
  std::vector<ScheduleItem> due;
  std::optional<std::int64_t> next;
};
DueItems take_due(ScheduledItems& items, std::int64_t now);

// How the task goes on after a pass: at once, after a sleep (or an earlier wake-up), or at the next wake-up.
struct NextPass {
  enum class When { AtOnce, AfterSleep, OnWake } when = When::OnWake;
  std::chrono::milliseconds sleep{0};
  friend bool operator==(const NextPass&, const NextPass&) = default;
};

// One pass: due items leave the schedule under the lock and are shown after it is released.
NextPass run_pass(const shell::ShellHandle& app);

// The task: passes until `stop` is requested (never, for the one start_scheduler starts).
void run_scheduler(const shell::ShellHandle& app, std::shared_ptr<shell::WakeSignal> wake, std::stop_token stop = {});

// Wakes the task when the computer wakes from sleep, so an alert that fell due meanwhile shows at once rather than
// up to one cap later. Where the system cannot tell, that is logged and the caps alone catch up.
void wake_on_system_wake(const shell::ShellHandle& app, std::shared_ptr<shell::WakeSignal> wake);

// Starts the task on the async run time, woken also by the system's wake. AlertSchedulerState must be registered.
void start_scheduler(const shell::ShellHandle& app);

}  // namespace kestrelon_desktop_lib::alert_scheduler

// Both records read from an object of named fields or an array of their fields in order.
template <>
struct shell::JsonReader<kestrelon_desktop_lib::alert_scheduler::SendOptions> {
  static std::expected<kestrelon_desktop_lib::alert_scheduler::SendOptions, std::string> read(const Json& value);
};
template <>
struct shell::JsonReader<kestrelon_desktop_lib::alert_scheduler::ScheduleItem> {
  static std::expected<kestrelon_desktop_lib::alert_scheduler::ScheduleItem, std::string> read(const Json& value);
};
