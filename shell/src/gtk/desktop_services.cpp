/*
 * Implements desktop services for the GTK shell: notifications, opening links, revealing files,
 * native file dialogs, clipboard text and images, user folders, the dark-theme preference and
 * relaunching the process. Most functions wrap one GLib or GTK call and turn its failure into a
 * Result through fail. The file dialog and clipboard reads are asynchronous: each moves the
 * caller's callback to the heap, hands the raw pointer to GTK, and reclaims it in GTK's callback
 * so it runs once. Images pass between this code and GTK as tightly packed 8-bit RGBA, through
 * pixbuf_of when writing and a row-by-row copy when reading.
 */
#include "gtk/desktop_services.hpp"

#include <spawn.h>
#include <gio/gio.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>

#include "gtk/glib_ptr.hpp"
#include "gtk/notifier.hpp"
#include "shell/format.hpp"

namespace shell::gtk {
namespace {

Result<void> from_gerror(std::string_view what, GError* raw) {
  // GErrorPtr takes ownership so the error is freed on return; a null error still yields a
  // failure, with "unknown error" as its message.
  GErrorPtr error(raw);
  return fail(shell::format("{}: {}", what, error ? error->message : "unknown error"));
}

}  // namespace

Result<void> show_notification(const detail::NotificationContent& content, const WindowIcon* app_icon) {
  // Success is returned as soon as the request is handed to the shared Notifier; this function
  // reports no error of its own.
  Notifier::instance().show(make_notify_request(content, app_icon, own_sounds_dir()));
  return {};
}

GObjectPtr<GdkPixbuf> pixbuf_of(const Image& image) {
  // Rejects empty images and buffers whose length is not width*height*4; a 2x3 image, for example,
  // must carry exactly 24 bytes.
  if (image.width == 0 || image.height == 0 ||
      image.rgba.size() != static_cast<std::size_t>(image.width) * image.height * 4)
    return nullptr;
  GBytesPtr bytes(g_bytes_new(image.rgba.data(), image.rgba.size()));
  // Rows are tightly packed, so the row stride is width*4. The pixbuf keeps its own reference to
  // the bytes, so dropping the local reference here is fine.
  return GObjectPtr<GdkPixbuf>(gdk_pixbuf_new_from_bytes(bytes.get(), GDK_COLORSPACE_RGB, TRUE, 8,
                                                         static_cast<int>(image.width), static_cast<int>(image.height),
                                                         static_cast<int>(image.width * 4)));
}

Result<void> open_url(const std::string& url) {
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error))
    return from_gerror(shell::format("cannot open {}", url), error);
  return {};
}

