// The desktop's default applications through GIO: the defaults of mimeapps.list, read and set for the application's
// desktop entry ("<bundle identifier>.desktop"), as every freedesktop.org desktop and xdg-mime read them.
#include "gtk/default_apps.hpp"

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>

#include "core/context_access.hpp"
#include "shell/app.hpp"
#include "shell/format.hpp"

namespace shell::gtk {
namespace {

// The suffix GIO puts on application ids: default_application_for strips it, and GioDefaultApps
// appends it to the bundle identifier.
constexpr std::string_view DESKTOP_SUFFIX = ".desktop";

struct GioDefaultApps final : detail::DefaultAppsBackend {
  // The bundle identifier "com.example.App" gives the entry "com.example.App.desktop".
  explicit GioDefaultApps(std::string identifier) : entry(std::move(identifier) + std::string(DESKTOP_SUFFIX)) {}
  std::string entry;

  // Answers for whichever application is the default, not only this application's own entry.
  std::optional<std::string> default_for(std::string_view mime_type) override {
    return default_application_for(mime_type);
  }
  // GIO answers at once; the answer goes to `done` on this thread.
  void set_default_for(std::string_view mime_type, DefaultApplicationDone done) override {
    done(make_default_application(entry, mime_type));
  }
};

}  // namespace

std::optional<std::string> default_application_for(std::string_view mime_type) {
  const std::string type(mime_type);
  // FALSE accepts applications that do not declare URI support; a null result means no default is
  // set for the type.
  GAppInfo* info = g_app_info_get_default_for_type(type.c_str(), FALSE);
  if (info == nullptr) return std::nullopt;
  std::optional<std::string> identifier;
  // An application with no id gives an empty answer even though a default exists; the suffix is
  // removed only when present.
  if (const char* id = g_app_info_get_id(info)) {
    std::string_view name(id);
    if (name.ends_with(DESKTOP_SUFFIX)) name.remove_suffix(DESKTOP_SUFFIX.size());
    identifier.emplace(name);
  }
  // The reference from g_app_info_get_default_for_type is released only after the id has been
  // copied out.
  g_object_unref(info);
  return identifier;
}

Result<void> make_default_application(const std::string& entry, std::string_view mime_type) {
  // Null when no installed desktop entry has that name, so the defaults file is never touched.
  GDesktopAppInfo* info = g_desktop_app_info_new(entry.c_str());
  if (info == nullptr) return fail(shell::format("the desktop entry {} is not installed", entry));
  const std::string type(mime_type);
  GError* error = nullptr;
  const bool set = g_app_info_set_as_default_for_type(G_APP_INFO(info), type.c_str(), &error);
  g_object_unref(info);
  if (set) return {};
  // The message is copied before the error is freed.
  const std::string text = error != nullptr ? error->message : "no reason given";
  if (error != nullptr) g_error_free(error);
  return fail(shell::format("{} was not made the default for {}: {}", entry, type, text));
}

detail::DefaultAppsBackend& default_apps(const ShellHandle& app) {
  // The first call registers the backend under the bundle identifier, and later calls return that
  // same backend.
  return *managed_state_or_register<GioDefaultApps>(app, detail::bundle_identifier(app));
}

}  // namespace shell::gtk
