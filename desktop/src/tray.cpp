#include "tray.hpp"

#include <algorithm>
#include <utility>

#include "shell/app_menu.hpp"
#include "shell/format.hpp"
#include "shell/error.hpp"
#include "shell/log.hpp"
#include "status_item.hpp"

namespace kestrelon_desktop_lib::tray {
namespace {

constexpr std::int64_t MINUTE_MS = 60'000;
constexpr std::int64_t INT64_MAX_MS = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t INT64_MIN_MS = std::numeric_limits<std::int64_t>::min();
constexpr std::size_t TITLE_CHARACTERS = 24;
// How far from the minute it waited for a timed pass may read the clock and still count as that minute.
constexpr std::int64_t ON_TIME_MS = 1'000;

// a − b, held at the ends of the 64-bit range instead of overflowing. Every comparison below is against a
// bound far inside the range, so a held difference gives the same answer as the exact one.
std::int64_t difference(std::int64_t a, std::int64_t b) {
  const __int128 exact = static_cast<__int128>(a) - b;
  if (exact > INT64_MAX_MS) return INT64_MAX_MS;
  if (exact < INT64_MIN_MS) return INT64_MIN_MS;
  return static_cast<std::int64_t>(exact);
}

std::int64_t sum(std::int64_t a, std::int64_t b) {
  const __int128 exact = static_cast<__int128>(a) + b;
  return exact > INT64_MAX_MS ? INT64_MAX_MS : exact < INT64_MIN_MS ? INT64_MIN_MS : static_cast<std::int64_t>(exact);
}

// ---- UTF-8 ------------------------------------------------------------------------------------------------------

// The scalar value at `at` and its length in bytes. A byte that does not start a well-formed sequence counts as
// one character of its own (texts from the page are valid UTF-8; this only keeps a bad one from misleading us).
std::pair<char32_t, std::size_t> decode(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  if (lead < 0x80) return {lead, 1};
  std::size_t length = lead >= 0xF0 && lead <= 0xF4 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 && lead < 0xE0 ? 2 : 0;
  if (length == 0 || at + length > text.size()) return {0xFFFD, 1};
  char32_t value = lead & (0xFF >> (length + 1));
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) return {0xFFFD, 1};
    value = (value << 6) | (byte(at + i) & 0x3F);
  }
  const bool overlong = (length == 3 && value < 0x800) || (length == 4 && value < 0x10000);
  if (overlong || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return {0xFFFD, 1};
  return {value, length};
}

// Unicode's White_Space property.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim_end(std::string_view text) {
  // Read backwards, so a long title costs only its trailing white space. A valid sequence never hides a lead
  // byte, so the character a backward step finds is the one a forward walk would decode there.
  std::size_t end = text.size();
  while (end > 0) {
    std::size_t start = end - 1;
    while (start > 0 && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    const auto [c, length] = decode(text, start);
    // A last byte that no sequence ending here explains stands alone: U+FFFD, which is not white space.
    if (start + length != end || !is_white_space(c)) break;
    end = start;
  }
  return text.substr(0, end);
}

std::string_view trim(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    auto [c, length] = decode(text, start);
    if (!is_white_space(c)) break;
    start += length;
  }
  return trim_end(text.substr(start));
}