// An empty list succeeds without contacting anything.
Result<void> reveal_in_file_manager(const std::vector<std::filesystem::path>& paths) {
  if (paths.empty()) return {};
  GVariantBuilder uris;
  g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
  for (const auto& path : paths) {
    // Paths that cannot become file URIs are skipped without error, so the list sent may be
    // shorter than the input.
    GCharPtr uri(g_filename_to_uri(std::filesystem::absolute(path).c_str(), nullptr, nullptr));
    if (uri) g_variant_builder_add(&uris, "s", uri.get());
  }
  GError* error = nullptr;
  GObjectPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error));
  if (bus) {
    // g_variant_new consumes the builder, so it must not be cleared on this path. The empty string
    // is the startup id, and the call waits at most 5000 ms.
    GVariant* reply = g_dbus_connection_call_sync(
        bus.get(), "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
        "ShowItems", g_variant_new("(ass)", &uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    if (reply != nullptr) {
      g_variant_unref(reply);
      return {};
    }
  } else {
    // Only when the bus is unreachable does the builder still hold its contents, so it is cleared
    // here.
    g_variant_builder_clear(&uris);
  }
  // The error from either the bus lookup or the failed call is dropped, and the fallback runs in
  // both cases.
  if (error != nullptr) g_error_free(error);
  // No file manager answers on the bus: open the folder that holds the first item.
  GCharPtr folder(g_filename_to_uri(std::filesystem::absolute(paths.front()).parent_path().c_str(), nullptr, nullptr));
  if (!folder) return fail("cannot name the folder of the item");
  return open_url(folder.get());
}

GtkFileFilter* file_filter(const FileFilter& filter) {
  // The returned filter is new; the dialog code passes it straight to gtk_file_chooser_add_filter,
  // which keeps it.
  GtkFileFilter* gtk_filter = gtk_file_filter_new();
  gtk_file_filter_set_name(gtk_filter, filter.name.c_str());
  for (const auto& extension : filter.extensions) {
    // Extensions match in any letter case.
    std::string pattern = "*.";
    for (char c : extension) {
      const char lower = static_cast<char>(g_ascii_tolower(c));
      const char upper = static_cast<char>(g_ascii_toupper(c));
      // Letters become a bracket pair and other characters stay literal, so the extension "mP3"
      // gives the pattern "*.[mM][pP]3".
      if (lower == upper)
        pattern += c;
      else
        pattern += std::string("[") + lower + upper + "]";
    }
    gtk_file_filter_add_pattern(gtk_filter, pattern.c_str());
  }
  return gtk_filter;
}

void show_file_dialog(const detail::FileDialogRequest& request, GtkWindow* parent, detail::FileDialogDone done) {
  const bool save = request.kind == detail::FileDialogKind::Save;
  const std::string title = request.title.value_or(save ? "Save File" : "Open File");
  // The chooser reference made here is released only inside the response handler.
  GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
      title.c_str(), parent, save ? GTK_FILE_CHOOSER_ACTION_SAVE : GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
  auto* files = GTK_FILE_CHOOSER(chooser);
  gtk_file_chooser_set_create_folders(files, request.can_create_directories ? TRUE : FALSE);
  if (save) gtk_file_chooser_set_do_overwrite_confirmation(files, TRUE);
  if (request.directory) gtk_file_chooser_set_current_folder(files, request.directory->c_str());
  // In open mode a file name is preselected only when a folder is also given, as folder/file_name;
  // in save mode it just fills the name field.
  if (request.file_name) {
    if (save)
      gtk_file_chooser_set_current_name(files, request.file_name->c_str());
    else if (request.directory)
      gtk_file_chooser_set_filename(files, (*request.directory / *request.file_name).c_str());
  }
  for (const auto& filter : request.filters) gtk_file_chooser_add_filter(files, file_filter(filter));  // takes it
  // The callback moves to the heap; the signal connection owns it, and its destroy notifier
  // deletes it when the handler goes away with the chooser.
  auto pending = std::make_unique<detail::FileDialogDone>(std::move(done));
  g_signal_connect_data(
      chooser, "response",
      G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, gpointer data) {
        std::optional<std::filesystem::path> chosen;
        // Cancel, close and any other response give an empty result.
        if (response == GTK_RESPONSE_ACCEPT) {
          GCharPtr name(gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog)));
          if (name) chosen = std::filesystem::path(name.get());
        }
        auto* callback = static_cast<detail::FileDialogDone*>(data);
        // The callback is moved out before the unref, because the unref can finalize the chooser
        // and run the destroy notifier, which deletes *callback.
        auto finish = std::move(*callback);
        g_object_unref(dialog);
        finish(std::move(chosen));
      }),
      pending.release(), [](gpointer data, GClosure*) { delete static_cast<detail::FileDialogDone*>(data); },
      GConnectFlags{});
  // The dialog is modal only when it has a parent window to block.
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), parent != nullptr ? TRUE : FALSE);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

namespace {
GtkClipboard* clipboard() { return gtk_clipboard_get(GDK_SELECTION_CLIPBOARD); }
}  // namespace

void read_clipboard_text(detail::ClipboardTextDone done) {
  auto pending = std::make_unique<detail::ClipboardTextDone>(std::move(done));
  gtk_clipboard_request_text(
      clipboard(),
      [](GtkClipboard*, const gchar* text, gpointer data) {
        // The unique_ptr frees the boxed callback after its single call; a null text, meaning the
        // clipboard offers no text, is reported as nullopt.
        std::unique_ptr<detail::ClipboardTextDone> callback(static_cast<detail::ClipboardTextDone*>(data));
        (*callback)(text != nullptr ? std::optional<std::string>(text) : std::nullopt);
      },
      pending.release());
}

Result<void> write_clipboard_text(const std::string& text) {
  gtk_clipboard_set_text(clipboard(), text.data(), static_cast<gint>(text.size()));
  // Asks a clipboard manager, if one runs, to keep the data after this application exits.
  gtk_clipboard_store(clipboard());
  return {};
}

void read_clipboard_image(detail::ClipboardImageDone done) {
  auto pending = std::make_unique<detail::ClipboardImageDone>(std::move(done));
  gtk_clipboard_request_image(
      clipboard(),
      [](GtkClipboard*, GdkPixbuf* pixbuf, gpointer data) {
        std::unique_ptr<detail::ClipboardImageDone> callback(static_cast<detail::ClipboardImageDone*>(data));
        if (pixbuf == nullptr) return (*callback)(std::optional<Image>());
        // Adds a fourth channel when the source has none, so every pixel below is four bytes;
        // FALSE means no colour is made transparent.
        GObjectPtr<GdkPixbuf> rgba(gdk_pixbuf_add_alpha(pixbuf, FALSE, 0, 0, 0));
        const int width = gdk_pixbuf_get_width(rgba.get());
        const int height = gdk_pixbuf_get_height(rgba.get());
        const int stride = gdk_pixbuf_get_rowstride(rgba.get());
        const guint8* pixels = gdk_pixbuf_read_pixels(rgba.get());
        Image image;
        image.width = static_cast<std::uint32_t>(width);
        image.height = static_cast<std::uint32_t>(height);
        image.rgba.reserve(static_cast<std::size_t>(width) * height * 4);
        // Copied row by row because the row stride may include padding; only the first width*4
        // bytes of each row belong to the image.
        for (int y = 0; y < height; ++y)
          image.rgba.insert(image.rgba.end(), pixels + y * stride, pixels + y * stride + width * 4);
        (*callback)(std::optional<Image>(std::move(image)));
      },
      pending.release());
}

