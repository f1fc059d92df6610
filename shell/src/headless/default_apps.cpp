// The desktop's default-application registry, as the test scripts it.
#include "shell_headless/default_apps.hpp"

#include "core/context_access.hpp"
#include "core/default_apps_backend.hpp"
#include "shell/app.hpp"

namespace shell::headless {
namespace {

// Backend behind the default-application calls: it answers from the model the test edits, so a
// test sets handlers and refusal and reads back requests.
struct DefaultAppsSeam final : detail::DefaultAppsBackend {
  explicit DefaultAppsSeam(std::string own) : identifier(std::move(own)) {}
  std::string identifier;
  DefaultAppsModel model;

  // Looks up the exact MIME type with a string_view, which the map allows through its std::less<>
  // comparator, and gives nothing when no handler is recorded.
  std::optional<std::string> default_for(std::string_view mime_type) override {
    auto found = model.handlers.find(mime_type);
    if (found == model.handlers.end()) return std::nullopt;
    return found->second;
  }
  void set_default_for(std::string_view mime_type, DefaultApplicationDone done) override {
    model.requests.emplace_back(mime_type);
    // The request is recorded before the refusal is checked, so refused requests appear in
    // requests too.
    if (model.refusal) return done(fail(*model.refusal));
    // On success this application's identifier becomes the handler, and done is called at once
    // with an empty result.
    model.handlers[std::string(mime_type)] = identifier;
    done({});
  }
};

DefaultAppsSeam& seam(const ShellHandle& app) {
  return *managed_state_or_register<DefaultAppsSeam>(app, detail::bundle_identifier(app));
}

}  // namespace

DefaultAppsModel& default_apps(const ShellHandle& app) { return seam(app).model; }

detail::DefaultAppsBackend& default_apps_seam(const ShellHandle& app) { return seam(app); }

}  // namespace shell::headless