// The largest prefix of at most `limit` bytes that does not cut a character.
std::string_view utf8_prefix(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text;
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

// Every `placeholder` in `text` replaced by `value`, in one sweep. The result stops at MAX_TEXT_BYTES: a
// template full of placeholders must not multiply into an unbounded text.
std::string replace_all(std::string_view text, std::string_view placeholder, std::string_view value) {
  std::string out;
  std::size_t from = 0;
  while (out.size() < MAX_TEXT_BYTES) {
    const auto found = text.find(placeholder, from);
    out.append(text.substr(from, found == std::string_view::npos ? std::string_view::npos : found - from));
    if (found == std::string_view::npos) break;
    out.append(value.substr(0, std::min(value.size(), MAX_TEXT_BYTES + 1 - std::min(out.size(), MAX_TEXT_BYTES))));
    from = found + placeholder.size();
  }
  if (out.size() > MAX_TEXT_BYTES) out.resize(utf8_prefix(out, MAX_TEXT_BYTES).size());
  return out;
}

// The duration as text, in minutes and hours, a started minute counting whole.
std::string duration_text(std::int64_t duration, const MenuStrings& strings) {
  const std::int64_t minutes =
      static_cast<std::int64_t>((static_cast<__int128>(duration) + (MINUTE_MS - 1)) / MINUTE_MS);
  const std::int64_t hours = minutes / 60;
  const std::int64_t rest = minutes % 60;
  const std::string& unit = hours == 0 ? strings.minutes : rest == 0 ? strings.hours : strings.hours_minutes;
  return replace_all(replace_all(unit, "{hours}", std::to_string(hours)), "{minutes}", std::to_string(rest));
}

// ---- reading the agenda -------------------------------------------------------------------------------------------

std::string invalid_args(std::string_view key, std::string_view cause) {
  return shell::format("invalid args `{}` for command `set_tray_agenda`: {}", key, cause);
}

std::optional<std::string> oversized_text(std::string_view what, std::string_view text) {
  if (text.size() <= MAX_TEXT_BYTES) return std::nullopt;
  return shell::format("{} is longer than {} bytes", what, MAX_TEXT_BYTES);
}

std::optional<std::string> check_events(const std::vector<TrayEvent>& events) {
  if (events.size() > MAX_EVENTS) return shell::format("more than {} events", MAX_EVENTS);
  for (const auto& event : events) {
    for (auto [what, text] : {std::pair<std::string_view, std::string_view>{"an event's id", event.id},
                              {"an event's title", event.title},
                              {"an event's startLabel", event.start_label},
                              {"an event's icon", event.icon}}) {
      if (auto error = oversized_text(what, text)) return error;
    }
    if (event.call_url)
      if (auto error = oversized_text("an event's callUrl", *event.call_url)) return error;
  }
  return std::nullopt;
}

std::optional<std::string> check_icons(const std::map<std::string, std::vector<std::uint8_t>>& icons) {
  if (icons.size() > MAX_ICONS) return shell::format("more than {} icons", MAX_ICONS);
  std::size_t total = 0;
  for (const auto& [name, bytes] : icons) {
    if (auto error = oversized_text("an icon's name", name)) return error;
    if (bytes.size() > MAX_ICON_BYTES) return shell::format("the icon {} is larger than {} bytes", name, MAX_ICON_BYTES);
    total += bytes.size();
  }
  if (total > MAX_ALL_ICON_BYTES) return shell::format("the icons are larger than {} bytes together", MAX_ALL_ICON_BYTES);
  return std::nullopt;
}

template <class F>
void for_each_string(const MenuStrings& strings, F&& f) {
  for (const std::string* text :
       {&strings.today, &strings.tomorrow, &strings.no_more_events_today, &strings.all_day, &strings.now,
        &strings.no_title, &strings.join_call, &strings.show_in_kestrelon, &strings.open_kestrelon,
        &strings.new_event, &strings.show_event_title, &strings.quit_kestrelon, &strings.starts_in,
        &strings.starts_now, &strings.time_left, &strings.minutes, &strings.hours, &strings.hours_minutes})
    f(*text);
}

}  // namespace

std::string trim_white_space(std::string_view text) { return std::string(trim(text)); }

// ---- TrayAgenda ---------------------------------------------------------------------------------------------------

std::shared_ptr<const Agenda> TrayAgenda::current() {
  std::lock_guard lock(agenda_lock);
  return agenda;
}

void TrayAgenda::replace(std::shared_ptr<const Agenda> next) {
  {
    std::lock_guard lock(agenda_lock);
    agenda.swap(next);
  }
  // `next` now holds the replaced agenda: it is freed here, outside the lock.
}

bool operator==(const Row& a, const Row& b) {
  const bool same_icon = a.icon_bytes == b.icon_bytes ||
                         (a.icon_bytes && b.icon_bytes && *a.icon_bytes == *b.icon_bytes);
  return same_icon && a.id == b.id && a.label == b.label && a.title == b.title && a.joinable == b.joinable;
}

// ---- set_tray_agenda ----------------------------------------------------------------------------------------------

