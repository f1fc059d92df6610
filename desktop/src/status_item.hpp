#pragma once
// The menu-bar item itself: its native objects, its menu and the two preferences that show it and its title.
// Everything here runs on the main thread, except the preference readers, which any thread may call.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "shell/app.hpp"
#include "shell/status_bar.hpp"
#include "tray.hpp"

namespace kestrelon_desktop_lib {
class KestrelonMenuBarTarget;
}

namespace kestrelon_desktop_lib::status_item {

inline constexpr std::string_view ITEM_SHOWN_KEY = "MenuBarItemShown";
inline constexpr std::string_view TITLE_SHOWN_KEY = "MenuBarEventTitleShown";
// Names the "Show Event Title" check item, so its mark can be set without rebuilding the menu.
inline constexpr std::string_view TITLE_TOGGLE_ID = "show-event-title";
inline constexpr double MARK_SIZE = 18;
inline constexpr double ROW_ICON_SIZE = 16;
// A menu is read, not scrolled through: a section draws this many rows at most and ends in one "…" row when it has
// more. It also bounds what one fill costs the main thread, however large the agenda.
inline constexpr std::size_t MAX_SECTION_ROWS = 300;
inline constexpr std::string_view MORE_ROWS_TITLE = "\u2026";

// The menu-bar item's native objects, kept on the main thread only.
struct StatusItem {
  shell::StatusBarItem status_bar_item;
  std::vector<shell::StatusMenuItem> agenda_menu;  // the menu as last filled
  shell::StatusMenuItem title_toggle_item;          // re-added at every fill; its check mark survives refills
  std::shared_ptr<KestrelonMenuBarTarget> menu_target;
  bool wake_observer = false;  // whether the computer's wake-ups reach the updater
};

// The installed item of this (the main) thread, if any.
extern thread_local std::optional<StatusItem> STATUS_ITEM;

// The two preferences; an absent value means true. A value that could not be stored is still the answer for the
// rest of the run, so the check marks, the item and the title agree.
bool is_shown(const shell::ShellHandle& app);
bool is_title_shown(const shell::ShellHandle& app);
void store_shown(const shell::ShellHandle& app, bool shown);
void store_title_shown(const shell::ShellHandle& app, bool shown);

// Creates the item with its first (empty) menu and stores it in STATUS_ITEM.
void install(const shell::ShellHandle& app);

// Rebuilds the item's menu from the rows and their texts, each section cut at MAX_SECTION_ROWS.
void fill_menu(const shell::ShellHandle& app, StatusItem& item, const tray::MenuRows& rows);

// A plain item whose action, if any, goes to the menu's target.
shell::StatusMenuItem item(std::string title, std::string action = {});

// Where every row's title starts: 10 points past the widest label, up to the next whole point. Widths that are not
// finite are left out.
double tab_stop(std::span<const double> label_widths);

// A row's label, a tab and its title, the label dimmed.
shell::AttributedText event_title(const tray::Row& row, const shell::Font& font, double tab_stop);

// The image of encoded bytes at `size` points, or none when they do not decode.
std::optional<shell::StatusImage> template_image(const shell::ShellHandle& app, const tray::IconBytes& bytes,
                                                 double size);

// "Kestrelon", or "Kestrelon, " and the title without its surrounding white space.
std::string accessibility_label(const std::optional<std::string>& title);

// The event id an item carries.
std::optional<std::string> event_id(const shell::StatusMenuChoice& sender);

}  // namespace kestrelon_desktop_lib::status_item