Result<void> write_clipboard_image(const Image& image) {
  auto pixbuf = pixbuf_of(image);
  // Fails for the same size mismatches that pixbuf_of rejects.
  if (!pixbuf) return fail("the image's pixels do not fit its size");
  gtk_clipboard_set_image(clipboard(), pixbuf.get());
  gtk_clipboard_store(clipboard());
  return {};
}

Result<void> clear_clipboard() {
  // Owning the clipboard with nothing on it empties it for every reader.
  gtk_clipboard_set_text(clipboard(), "", 0);
  gtk_clipboard_clear(clipboard());
  return {};
}

std::filesystem::path user_config_dir() { return std::filesystem::path(g_get_user_config_dir()); }

namespace {
// Gives nullopt when GLib knows no folder of that kind for the user.
std::optional<std::filesystem::path> special_dir(GUserDirectory which) {
  const char* dir = g_get_user_special_dir(which);
  if (dir == nullptr) return std::nullopt;
  return std::filesystem::path(dir);
}
}  // namespace

detail::UserDirs user_dirs() {
  detail::UserDirs dirs;
  dirs.home = g_get_home_dir();
  dirs.config = g_get_user_config_dir();
  dirs.data = g_get_user_data_dir();
  dirs.cache = g_get_user_cache_dir();
  // GLib falls back to the cache folder when the session has no runtime folder; that is not one.
  if (const char* runtime = g_getenv("XDG_RUNTIME_DIR"); runtime != nullptr && *runtime == '/')
    dirs.runtime = std::filesystem::path(runtime);
  // Only an absolute path is used; otherwise a home of /home/a gives /home/a/.local/bin.
  if (const char* bin = g_getenv("XDG_BIN_HOME"); bin != nullptr && *bin == '/')
    dirs.executables = std::filesystem::path(bin);
  else
    dirs.executables = dirs.home / ".local/bin";
  dirs.desktop = special_dir(G_USER_DIRECTORY_DESKTOP);
  dirs.documents = special_dir(G_USER_DIRECTORY_DOCUMENTS);
  dirs.downloads = special_dir(G_USER_DIRECTORY_DOWNLOAD);
  dirs.music = special_dir(G_USER_DIRECTORY_MUSIC);
  dirs.pictures = special_dir(G_USER_DIRECTORY_PICTURES);
  dirs.public_share = special_dir(G_USER_DIRECTORY_PUBLIC_SHARE);
  dirs.templates = special_dir(G_USER_DIRECTORY_TEMPLATES);
  dirs.videos = special_dir(G_USER_DIRECTORY_VIDEOS);
  return dirs;
}

Result<bool> prefers_dark_theme() {
  GtkSettings* settings = gtk_settings_get_default();
  // GTK has no default settings object when no display is open.
  if (settings == nullptr) return fail("there are no display settings to read the theme from");
  gboolean dark = FALSE;
  g_object_get(settings, "gtk-application-prefer-dark-theme", &dark, nullptr);
  return dark != FALSE;
}

Result<void> set_prefers_dark_theme(bool dark) {
  GtkSettings* settings = gtk_settings_get_default();
  if (settings == nullptr) return fail("there are no display settings to change the theme in");
  g_object_set(settings, "gtk-application-prefer-dark-theme", dark ? TRUE : FALSE, nullptr);
  return {};
}

Result<void> start_again(const std::optional<std::filesystem::path>& program) {
  // The kernel lists the arguments here, each ending in a NUL byte.
  std::ifstream file("/proc/self/cmdline", std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  // "app\0-v\0" splits into "app" and "-v"; the trailing NUL adds no empty argument, since the
  // loop stops once start reaches the end.
  for (std::size_t start = 0; start < text.size();) {
    const auto end = text.find('\0', start);
    args.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  // An unreadable or empty file leaves no arguments.
  if (args.empty()) return fail("cannot read this process's arguments");
  // Without a program the current executable is started again through /proc/self/exe, keeping the
  // old argv[0]; with one, argv[0] is replaced by its path.
  const std::string path = program ? program->string() : std::string("/proc/self/exe");
  if (program) args.front() = path;
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  // Flushes every C stdio stream, so output buffered here is written before the new process begins
  // writing.
  std::fflush(nullptr);
  // The C library reports a program that cannot be started before this returns.
  pid_t child = 0;
  // posix_spawn returns the error number instead of setting errno. The child is not waited for,
  // and this process keeps running.
  if (int failed = ::posix_spawn(&child, path.c_str(), nullptr, nullptr, argv.data(), environ); failed != 0)
    return fail(shell::format("cannot start the application again: {}", g_strerror(failed)));
  return {};
}

}  // namespace shell::gtk