std::expected<Agenda, std::string> read_agenda(const shell::CommandCall& call) {
  auto events = shell::read_command_arg<std::vector<TrayEvent>>(call, "events");
  if (!events) return std::unexpected(std::move(events.error()));
  if (auto error = check_events(*events)) return std::unexpected(invalid_args("events", *error));

  auto icons = shell::read_command_arg<std::map<std::string, std::vector<std::uint8_t>>>(call, "icons");
  if (!icons) return std::unexpected(std::move(icons.error()));
  if (auto error = check_icons(*icons)) return std::unexpected(invalid_args("icons", *error));

  auto tomorrow_start = shell::read_command_arg<std::int64_t>(call, "tomorrowStartMs");
  if (!tomorrow_start) return std::unexpected(std::move(tomorrow_start.error()));

  auto strings = shell::read_command_arg<MenuStrings>(call, "strings");
  if (!strings) return std::unexpected(std::move(strings.error()));
  std::optional<std::string> oversized;
  for_each_string(*strings, [&](const std::string& text) {
    if (!oversized) oversized = oversized_text("a text of the menu", text);
  });
  if (oversized) return std::unexpected(invalid_args("strings", *oversized));

  Agenda agenda;
  agenda.events = std::move(*events);
  for (auto& [name, bytes] : *icons)
    agenda.icons.emplace(name, std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes)));
  agenda.tomorrow_start_ms = *tomorrow_start;
  agenda.strings = std::move(*strings);
  return agenda;
}

shell::Reply set_tray_agenda(const shell::CommandCall& call) {
  auto agenda = read_agenda(call);
  if (!agenda) return shell::Rejection{std::move(agenda.error())};
  auto state = shell::managed_state<TrayAgenda>(call.handle());
  if (!state) return shell::Rejection{"the menu bar agenda is not available"};
  // Built before the lock is taken; the lock covers only the swap.
  state->replace(std::make_shared<const Agenda>(std::move(*agenda)));
  shell::notify_wake(state->agenda_changed);
  return shell::Json();
}

// ---- the updater's computations -----------------------------------------------------------------------------------

std::vector<const TrayEvent*> remaining(std::span<const TrayEvent> events, std::int64_t now) {
  std::vector<const TrayEvent*> kept;
  kept.reserve(events.size());
  for (const auto& event : events)
    if (event.end_ms > now) kept.push_back(&event);
  std::ranges::stable_sort(kept, [](const TrayEvent* a, const TrayEvent* b) {
    if (a->is_all_day != b->is_all_day) return a->is_all_day;
    return a->start_ms < b->start_ms;
  });
  return kept;
}

std::optional<std::string> next_event_title(std::span<const TrayEvent* const> remaining, std::int64_t now,
                                            const MenuStrings& strings) {
  const auto first = [&](auto&& fits) -> const TrayEvent* {
    for (const TrayEvent* event : remaining)
      if (!event->is_all_day && fits(difference(event->start_ms, now))) return event;
    return nullptr;
  };
  const TrayEvent* chosen = first([](std::int64_t d) { return d > 0 && d <= 15 * MINUTE_MS; });
  if (chosen == nullptr) chosen = first([](std::int64_t d) { return d <= 0; });
  if (chosen == nullptr) chosen = first([](std::int64_t d) { return d > 0 && d <= 60 * MINUTE_MS; });
  if (chosen == nullptr) return std::nullopt;

  const std::int64_t d = difference(chosen->start_ms, now);
  const std::string title = display_title(chosen->title, strings.no_title);
  const std::string* template_text = &strings.starts_now;
  std::int64_t duration = 0;
  if (d <= 0) {
    template_text = &strings.time_left;
    duration = difference(chosen->end_ms, now);
  } else if (d >= MINUTE_MS) {
    template_text = &strings.starts_in;
    duration = d;
  }
  return replace_all(replace_all(*template_text, "{duration}", duration_text(duration, strings)), "{title}", title);
}

std::string display_title(std::string_view title, std::string_view no_title) {
  const std::string_view trimmed = trim(title);
  if (trimmed.empty()) return std::string(no_title);
  std::size_t characters = 0;
  std::size_t prefix_end = 0;  // the end of the first TITLE_CHARACTERS - 1 characters
  for (std::size_t at = 0; at < trimmed.size();) {
    at += decode(trimmed, at).second;
    ++characters;
    if (characters == TITLE_CHARACTERS - 1) prefix_end = at;
    if (characters > TITLE_CHARACTERS) break;
  }
  if (characters <= TITLE_CHARACTERS) return std::string(trimmed);
  std::string shortened(trim_end(trimmed.substr(0, prefix_end)));
  shortened.append("\u2026");
  return shortened;
}

