#pragma once
// The menu-bar agenda: what the web application sends (`set_tray_agenda`), the background updater that turns
// it into the item's title and menu rows once a minute, and the item's installation.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "shell/app.hpp"
#include "shell/command.hpp"
#include "shell/json.hpp"
#include "shell/json_reader.hpp"
#include "shell/threads.hpp"

namespace kestrelon_desktop_lib::tray {

inline constexpr std::string_view LOG_TARGET = "kestrelon_desktop_lib::tray";

// What one agenda may hold. Far above any real day, low enough that a runaway page cannot make the updater or
// the menu take the machine down.
inline constexpr std::size_t MAX_EVENTS = 100'000;
inline constexpr std::size_t MAX_TEXT_BYTES = 64 * 1024;  // any one text: a title, a label, a link, a template
inline constexpr std::size_t MAX_ICONS = 10'000;
inline constexpr std::size_t MAX_ICON_BYTES = 1024 * 1024;        // one encoded image
inline constexpr std::size_t MAX_ALL_ICON_BYTES = 64 * 1024 * 1024;  // all of them together

// One agenda entry as the web application sends it.
struct TrayEvent {
  std::string id;
  std::string title;
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;
  bool is_all_day = false;
  std::string start_label;
  std::optional<std::string> call_url;  // any string, even an empty one, is a link
  std::string icon;
  friend bool operator==(const TrayEvent&, const TrayEvent&) = default;
};

// The texts and templates of the menu-bar agenda, in English until the web application sends its own.
struct MenuStrings {
  std::string today = "Today";
  std::string tomorrow = "Tomorrow";
  std::string no_more_events_today = "No more events today";
  std::string all_day = "All day";
  std::string now = "Now";
  std::string no_title = "(No title)";
  std::string join_call = "Join Call";
  std::string show_in_kestrelon = "Show in Kestrelon";
  std::string open_kestrelon = "Open Kestrelon";
  std::string new_event = "New Event\u2026";
  std::string show_event_title = "Show Event Title";
  std::string quit_kestrelon = "Quit Kestrelon";
  std::string starts_in = "{title} in {duration}";
  std::string starts_now = "{title} now";
  std::string time_left = "{title} \u00b7 {duration} left";
  std::string minutes = "{minutes}m";
  std::string hours = "{hours}h";
  std::string hours_minutes = "{hours}h {minutes}m";
  friend bool operator==(const MenuStrings&, const MenuStrings&) = default;
};

// The encoded image of an icon, shared by the agenda and every row that shows it.
using IconBytes = std::shared_ptr<const std::vector<std::uint8_t>>;
using IconMap = std::map<std::string, IconBytes, std::less<>>;

// The whole agenda as last sent; replaced whole, never edited.
struct Agenda {
  std::vector<TrayEvent> events;
  IconMap icons;
  std::int64_t tomorrow_start_ms = std::numeric_limits<std::int64_t>::max();
  MenuStrings strings;
};

// The agenda the menu bar shows and the updater's wake-up. The agenda is immutable once stored: readers copy
// the pointer under the lock and work outside it, so a large agenda never holds up the main thread.
struct TrayAgenda {
  std::mutex agenda_lock;
  std::shared_ptr<const Agenda> agenda = std::make_shared<const Agenda>();
  shell::WakeSignal agenda_changed;

  std::shared_ptr<const Agenda> current();
  // Stores `next`; what it replaces is released after the lock (and by the last reader, if one holds it).
  void replace(std::shared_ptr<const Agenda> next);
};

// One event row of the menu.
struct Row {
  std::string id;
  std::string label;
  std::string title;
  IconBytes icon_bytes;
  bool joinable = false;
  friend bool operator==(const Row& a, const Row& b);
};

struct MenuRows {
  std::vector<Row> today_rows;
  std::vector<Row> tomorrow_rows;  // empty whenever today_rows is not
  MenuStrings strings;
  friend bool operator==(const MenuRows&, const MenuRows&) = default;
};

// What one updater pass hands to the main thread. No title: an empty title. No rows: the menu stays as it is.
struct MenuUpdate {
  std::optional<std::string> title;
  // Shared with the updater's memory of what is drawn, so a large agenda's rows are built once and never copied.
  std::shared_ptr<const MenuRows> rows;
};

// ---- set_tray_agenda ------------------------------------------------------------------------------------------

// The agenda that a call's arguments describe, or the rejection text for the first argument that does not
// read or is beyond the bounds above.
std::expected<Agenda, std::string> read_agenda(const shell::CommandCall& call);

// The command body: stores the agenda and wakes the updater; a rejected call stores nothing.
shell::Reply set_tray_agenda(const shell::CommandCall& call);

// ---- the updater's computations (pure: no clock, no lock, no thread) --------------------------------------------

// The events that have not ended (pointing into `events`), sorted: all-day events first, then by start, ties in
// agenda order.
std::vector<const TrayEvent*> remaining(std::span<const TrayEvent> events, std::int64_t now);

// The menu-bar text for the first fitting remaining event, or none.
std::optional<std::string> next_event_title(std::span<const TrayEvent* const> remaining, std::int64_t now,
                                            const MenuStrings& strings);

// The title trimmed of Unicode white space and shortened to 24 characters ("…" included); `no_title` when blank.
std::string display_title(std::string_view title, std::string_view no_title);

// The text without Unicode White_Space at either end.
std::string trim_white_space(std::string_view text);

std::vector<Row> rows(std::span<const TrayEvent* const> events, std::int64_t now, const MenuStrings& strings,
                      const IconMap& icons);

// One pass over a copy of the agenda at `now`. `title_shown` is asked only when there is a text. `last_rows`
// is the previous pass's rows (none: the empty menu that install draws); it becomes this pass's.
MenuUpdate updater_pass(const Agenda& agenda, std::int64_t now, const std::function<bool()>& title_shown,
                        std::shared_ptr<const MenuRows>& last_rows);

// The time a pass computes with. A pass that the minute's time-out started counts as the whole minute it waited
// for (`minute`) when the clock reads within a second of it; otherwise, and for a woken pass, the clock as read.
std::int64_t pass_time(std::int64_t clock, std::optional<std::int64_t> minute);

// How long to wait after a pass: to the next whole minute after both the clock and the pass's time (1 ms to
// one minute).
std::chrono::milliseconds wait_to_next_minute(std::int64_t clock, std::int64_t pass_now);

// The updater itself: passes until the process ends. Started once by install.
void run_updater(const shell::ShellHandle& app);

// ---- the item --------------------------------------------------------------------------------------------------

// Registers the agenda, builds the menu-bar item and its first menu and starts the updater. Main thread only.
void install(const shell::ShellHandle& app);

// Writes one pass's result into the item. Main thread only.
void apply_update(const shell::ShellHandle& app, const MenuUpdate& update);

// Shows or hides the item and remembers the choice.
void toggle_shown(const shell::ShellHandle& app);

}  // namespace kestrelon_desktop_lib::tray

template <>
struct shell::JsonReader<kestrelon_desktop_lib::tray::TrayEvent, void> {
  static std::expected<kestrelon_desktop_lib::tray::TrayEvent, std::string> read(const Json& value);
};

template <>
struct shell::JsonReader<kestrelon_desktop_lib::tray::MenuStrings, void> {
  static std::expected<kestrelon_desktop_lib::tray::MenuStrings, std::string> read(const Json& value);
};
