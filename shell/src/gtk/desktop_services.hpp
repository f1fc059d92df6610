#pragma once
// The desktop services of the plug-ins: notifications (the desktop's notification server), the default handler of a URL (GIO),
// the file manager, the file chooser, the clipboard (GTK) and the end of the process.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtk/gtk.h>

#include "core/backend.hpp"
#include "gtk/glib_ptr.hpp"
#include "shell/context.hpp"
#include "shell/services.hpp"

namespace shell::gtk {

class MainLoop;

// Hands the notification to the notifier and returns at once; what the server does with it is logged there.
// `app_icon` stands in for an icon that is not a theme name.
Result<void> show_notification(const detail::NotificationContent& notification, const WindowIcon* app_icon);
Result<void> open_url(const std::string& url);
// The image's pixels for the toolkit; null when they do not fit its size.
GObjectPtr<GdkPixbuf> pixbuf_of(const Image& image);
Result<void> reveal_in_file_manager(const std::vector<std::filesystem::path>& paths);
// A file chooser's filter whose extensions match in any letter case; the caller owns it (floating).
GtkFileFilter* file_filter(const FileFilter& filter);
// Main thread.
void show_file_dialog(const detail::FileDialogRequest& request, GtkWindow* parent, detail::FileDialogDone done);
void read_clipboard_text(detail::ClipboardTextDone done);
Result<void> write_clipboard_text(const std::string& text);
void read_clipboard_image(detail::ClipboardImageDone done);
Result<void> write_clipboard_image(const Image& image);
Result<void> clear_clipboard();
std::filesystem::path user_config_dir();
detail::UserDirs user_dirs();
// Whether GTK draws (and the web views report) the dark variant of the theme. Main thread.
Result<bool> prefers_dark_theme();
Result<void> set_prefers_dark_theme(bool dark);
// Starts the program again with this process's arguments: `program` when given (an installed update's), else
// this process's own executable. Returns once the new process runs, or with the error when it could not start.
Result<void> start_again(const std::optional<std::filesystem::path>& program);

}  // namespace shell::gtk
