/*
 * Builds and keeps the menu-bar item. `install` creates the native item, routes its menu choices
 * and menu-opening to a target that the callbacks hold only weakly, and listens for system wake.
 * It then fills an empty first menu and keeps the result in the thread-local STATUS_ITEM.
 * `fill_menu` turns today's and tomorrow's rows into entries whose titles line up at one tab stop
 * worked out from measured label widths, and it decodes each shared icon once. The two preferences
 * are read first from a per-app cache of values set this run, guarded by a mutex, then from user
 * defaults, and default to true.
 */
#include "status_item.hpp"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "menu_bar_mark.hpp"
#include "menu_bar_target.hpp"
#include "shell/format.hpp"
#include "shell/log.hpp"
#include "shell/services.hpp"
#include "shell/system_wake.hpp"

namespace kestrelon_desktop_lib::status_item {

// Each thread has its own copy, so only the thread that ran `install` sees the item.
thread_local std::optional<StatusItem> STATUS_ITEM;

namespace {

// The same font both measures labels and draws row titles, so the tab stop fits the drawn text.
const shell::Font MENU_FONT{shell::FontKind::Menu, 0};

// What this run decided, whether or not the user defaults could keep it.
struct MenuBarPreferences {
  std::mutex mutex;
  // An empty optional means nothing was stored this run, so the user default is asked instead.
  std::optional<bool> shown;
  std::optional<bool> title_shown;
};

// Every reader and writer goes through this one shared state, so a value stored this run wins over
// the user defaults.
std::shared_ptr<MenuBarPreferences> preferences(const shell::ShellHandle& app) {
  return shell::managed_state_or_register<MenuBarPreferences>(app);
}

// `held` picks which of the two fields to use. A stored boolean is taken as is, and a number
// counts as true when nonzero (0 gives false, 2.5 gives true). An absent value or any other type
// gives true. What is read from defaults is not cached.
bool read_preference(const shell::ShellHandle& app, std::optional<bool> MenuBarPreferences::*held,
                     std::string_view key) {
  auto prefs = preferences(app);
  {
    std::lock_guard lock(prefs->mutex);
    // The lock is dropped before the user defaults are read, so a slow read does not hold the
    // mutex.
    if (auto value = (*prefs).*held) return *value;
  }
  auto stored = shell::read_user_default(app, key);
  if (!stored) return true;
  if (stored->is_boolean()) return stored->get<bool>();
  if (stored->is_number()) return stored->get<double>() != 0;
  return true;
}

void store_preference(const shell::ShellHandle& app, std::optional<bool> MenuBarPreferences::*held,
                      std::string_view key, bool value) {
  auto prefs = preferences(app);
  {
    std::lock_guard lock(prefs->mutex);
    (*prefs).*held = value;
  }
  // The value is cached before the write, so a failed write still answers for the rest of the run;
  // the failure is only logged.
  if (auto written = shell::write_user_default(app, key, shell::Json(value)); !written)
    shell::log_message(shell::LogLevel::Error, tray::LOG_TARGET,
                       shell::format("Failed to store the preference {}: {}", key, written.error().to_string()));
}

shell::StatusMenuItem section_header(std::string title) {
  shell::StatusMenuItem header;
  header.kind = shell::StatusMenuItem::Kind::SectionHeader;
  header.title = std::move(title);
  return header;
}

shell::StatusMenuItem separator() {
  shell::StatusMenuItem entry;
  entry.kind = shell::StatusMenuItem::Kind::Separator;
  return entry;
}

// The rows of a section that the menu draws.
std::span<const tray::Row> drawn_rows(const std::vector<tray::Row>& rows) {
  // 450 rows draw 300; 5 rows draw all 5.
  return std::span(rows).first(std::min(rows.size(), MAX_SECTION_ROWS));
}

// Stands for the rows of a section past the ones drawn.
shell::StatusMenuItem more_rows() {
  shell::StatusMenuItem more = item(std::string(MORE_ROWS_TITLE));
  more.enabled = false;
  return more;
}

// Rows share their icons' bytes: each distinct icon is decoded once per fill, not once per row.
using DecodedIcons = std::unordered_map<const std::vector<std::uint8_t>*, std::optional<shell::StatusImage>>;

// Icons are keyed by the address of their shared bytes. Rows pointing at the same buffer therefore
// decode once, and a failed decode is kept as an empty optional rather than tried again.
void add_event_rows(const shell::ShellHandle& app, std::vector<shell::StatusMenuItem>& menu,
                    std::span<const tray::Row> rows, const tray::MenuStrings& strings, const shell::Font& font,
                    double stop, DecodedIcons& icons) {
  for (const auto& row : rows) {
    // A joinable row only opens its submenu; the submenu's two items act.
    shell::StatusMenuItem entry = item(row.title, row.joinable ? std::string() : std::string("showEvent:"));
    if (!row.joinable) entry.represented_object = row.id;
    entry.attributed_title = event_title(row, font, stop);
    if (row.icon_bytes) {
      // `try_emplace` inserts an empty slot only the first time an address is seen, and only then
      // does the decode run.
      auto [decoded, fresh] = icons.try_emplace(row.icon_bytes.get());
      if (fresh) decoded->second = template_image(app, row.icon_bytes, ROW_ICON_SIZE);
      entry.image = decoded->second;
    }
    if (row.joinable) {
      shell::StatusMenuItem join = item(strings.join_call, "joinCall:");
      join.represented_object = row.id;
      shell::StatusMenuItem show = item(strings.show_in_kestrelon, "showEvent:");
      show.represented_object = row.id;
      entry.submenu = std::vector<shell::StatusMenuItem>{std::move(join), std::move(show)};
    }
    menu.push_back(std::move(entry));
  }
}

}  // namespace

bool is_shown(const shell::ShellHandle& app) {
  return read_preference(app, &MenuBarPreferences::shown, ITEM_SHOWN_KEY);
}

bool is_title_shown(const shell::ShellHandle& app) {
  return read_preference(app, &MenuBarPreferences::title_shown, TITLE_SHOWN_KEY);
}

void store_shown(const shell::ShellHandle& app, bool shown) {
  store_preference(app, &MenuBarPreferences::shown, ITEM_SHOWN_KEY, shown);
}

void store_title_shown(const shell::ShellHandle& app, bool shown) {
  store_preference(app, &MenuBarPreferences::title_shown, TITLE_SHOWN_KEY, shown);
}

// With an empty action the action and target stay unset, so the entry is plain text until a caller
// sets them, as the quit entry does.
shell::StatusMenuItem item(std::string title, std::string action) {
  shell::StatusMenuItem entry;
  entry.title = std::move(title);
  if (!action.empty()) {
    entry.action = std::move(action);
    entry.target = shell::StatusTarget::Handler;
  }
  return entry;
}

// For widths {42.3, 55.1} the result is ceil(65.1) = 66. With no widths, or only NaN or infinite
// ones, it is 10.
double tab_stop(std::span<const double> label_widths) {
  double widest = 0;
  for (double width : label_widths)
    if (std::isfinite(width) && width > widest) widest = width;
  return std::ceil(10 + widest);
}

// Both runs start at 0. The first covers the whole text with the font, the label colour and the
// tab stop; the second sets only the dimmed colour over the label. For label "9:00" and title
// "Standup" the text is "9:00\tStandup", with lengths of 12 and 4 UTF-16 units.
shell::AttributedText event_title(const tray::Row& row, const shell::Font& font, double stop) {
  shell::AttributedText text;
  text.text = row.label + "\t" + row.title;
  text.runs.push_back(shell::TextRun{.start = 0,
                                     .length = shell::utf16_length(text.text),
                                     .font = font,
                                     .colour = shell::TextColour::Label,
                                     .tab_stop = stop});
  text.runs.push_back(
      shell::TextRun{.start = 0, .length = shell::utf16_length(row.label), .colour = shell::TextColour::SecondaryLabel});
  return text;
}

std::optional<shell::StatusImage> template_image(const shell::ShellHandle& app, const tray::IconBytes& bytes,
                                                 double size) {
  return shell::status_image(app, bytes, size, true);
}

std::string accessibility_label(const std::optional<std::string>& title) {
  // A missing or whitespace-only title gives "Kestrelon"; " Standup " gives "Kestrelon, Standup".
  const std::string trimmed = title ? tray::trim_white_space(*title) : std::string();
  return trimmed.empty() ? std::string("Kestrelon") : "Kestrelon, " + trimmed;
}

std::optional<std::string> event_id(const shell::StatusMenuChoice& sender) { return sender.represented_object; }

// One tab stop serves both sections, so titles line up across them. The map's keys view the rows'
// labels, which outlive this call.
void fill_menu(const shell::ShellHandle& app, StatusItem& status, const tray::MenuRows& rows) {
  const std::span<const tray::Row> today = drawn_rows(rows.today_rows);
  const std::span<const tray::Row> tomorrow = drawn_rows(rows.tomorrow_rows);
  // Rows share few labels (times of day): each is measured once.
  std::unordered_map<std::string_view, double> label_widths;
  for (const auto section : {today, tomorrow})
    for (const auto& row : section)
      if (auto [width, fresh] = label_widths.try_emplace(row.label); fresh)
        width->second = shell::measure_text_width(app, row.label, MENU_FONT);
  std::vector<double> widths;
  for (const auto& [label, width] : label_widths) widths.push_back(width);
  const double stop = tab_stop(widths);

  const auto& strings = rows.strings;
  std::vector<shell::StatusMenuItem> menu;
  // The extra 12 covers the headers, the placeholder, the "…" rows, the separators and the fixed
  // entries.
  menu.reserve(today.size() + tomorrow.size() + 12);
  menu.push_back(section_header(strings.today));
  if (today.empty()) {
    shell::StatusMenuItem none = item(strings.no_more_events_today);
    none.enabled = false;
    menu.push_back(std::move(none));
  }
  DecodedIcons icons;
  add_event_rows(app, menu, today, strings, MENU_FONT, stop, icons);
  // The "…" row appears only when the section was cut at MAX_SECTION_ROWS.
  if (today.size() < rows.today_rows.size()) menu.push_back(more_rows());
  // The tomorrow section, header included, is left out entirely when it has no rows.
  if (!tomorrow.empty()) {
    menu.push_back(section_header(strings.tomorrow));
    add_event_rows(app, menu, tomorrow, strings, MENU_FONT, stop, icons);
    if (tomorrow.size() < rows.tomorrow_rows.size()) menu.push_back(more_rows());
  }
  menu.push_back(separator());
  menu.push_back(item(strings.open_kestrelon, "openApp:"));
  menu.push_back(item(strings.new_event, "newEvent:"));
  menu.push_back(separator());
  // Only the title is refreshed; the copy keeps the id and check mark set at install or changed
  // since.
  status.title_toggle_item.title = strings.show_event_title;
  menu.push_back(status.title_toggle_item);
  menu.push_back(separator());
  // It is made without an action so that its target can be the application rather than the
  // handler.
  shell::StatusMenuItem quit = item(strings.quit_kestrelon);
  quit.action = "terminate:";
  quit.target = shell::StatusTarget::Application;  // the application itself ends the run
  menu.push_back(std::move(quit));

  status.agenda_menu = std::move(menu);
  // `agenda_menu` already holds the new list even if setting it on the item fails; the failure is
  // only logged.
  if (auto filled = status.status_bar_item.set_menu(status.agenda_menu); !filled)
    shell::log_message(shell::LogLevel::Error, tray::LOG_TARGET,
                       shell::format("Failed to fill the menu bar item's menu: {}", filled.error().to_string()));
}

void install(const shell::ShellHandle& app) {
  shell::StatusBarItemOptions options;
  options.autosave_name = "agenda";
  const auto mark = menu_bar_mark_png();
  options.image = template_image(app, std::make_shared<const std::vector<std::uint8_t>>(mark.begin(), mark.end()),
                                 MARK_SIZE);
  options.icon_name = "kestrelon-menu-bar";
  options.symbolic_svg = std::string(menu_bar_mark_svg());
  options.visible = is_shown(app);
  auto created = shell::create_status_bar_item(app, std::move(options));
  // On failure STATUS_ITEM stays unset, so later code finds no item.
  if (!created) {
    // A desktop without a status area is no reason to stop: everything else works without the item.
    shell::log_message(shell::LogLevel::Error, tray::LOG_TARGET,
                       shell::format("Failed to create the menu bar item: {}", created.error().to_string()));
    return;
  }
  // Digits of one width keep a counting title from jittering.
  (void)created->set_font(shell::Font{shell::FontKind::MonospacedDigitSystem, 0});

  // StatusItem owns the target. The callbacks hold it weakly, so they never keep it alive and do
  // nothing once it is gone.
  auto target = std::make_shared<KestrelonMenuBarTarget>(app);
  created->set_menu_handler([weak = std::weak_ptr(target)](const shell::StatusMenuChoice& choice) {
    if (auto alive = weak.lock()) alive->perform(choice);
  });
  created->set_menu_will_open_handler([weak = std::weak_ptr(target)] {
    if (auto alive = weak.lock()) alive->menuWillOpen();
  });

  shell::StatusMenuItem toggle = item({}, "toggleTitleShown:");
  toggle.id = std::string(TITLE_TOGGLE_ID);
  toggle.checked = is_title_shown(app);

  // The agenda is looked up at each wake, so a wake before a TrayAgenda is registered does
  // nothing.
  auto observed = shell::observe_system_wake(app, [app] {
    if (auto agenda = shell::managed_state<tray::TrayAgenda>(app)) shell::notify_wake(agenda->agenda_changed);
  });
  if (!observed)
    shell::log_message(shell::LogLevel::Warn, tray::LOG_TARGET,
                       shell::format("The menu bar item will not hear the computer wake: {}",
                                     observed.error().to_string()));

  // `wake_observer` records whether the wake observer was registered; the install goes ahead
  // either way.
  StatusItem status{.status_bar_item = *created,
                    .agenda_menu = {},
                    .title_toggle_item = std::move(toggle),
                    .menu_target = std::move(target),
                    .wake_observer = observed.has_value()};
  // Empty rows give the today header, the "no more events" placeholder and the fixed entries.
  fill_menu(app, status, tray::MenuRows{});
  // The item is published only once it is fully built.
  STATUS_ITEM = std::move(status);
}

}  // namespace kestrelon_desktop_lib::status_item