std::vector<Row> rows(std::span<const TrayEvent* const> events, std::int64_t now, const MenuStrings& strings,
                      const IconMap& icons) {
  std::vector<Row> result;
  result.reserve(events.size());
  for (const TrayEvent* pointer : events) {
    const TrayEvent& event = *pointer;
    Row row;
    row.id = event.id;
    row.label = event.is_all_day ? strings.all_day : event.start_ms <= now ? strings.now : event.start_label;
    row.title = display_title(event.title, strings.no_title);
    if (auto icon = icons.find(event.icon); icon != icons.end()) row.icon_bytes = icon->second;
    row.joinable = !event.is_all_day && difference(event.start_ms, now) <= 10 * MINUTE_MS && event.call_url;
    result.push_back(std::move(row));
  }
  return result;
}

MenuUpdate updater_pass(const Agenda& agenda, std::int64_t now, const std::function<bool()>& title_shown,
                        std::shared_ptr<const MenuRows>& last_rows) {
  std::vector<const TrayEvent*> left = remaining(agenda.events, now);
  MenuUpdate update;
  if (auto text = next_event_title(left, now, agenda.strings); text && title_shown()) update.title = " " + *text;

  const std::int64_t boundary = now < agenda.tomorrow_start_ms ? agenda.tomorrow_start_ms : INT64_MAX_MS;
  // The sorted order holds within each part.
  const auto split =
      std::ranges::stable_partition(left, [&](const TrayEvent* event) { return event->start_ms < boundary; });
  const std::span<const TrayEvent* const> today(left.begin(), split.begin());
  const std::span<const TrayEvent* const> tomorrow(split.begin(), split.end());

  auto next = std::make_shared<MenuRows>();
  next->today_rows = rows(today, now, agenda.strings, agenda.icons);
  if (next->today_rows.empty()) next->tomorrow_rows = rows(tomorrow, now, agenda.strings, agenda.icons);
  next->strings = agenda.strings;
  // Built here, not kept in a static: the updater thread may still run while the process's statics are destroyed.
  const bool changed = last_rows ? !(*next == *last_rows) : !(*next == MenuRows{});
  if (changed) update.rows = next;
  last_rows = std::move(next);
  return update;
}

std::int64_t pass_time(std::int64_t clock, std::optional<std::int64_t> minute) {
  // The timer runs on another clock than the wall clock, so the two differ by a little at the end of a wait:
  // the pass still counts as the minute it waited for. Further off, the wall clock was set or stepped during
  // the wait (or the machine slept), and only the clock as read tells the time.
  if (!minute) return clock;
  const std::int64_t off = difference(clock, *minute);
  return off >= -ON_TIME_MS && off <= ON_TIME_MS ? *minute : clock;
}

std::chrono::milliseconds wait_to_next_minute(std::int64_t clock, std::int64_t pass_now) {
  const std::int64_t from = std::max(clock, pass_now);
  const std::int64_t into_minute = ((from % MINUTE_MS) + MINUTE_MS) % MINUTE_MS;
  return std::chrono::milliseconds(MINUTE_MS - into_minute);
}

void run_updater(const shell::ShellHandle& app) {
  auto state = shell::managed_state<TrayAgenda>(app);
  if (!state) return;
  std::shared_ptr<const MenuRows> last_rows;  // none: what install drew
  std::optional<std::int64_t> minute;  // the minute the last wait ran to, when it ran out
  for (;;) {
    const std::int64_t clock = std::max<std::int64_t>(shell::now_millis(app), 0);
    const std::int64_t now = pass_time(clock, minute);
    MenuUpdate update;
    {
      const std::shared_ptr<const Agenda> agenda = state->current();
      update = updater_pass(*agenda, now, [&] { return status_item::is_title_shown(app); }, last_rows);
    }
    auto posted = shell::post_to_main_thread(app, [app, update = std::move(update)] { apply_update(app, update); });
    if (!posted) {
      shell::log_message(shell::LogLevel::Error, LOG_TARGET,
                         shell::format("Failed to update the menu bar item: {}", posted.error().to_string()));
      // Posting fails only once the event loop has ended: nobody is left to show the item to.
      return;
    }
    const auto wait = wait_to_next_minute(clock, now);
    const bool woken = shell::wait_for_wake(state->agenda_changed, wait);
    minute = woken ? std::nullopt : std::optional(sum(std::max(clock, now), wait.count()));
  }
}


// ---- the item ---------------------------------------------------------------------------------------------------

void install(const shell::ShellHandle& app) {
  if (!shell::in_main_thread(app)) {
    shell::log_message(shell::LogLevel::Error, LOG_TARGET, "The menu bar item was not installed off the main thread");
    return;
  }
  shell::register_managed_state<TrayAgenda>(app);  // an agenda registered earlier is kept
  status_item::install(app);
  shell::start_background_task([app] { run_updater(app); });
}

