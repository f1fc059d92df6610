/*
 * Makes this application the desktop's default handler for calendar links and calendar files, and
 * keeps an application-menu item that offers this in step with what the desktop reports.
 * set_as_default_calendar_app sends two requests. Each answer, through completion, logs a refusal
 * and then posts sync_menu_item to the main thread. sync_menu_item reads both current handlers,
 * compares them with the app's own identifier, and inserts or removes the item.
 */
#include "default_app.hpp"

#include "shell/app_menu.hpp"
#include "shell/context.hpp"
#include "shell/default_apps.hpp"
#include "shell/format.hpp"
#include "shell/log.hpp"

namespace kestrelon_desktop_lib::default_app {
namespace {

void log_error(std::string_view text) { shell::log_message(shell::LogLevel::Error, LOG_TARGET, text); }

shell::DefaultApplicationDone completion(const shell::ShellHandle& app) {
  // The handle is captured by value so the callback can outlive the caller. The sync is posted
  // rather than called because sync_menu_item is a main-thread operation.
  return [app](shell::Result<void> answer) {
    // Only the fixed REFUSED text is logged, never the error's own message.
    if (!answer) log_error(REFUSED);
    // Once the loop has ended there is no menu left to sync.
    (void)shell::post_to_main_thread(app, [app] { sync_menu_item(app); });
  };
}

std::string own_identifier(const shell::ShellHandle& app) {
  const auto* context = app.context();
  // An empty identifier means there is no context, and sync_menu_item then does nothing.
  return context != nullptr ? std::string(context->config.identifier) : std::string();
}

}  // namespace

std::optional<std::string_view> ics_file_type() { return "text/calendar"; }

bool is_default_calendar_app(std::string_view identifier, const std::optional<std::string>& application) {
  return application && *application == identifier;
}

void set_as_default_calendar_app(const shell::ShellHandle& app) {
  shell::set_default_application_for_scheme(app, CALENDAR_LINK_SCHEME, completion(app));
  if (auto type = ics_file_type()) shell::set_default_application_for_content_type(app, *type, completion(app));
}

void sync_menu_item(const shell::ShellHandle& app) {
  const std::string identifier = own_identifier(app);
  if (identifier.empty()) return;
  const auto link_handler = shell::default_application_for_scheme(app, CALENDAR_LINK_SCHEME);
  const auto type = ics_file_type();
  if (!type) return;
  const auto file_handler = shell::default_application_for_content_type(app, *type);
  // Both handlers must name this app. A link handler that is ours with a file handler that is
  // another app gives false, so the item shows.
  const bool is_default =
      is_default_calendar_app(identifier, link_handler) && is_default_calendar_app(identifier, file_handler);

  auto menu = shell::application_menu(app);
  if (!menu) return;
  const auto* app_menu = shell::find_menu_item(*menu, APP_MENU_ID);
  if (app_menu == nullptr || !app_menu->submenu) return;
  const auto& items = *app_menu->submenu;
  std::optional<std::size_t> index;
  for (std::size_t i = 0; i < items.size(); ++i)
    if (items[i].id == MENU_ITEM_ID) {
      index = i;
      break;
    }

  shell::Result<void> edited;
  if (is_default) {
    // Only a plain item of ours is taken away.
    const bool plain = index && !items[*index].role && !items[*index].checked && !items[*index].submenu;
    if (!plain) return;
    edited = shell::remove_menu_item(app, APP_MENU_ID, *index);
  } else {
    // The item is already present, so a repeated sync inserts nothing and a second copy never
    // appears.
    if (index) return;
    shell::MenuItem item{.id = std::string(MENU_ITEM_ID), .text = std::string(MENU_ITEM_TEXT)};
    edited = shell::insert_menu_item(app, APP_MENU_ID, MENU_ITEM_INDEX, std::move(item));
  }
  if (!edited)
    log_error(shell::format("Failed to update the default calendar app menu item: {}", edited.error().to_string()));
}

}  // namespace kestrelon_desktop_lib::default_app
