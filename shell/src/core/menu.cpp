/*
 * Looks up, titles and edits the items of the application menu, and parses accelerator strings.
 * The running application's menu lives in the shared state, guarded by its mutex. Each edit goes
 * through edit_menu, which runs on the main thread, copies the stored menu and changes the copy.
 * It hands the copy to the backend and stores it only if the backend accepted it, so a refused
 * edit leaves the stored menu as it was. Items are found by id with a depth-first search.
 * menu_check_toggled changes the stored check state without calling the backend. quit_application
 * lets plug-ins see the exit before ending the process.
 */
#include "shell/menu.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

#include "core/app_state.hpp"
#include "shell/app_menu.hpp"
#include "shell/format.hpp"
#include "shell/hotkey.hpp"

namespace shell {

namespace {

// Depth-first in item order: an item is tested before its submenu, so the first match in reading
// order wins. Items with an empty id never match, so an empty id finds nothing.
const MenuItem* find_in(const std::vector<MenuItem>& items, std::string_view id) {
  for (const auto& item : items) {
    if (!item.id.empty() && item.id == id) return &item;
    if (item.submenu)
      if (const auto* found = find_in(*item.submenu, id)) return found;
  }
  return nullptr;
}

std::string lower(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::optional<std::string> key_name(std::string_view text) {
  // A single letter or digit is its own key, upper-cased: "k" becomes "K".
  if (text.size() == 1 && std::isalnum(static_cast<unsigned char>(text[0])))
    return std::string(1, static_cast<char>(std::toupper(static_cast<unsigned char>(text[0]))));
  // Function keys F1 to F24: "f5" becomes "F5", while "F0", "F25" and "F05" are refused, the last
  // by the leading-zero check. At most two digits reach stoi.
  if (text.size() >= 2 && text.size() <= 3 && (text[0] == 'F' || text[0] == 'f') &&
      std::ranges::all_of(text.substr(1), [](unsigned char c) { return std::isdigit(c) != 0; })) {
    int number = std::stoi(std::string(text.substr(1)));
    if (number >= 1 && number <= 24 && text[1] != '0') return "F" + std::to_string(number);
    return std::nullopt;
  }
  static constexpr std::array NAMED{"Escape", "Enter", "Tab", "Space", "Backspace", "Delete", "Insert", "Home",
                                    "End", "PageUp", "PageDown", "Up", "Down", "Left", "Right", "Plus", "Minus",
                                    "Comma", "Period", "Slash"};
  // Named keys match without regard to case and come back in their listed spelling: "pageup"
  // becomes "PageUp".
  for (std::string_view named : NAMED)
    if (lower(named) == lower(text)) return std::string(named);
  return std::nullopt;
}

// Hands the edited copy to the platform; only a menu the platform took becomes the application's.
Result<void> edit_menu(const ShellHandle& app, const std::function<Result<void>(Menu&)>& edit) {
  // The mutex is held only while copying and while storing, not during the edit or the backend
  // call.
  auto done = run_on_main_and_wait(app, [&]() -> Result<void> {
    auto& state = app.state();
    std::optional<Menu> current;
    {
      std::lock_guard lock(state.mutex);
      current = state.application_menu;
    }
    if (!current) return fail("the application has no menu");
    // A failing edit returns before the backend is called, so nothing changes.
    if (auto edited = edit(*current); !edited) return edited;
    if (auto set = state.backend->set_application_menu(app, *current); !set)
      return std::unexpected(ShellError(shell::format("the menu was not changed: {}", set.error().to_string()),
                                        set.error()));
    std::lock_guard lock(state.mutex);
    state.application_menu = std::move(current);
    return {};
  });
  // An outer error comes from run_on_main_and_wait itself; otherwise its value is the edit's own
  // result.
  if (!done) return std::unexpected(done.error());
  return *done;
}

Result<std::vector<MenuItem>*> submenu_items(Menu& menu, std::string_view submenu_id) {
  auto* submenu = find_menu_item(menu, submenu_id);
  if (submenu == nullptr) return fail(shell::format("the menu has no item `{}`", submenu_id));
  if (!submenu->submenu) return fail(shell::format("the menu item `{}` is not a submenu", submenu_id));
  // Points into the copy that edit_menu owns, so it is valid only during that edit.
  return &*submenu->submenu;
}

}  // namespace

MenuItem* find_menu_item(Menu& menu, std::string_view id) {
  // The const search is reused; the item it finds belongs to the non-const menu passed in.
  return const_cast<MenuItem*>(find_in(menu.items, id));
}

const MenuItem* find_menu_item(const Menu& menu, std::string_view id) { return find_in(menu.items, id); }

std::string predefined_title(PredefinedRole role, std::string_view app_name) {
  switch (role) {
    // "&" marks the next letter as the mnemonic, which menu_text_without_mnemonic strips: "Cu&t"
    // becomes "Cut".
    case PredefinedRole::About: return shell::format("&About {}", app_name);
    case PredefinedRole::Services: return "Services";
    case PredefinedRole::Hide: return shell::format("&Hide {}", app_name);
    case PredefinedRole::HideOthers: return "Hide Others";
    case PredefinedRole::ShowAll: return "Show All";
    case PredefinedRole::Quit: return shell::format("&Quit {}", app_name);
    case PredefinedRole::Undo: return "&Undo";
    case PredefinedRole::Redo: return "&Redo";
    case PredefinedRole::Cut: return "Cu&t";
    case PredefinedRole::Copy: return "&Copy";
    case PredefinedRole::Paste: return "&Paste";
    case PredefinedRole::SelectAll: return "Select &All";
    case PredefinedRole::Minimize: return "Mi&nimize";
    case PredefinedRole::Zoom: return "&Zoom";
    case PredefinedRole::Fullscreen: return "&Full Screen";
    case PredefinedRole::CloseWindow: return "&Close Window";
    case PredefinedRole::BringAllToFront: return "&Bring All to Front";
    case PredefinedRole::Separator: return "";
  }
  return "";
}

std::optional<std::string> predefined_accelerator(PredefinedRole role) {
  switch (role) {
    case PredefinedRole::Hide: return "CmdOrCtrl+H";
    case PredefinedRole::HideOthers: return "CmdOrCtrl+Alt+H";
    case PredefinedRole::Quit: return "CmdOrCtrl+Q";
    case PredefinedRole::Undo: return "CmdOrCtrl+Z";
    case PredefinedRole::Redo: return "CmdOrCtrl+Shift+Z";
    case PredefinedRole::Cut: return "CmdOrCtrl+X";
    case PredefinedRole::Copy: return "CmdOrCtrl+C";
    case PredefinedRole::Paste: return "CmdOrCtrl+V";
    case PredefinedRole::SelectAll: return "CmdOrCtrl+A";
    case PredefinedRole::Minimize: return "CmdOrCtrl+M";
    case PredefinedRole::CloseWindow: return "CmdOrCtrl+W";
    // The desktop's full-screen key: Control+F would take the page's search.
    case PredefinedRole::Fullscreen: return "F11";
    // About, Services, ShowAll, Zoom, BringAllToFront and Separator have no shortcut.
    default: return std::nullopt;
  }
}

std::string menu_text_without_mnemonic(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A lone "&" is dropped and "&&" becomes one literal "&": "Save && &Quit" becomes "Save &
    // Quit".
    if (text[i] == '&') {
      if (i + 1 < text.size() && text[i + 1] == '&') {
        out += '&';
        ++i;
      }
      continue;
    }
    out += text[i];
  }
  return out;
}

std::expected<Accelerator, std::string> parse_accelerator(std::string_view text) {
  Accelerator accelerator;
  std::optional<std::string> key;
  std::size_t start = 0;
  for (;;) {
    auto end = text.find('+', start);
    auto part = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // This refuses empty text, a leading or trailing '+', and "Ctrl++"; a plus key must be written
    // "Plus".
    if (part.empty()) return std::unexpected(shell::format("the accelerator \"{}\" has an empty part", text));
    // Any part after the key is an error, even a modifier, so the key must come last and "A+Ctrl"
    // is refused.
    if (key) return std::unexpected(shell::format("the accelerator \"{}\" has more than one key", text));
    auto name = lower(part);
    // CmdOrCtrl maps to Control, and Super is separate. "CmdOrCtrl+Shift+Z" gives CONTROL and
    // SHIFT with the key "Z".
    if (name == "cmdorctrl" || name == "commandorcontrol" || name == "ctrl" || name == "control")
      accelerator.modifiers |= modifiers::CONTROL;
    else if (name == "alt" || name == "option")
      accelerator.modifiers |= modifiers::ALT;
    else if (name == "shift")
      accelerator.modifiers |= modifiers::SHIFT;
    else if (name == "super" || name == "cmd" || name == "command" || name == "meta")
      accelerator.modifiers |= modifiers::SUPER;
    else if (auto named = key_name(part))
      key = std::move(named);
    else
      return std::unexpected(shell::format("the accelerator \"{}\" names an unknown key \"{}\"", text, part));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  // Modifiers alone, as in "Ctrl+Shift", name no key.
  if (!key) return std::unexpected(shell::format("the accelerator \"{}\" has no key", text));
  accelerator.key = std::move(*key);
  return accelerator;
}

// ---- the running application's menu ------------------------------------------------------------------------

std::optional<Menu> application_menu(const ShellHandle& app) {
  auto& state = app.state();
  std::lock_guard lock(state.mutex);
  return state.application_menu;
}

Result<void> insert_menu_item(const ShellHandle& app, std::string_view submenu_id, std::size_t index, MenuItem item) {
  return edit_menu(app, [&](Menu& menu) -> Result<void> {
    auto items = submenu_items(menu, submenu_id);
    if (!items) return std::unexpected(items.error());
    // An index equal to the size is allowed and appends the item.
    if (index > (*items)->size())
      return fail(shell::format("cannot insert at {}: the submenu `{}` has {} entries", index, submenu_id,
                                (*items)->size()));
    (*items)->insert((*items)->begin() + static_cast<std::ptrdiff_t>(index), std::move(item));
    return {};
  });
}

Result<void> remove_menu_item(const ShellHandle& app, std::string_view submenu_id, std::size_t index) {
  return edit_menu(app, [&](Menu& menu) -> Result<void> {
    auto items = submenu_items(menu, submenu_id);
    if (!items) return std::unexpected(items.error());
    // Removal needs an existing entry, so the index must be below the size.
    if (index >= (*items)->size())
      return fail(shell::format("cannot remove entry {}: the submenu `{}` has {} entries", index, submenu_id,
                                (*items)->size()));
    (*items)->erase((*items)->begin() + static_cast<std::ptrdiff_t>(index));
    return {};
  });
}

Result<void> set_menu_item_checked(const ShellHandle& app, std::string_view id, bool checked) {
  return edit_menu(app, [&](Menu& menu) -> Result<void> {
    auto* item = find_menu_item(menu, id);
    if (item == nullptr) return fail(shell::format("the menu has no item `{}`", id));
    if (!item->checked) return fail(shell::format("the menu item `{}` is not a check item", id));
    item->checked = checked;
    return {};
  });
}

namespace detail {

// Changes only the stored menu, under the lock, without calling the backend. A missing menu, an
// unknown id or an item without a check state is ignored.
void menu_check_toggled(const ShellHandle& app, std::string_view id, bool checked) {
  auto& state = app.state();
  std::lock_guard lock(state.mutex);
  if (!state.application_menu) return;
  if (auto* item = find_menu_item(*state.application_menu, id); item != nullptr && item->checked)
    item->checked = checked;
}

void quit_application(const ShellHandle& app) {
  // The user chose to quit: the application's run-event handler is not asked, since it refuses exit requests.
  // The framework's plug-ins still see the end, so what they keep (the window geometry) is written.
  ExitRequestedEvent ending(0);
  // Plug-ins are called from a snapshot, with the same exit code 0 that is then passed to
  // exit_process.
  for (const auto& plugin : app.state().plugin_snapshot())
    if (plugin->on_run_event) plugin->on_run_event(app, RunEvent{ending});
  app.state().backend->exit_process(0);
}

}  // namespace detail

}  // namespace shell