void apply_update(const shell::ShellHandle& app, const MenuUpdate& update) {
  if (!shell::in_main_thread(app)) shell::fatal("not on the main thread");
  auto& status = status_item::STATUS_ITEM;
  if (!status) return;
  (void)status->status_bar_item.set_title(shell::AttributedText{update.title.value_or(std::string())});
  (void)status->status_bar_item.set_accessibility_label(status_item::accessibility_label(update.title));
  if (update.rows) status_item::fill_menu(app, *status, *update.rows);
}

void toggle_shown(const shell::ShellHandle& app) {
  const bool shown = !status_item::is_shown(app);
  status_item::store_shown(app, shown);
  if (auto& status = status_item::STATUS_ITEM) (void)status->status_bar_item.set_visible(shown);
  if (auto emitted = shell::emit_event(app, "menu-bar-visibility-changed", shell::Json(shown)); !emitted)
    shell::log_message(shell::LogLevel::Error, LOG_TARGET,
                       shell::format("Failed to emit {} event: {}", "menu-bar-visibility-changed",
                                     emitted.error().to_string()));
  // Without an application menu, or without the check item in it, there is no mark to set.
  (void)shell::set_menu_item_checked(app, "show-in-menu-bar", shown);
}

}  // namespace kestrelon_desktop_lib::tray

// ---- JSON forms ---------------------------------------------------------------------------------------------------

using kestrelon_desktop_lib::tray::MenuStrings;
using kestrelon_desktop_lib::tray::TrayEvent;

std::expected<TrayEvent, std::string> shell::JsonReader<TrayEvent, void>::read(const Json& value) {
  auto fields = RecordFields::open(value, "TrayEvent",
                                   {"id", "title", "startMs", "endMs", "isAllDay", "startLabel", "callUrl", "icon"});
  if (!fields) return std::unexpected(std::move(fields.error()));
  TrayEvent event;
  std::string error;
  const auto take = [&](auto& field, std::string_view key) {
    if (!error.empty()) return;
    auto read = fields->read<std::remove_reference_t<decltype(field)>>(key);
    if (read) field = std::move(*read);
    else error = std::move(read.error());
  };
  take(event.id, "id");
  take(event.title, "title");
  take(event.start_ms, "startMs");
  take(event.end_ms, "endMs");
  take(event.is_all_day, "isAllDay");
  take(event.start_label, "startLabel");
  take(event.call_url, "callUrl");
  take(event.icon, "icon");
  if (!error.empty()) return std::unexpected(std::move(error));
  return event;
}

std::expected<MenuStrings, std::string> shell::JsonReader<MenuStrings, void>::read(const Json& value) {
  auto fields = RecordFields::open(
      value, "MenuStrings",
      {"today", "tomorrow", "noMoreEventsToday", "allDay", "now", "noTitle", "joinCall", "showInKestrelon",
       "openKestrelon", "newEvent", "showEventTitle", "quitKestrelon", "startsIn", "startsNow", "timeLeft",
       "minutes", "hours", "hoursMinutes"});
  if (!fields) return std::unexpected(std::move(fields.error()));
  MenuStrings strings;
  std::string error;
  const auto take = [&](std::string& field, std::string_view key) {
    if (!error.empty()) return;
    auto read = fields->read<std::string>(key);
    if (read) field = std::move(*read);
    else error = std::move(read.error());
  };
  take(strings.today, "today");
  take(strings.tomorrow, "tomorrow");
  take(strings.no_more_events_today, "noMoreEventsToday");
  take(strings.all_day, "allDay");
  take(strings.now, "now");
  take(strings.no_title, "noTitle");
  take(strings.join_call, "joinCall");
  take(strings.show_in_kestrelon, "showInKestrelon");
  take(strings.open_kestrelon, "openKestrelon");
  take(strings.new_event, "newEvent");
  take(strings.show_event_title, "showEventTitle");
  take(strings.quit_kestrelon, "quitKestrelon");
  take(strings.starts_in, "startsIn");
  take(strings.starts_now, "startsNow");
  take(strings.time_left, "timeLeft");
  take(strings.minutes, "minutes");
  take(strings.hours, "hours");
  take(strings.hours_minutes, "hoursMinutes");
  if (!error.empty()) return std::unexpected(std::move(error));
  return strings;
}
